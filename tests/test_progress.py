import pytest

from trevok_engine import config as cfg
from trevok_engine import progress

ORDER = ["bbox", "polygon", "keypoint", "polyline", "tag"]


@pytest.fixture
def lines(monkeypatch):
    monkeypatch.setattr(cfg, "PROGRESS_EVENTS", True)
    return []


@pytest.mark.parametrize(
    "event, fields, line",
    [
        ("PLAN", [], "TREVOK_PLAN"),
        ("PLAN", [("heads", "")], "TREVOK_PLAN heads="),
        ("PLAN", [("heads", ",".join(progress.ordered(ORDER, {"tag", "polygon", "bbox"})))],
         "TREVOK_PLAN heads=bbox,polygon,tag"),
        ("HEAD_START", [("head", "polygon"), ("index", 2), ("total", 3)],
         "TREVOK_HEAD_START head=polygon index=2 total=3"),
        ("HEAD_END", [("head", "tag"), ("status", "salvaged")], "TREVOK_HEAD_END head=tag status=salvaged"),
        ("EPOCH", [("head", "bbox"), ("epoch", 3), ("total", 50)], "TREVOK_EPOCH head=bbox epoch=3 total=50"),
        ("EPOCH", [("total", 50), ("epoch", 3), ("head", "bbox")], "TREVOK_EPOCH total=50 epoch=3 head=bbox"),
        ("EPOCH", [("head", "keypoint\t\n")], "TREVOK_EPOCH head=keypoint"),
    ],
)
def test_event_lines(lines, event, fields, line):
    progress.emit(lines.append, event, **dict(fields))
    assert lines == [line]


def test_switch_is_read_at_every_event(lines, monkeypatch):
    monkeypatch.setattr(cfg, "PROGRESS_EVENTS", False)
    progress.emit(lines.append, "PLAN", heads="bbox")
    assert lines == [] and progress.enabled() is False
    cfg.apply_overrides(progress_events=True)
    progress.emit(lines.append, "PLAN", heads="bbox")
    assert lines == ["TREVOK_PLAN heads=bbox"]
    monkeypatch.setattr(cfg, "PROGRESS_EVENTS", "no")  # any value counts by its truth
    assert progress.enabled() is True
    monkeypatch.delattr(cfg, "PROGRESS_EVENTS")
    assert progress.enabled() is True


class Loud:
    def __str__(self):
        raise RuntimeError("no text")

    def __bool__(self):
        raise RuntimeError("no truth")


def test_emit_never_raises_for_an_ordinary_error(lines, monkeypatch, capsys):
    def broken(line):
        raise OSError("stream closed")

    assert progress.emit(broken, "PLAN", heads="bbox") is None
    progress.emit(lines.append, "EPOCH", head=Loud())
    progress.emit(None, "PLAN", heads="bbox")
    monkeypatch.setattr(cfg, "PROGRESS_EVENTS", Loud())
    progress.emit(lines.append, "PLAN")
    progress.emit(None, "PLAN")  # the switch is not even read without a log callable
    assert lines == []
    # Each lost line is named on standard error, around the log callable that may be what failed.
    assert capsys.readouterr().err.splitlines() == [
        "warning: progress event PLAN lost (OSError: stream closed)",
        "warning: progress event EPOCH lost (RuntimeError: no text)",
        "warning: progress event PLAN lost (RuntimeError: no truth)",
    ]


def test_a_user_break_passes_through(lines):
    def interrupted(line):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        progress.emit(interrupted, "PLAN")


@pytest.mark.parametrize(
    "all_types, selected, want",
    [
        (ORDER, {"tag", "bbox", "polyline"}, ["bbox", "polyline", "tag"]),
        (ORDER, set(), []),
        (ORDER, ["tag", "unknown", "tag"], ["tag"]),
        (ORDER, (t for t in ["keypoint", "bbox"]), ["bbox", "keypoint"]),
        (["bbox", "tag", "bbox"], {"bbox"}, ["bbox", "bbox"]),
    ],
)
def test_ordered(all_types, selected, want):
    got = progress.ordered(all_types, selected)
    assert got == want and got is not all_types
