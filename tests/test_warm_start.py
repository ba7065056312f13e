"""Warm start from a base bundle: records, bundle look-up and class-by-name transfer."""

import os

import pytest
import torch
import torch.nn as nn

from trevok_engine import config as cfg
from trevok_engine import warm_start as ws
from trevok_infer._heads import _KEYPOINT_SEG_REL, _POLYGON_SEG_REL, _POLYGON_YOLO_REL, _TAG_NAMES_REL

NO_KEYPOINT = "the base bundle has no keypoint model"


@pytest.fixture
def base(monkeypatch, tmp_path):
    """Make a folder this run's base bundle; returns a setter for folder, strictness, trust."""

    def activate(folder=None, strict=False, trusted=False):
        folder = str(tmp_path / "base") if folder is None else str(folder)
        monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", folder)
        monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", strict)
        monkeypatch.setattr(cfg, "_BASE_BUNDLE_TRUSTED", trusted)
        return folder

    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", "")
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", False)
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_TRUSTED", False)
    return activate


def touch(root, rel):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()
    return path


def record_text(save_dir):
    with open(os.path.join(save_dir, ws.RECORD_NAME), encoding="utf-8", newline="") as f:
        return f.read()


# ---------------------------------------------------------------------------------------
# Base bundle look-up and records


def test_without_a_base_bundle_nothing_is_read_written_or_logged(base, tmp_path):
    head_dir = str(tmp_path / "kp")
    ws._write(head_dir, {"init": "base_bundle"})  # an old run's record
    lines = []
    assert ws.base_dir() == ""
    assert ws._locate("keypoint", _KEYPOINT_SEG_REL, str(tmp_path / "fresh"), lines.append) is None
    assert lines == [] and not os.path.exists(tmp_path / "fresh")
    assert ws.summarize(["keypoint", "tag"], {"keypoint": head_dir, "tag": head_dir}, False) == {
        "keypoint": {"init": "scratch"},
        "tag": {"init": "scratch"},
    }
    assert ws.summarize([], {}, True) == {}


# (files in the base bundle, head, rel, alt_rel, strict) -> (found rel or None, recorded reason or
# None, raises strictly)
LOCATE_ROWS = [
    ("head present", [_KEYPOINT_SEG_REL], "keypoint", _KEYPOINT_SEG_REL, None, True, _KEYPOINT_SEG_REL, None),
    ("head missing", [], "keypoint", _KEYPOINT_SEG_REL, None, False, None, NO_KEYPOINT),
    ("head missing, strict", [_POLYGON_SEG_REL], "keypoint", _KEYPOINT_SEG_REL, None, True, None, NO_KEYPOINT),
    ("other flavour", [_POLYGON_YOLO_REL], "polygon", _POLYGON_SEG_REL, _POLYGON_YOLO_REL, False, None, "ALT"),
    ("other flavour, strict", [_POLYGON_YOLO_REL], "polygon", _POLYGON_SEG_REL, _POLYGON_YOLO_REL, True, None,
     RuntimeError),
    ("both flavours", [_POLYGON_YOLO_REL, _POLYGON_SEG_REL], "polygon", _POLYGON_SEG_REL, _POLYGON_YOLO_REL, True,
     _POLYGON_SEG_REL, None),
    ("no flavour", [], "polygon", _POLYGON_SEG_REL, _POLYGON_YOLO_REL, True, None,
     "the base bundle has no polygon model"),
]


@pytest.mark.parametrize("files, head, rel, alt_rel, strict, found, reason", [r[1:] for r in LOCATE_ROWS],
                         ids=[r[0] for r in LOCATE_ROWS])
def test_locate(base, tmp_path, files, head, rel, alt_rel, strict, found, reason):
    root = base(strict=strict)
    os.makedirs(root)
    for f in files:
        touch(root, f)
    save_dir, lines = str(tmp_path / "head"), []
    if reason is RuntimeError:
        with pytest.raises(RuntimeError) as err:
            ws._locate(head, rel, save_dir, lines.append, alt_rel, "ALT")
        assert str(err.value) == "polygon: can't warm-start from the base bundle \u2014 ALT (BASE_BUNDLE_STRICT is on)"
        assert lines == [] and ws.read_record(save_dir) is None
        return
    got = ws._locate(head, rel, save_dir, lines.append, alt_rel, "ALT")
    if found:
        assert got == os.path.join(root, found) and lines == [] and ws.read_record(save_dir) is None
    else:
        assert got is None
        assert ws.read_record(save_dir) == {"init": "scratch", "reason": reason}
        assert lines == [f"  Warm start   : NO - {head} trains from scratch: {reason}"]


@pytest.mark.parametrize(
    "files, heads",
    [
        ([_POLYGON_YOLO_REL], ["polygon"]),
        ([_TAG_NAMES_REL], []),
        ([], []),
        (None, []),  # no folder at all
    ],
)
def test_heads_in(tmp_path, files, heads):
    root = str(tmp_path / "unpacked")
    if files is not None:
        os.makedirs(root)
        for f in files:
            touch(root, f)
    assert ws.heads_in(root) == heads


def test_heads_in_a_full_run_folder(run_folder):
    assert ws.heads_in(run_folder[0]) == ["bbox", "polygon", "keypoint", "polyline", "tag"]


GOLDEN_RECORD = """{
  "init": "base_bundle",
  "source": "trevok_keypoint/best_seg.pt",
  "architecture": "hrnet_w18_small",
  "classes": {
    "kept": [
      "\\u00e9"
    ],
    "added": [
      "tree",
      "\\ud83d\\ude00",
      "it's"
    ],
    "removed": []
  },
  "class_weights_carried": true,
  "tensors": {
    "transferred": 10,
    "class_remapped": 2,
    "reset": 0,
    "class_reset": 0
  },
  "base_checkpoint": {
    "epoch": 3,
    "mIoU": 1.0
  }
}""".replace("\n", os.linesep)


def test_base_bundle_record_encoding_and_log(tmp_path):
    save_dir, lines = str(tmp_path / "new" / "kp"), []  # _write creates missing folders
    tensors = {"transferred": 10, "class_remapped": 2, "reset": 0, "class_reset": 0}
    ws._started("keypoint", save_dir, lines.append, source="trevok_keypoint/best_seg.pt",
                architecture="hrnet_w18_small", old_classes=["\u00e9"],
                new_classes=["\u00e9", "tree", "\U0001f600", "it's"], tensors=tensors,
                base={"epoch": 3, "mIoU": 1.0})
    assert record_text(save_dir) == GOLDEN_RECORD
    assert lines == [
        "  Warm start   : keypoint <- base bundle trevok_keypoint/best_seg.pt (hrnet_w18_small)",
        "    classes    : kept 1, added ['tree', '\U0001f600', \"it's\"] (fresh class weights) - matched by name",
        "    tensors    : 10 transferred, 2 class-remapped, 0 reset",
    ]
    ws._scratch("keypoint", save_dir, lines.append, "why")  # replaces the record whole
    assert record_text(save_dir) == '{\n  "init": "scratch",\n  "reason": "why"\n}'.replace("\n", os.linesep)
    assert os.listdir(save_dir) == [ws.RECORD_NAME]


NOTE_NONE_KEPT = ("    NOTE: no class in common with the base bundle - only the shared features carry over; "
                  "every class output starts fresh.")
NOTE_SHAPE = ("    NOTE: the class-output layer changed shape with the class count, so learned class weights "
              "could not carry over - the shared features did.")

# (old, new, tensors, carried, classes line, NOTE line or None)
STARTED_ROWS = [
    (["a", "b"], ["a", "b"], {"class_remapped": 2, "class_reset": 0}, True, "kept 2", None),
    (["a", "b"], ["x"], {"class_remapped": 2, "class_reset": 0}, False,
     "kept 0, added ['x'] (fresh class weights), dropped ['a', 'b']", NOTE_NONE_KEPT),
    (["a", "b"], ["b", "a"], {"class_remapped": 0, "class_reset": 0}, False, "kept 2", NOTE_SHAPE),
    (["a", "b"], ["b", "c"], {"class_remapped": 1, "class_reset": 1}, False,
     "kept 1, added ['c'] (fresh class weights), dropped ['a']", NOTE_SHAPE),
    (["a"], ["a"], {"class_remapped": 1}, True, "kept 1", None),  # no class_reset: none reset
    (["a", "a"], ["a", "a", "b"], {"class_remapped": 1}, True,
     "kept 2, added ['b'] (fresh class weights)", None),  # a name listed twice stays twice
]


@pytest.mark.parametrize("old, new, counts, carried, classes_line, note", STARTED_ROWS)
def test_started_carried_flag_and_notes(tmp_path, old, new, counts, carried, classes_line, note):
    lines = []
    tensors = {"transferred": 5, "reset": 1, **counts}
    ws._started("tag", str(tmp_path), lines.append, source="s", architecture="a", old_classes=old,
                new_classes=new, tensors=tensors, base={})
    rec = ws.read_record(str(tmp_path))
    assert rec["class_weights_carried"] is carried and rec["tensors"] == tensors
    assert "base_checkpoint" not in rec  # empty base object is left out
    assert lines[1] == f"    classes    : {classes_line} - matched by name"
    assert lines[3:] == ([note] if note else [])


@pytest.mark.parametrize("content", [b'{"init": "scr', b"null", b"\xff\xfe{}", b""])
def test_torn_or_empty_records_read_as_missing(tmp_path, content):
    head_dir = tmp_path / "kp"
    head_dir.mkdir()
    (head_dir / ws.RECORD_NAME).write_bytes(content)
    assert ws.read_record(str(head_dir)) is None
    assert ws.summarize(["keypoint"], {"keypoint": str(head_dir)}, True) == {
        "keypoint": {"init": "scratch", "reason": "no warm-start record: the head failed before its model was built"}
    }


def test_records_read_back_cleared_and_never_torn(tmp_path, monkeypatch):
    head_dir = str(tmp_path / "kp")
    assert ws.read_record(head_dir) is None
    ws.clear_record(head_dir)  # missing folder: nothing happens
    ws._scratch("keypoint", head_dir, lambda line: None, NO_KEYPOINT, strict=False)
    assert ws.summarize(["keypoint"], {"keypoint": head_dir}, True) == {
        "keypoint": {"init": "scratch", "reason": NO_KEYPOINT}
    }

    def interrupted(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", interrupted)
    with pytest.raises(OSError, match="disk full"):
        ws._scratch("keypoint", head_dir, lambda line: None, "another reason", strict=False)
    monkeypatch.undo()
    assert ws.read_record(head_dir) == {"init": "scratch", "reason": NO_KEYPOINT}  # the earlier record, whole
    assert os.listdir(head_dir) == [ws.RECORD_NAME]
    ws.clear_record(head_dir)
    ws.clear_record(head_dir)
    assert os.listdir(head_dir) == []


# ---------------------------------------------------------------------------------------
# Class-by-name transfer on a tiny network with a class axis


class Tiny(nn.Module):
    """Shared features, two class-output layers (class axis 0), optionally a hidden width of
    min(nc, 100) and a class-by-class matrix."""

    def __init__(self, nc, extras=True):
        super().__init__()
        self.feat = nn.Conv2d(3, 4, 1)
        self.bn = nn.BatchNorm2d(4)
        self.cls = nn.Conv2d(4, nc, 1)
        self.fc = nn.Linear(4, nc)
        if extras:
            self.hidden = nn.Linear(4, min(nc, 100))
            self.pair = nn.Parameter(torch.zeros(nc, nc))


def tiny_pair(old_classes, new_classes, extras=True, old_count=None, seed=0):
    """(old model with recognisable class rows, fresh new model, builder)."""
    torch.manual_seed(seed)
    old = Tiny(len(old_classes) if old_count is None else old_count, extras)
    with torch.no_grad():
        for i in range(old.fc.out_features):
            old.cls.weight[i].fill_(10.0 + i)
            old.fc.bias[i] = 100.0 + i
        if extras:
            old.pair.fill_(7.0)
    new = Tiny(len(new_classes), extras)
    return old, new, lambda n: Tiny(n, extras)


# (id, old classes, new classes, extras, counts (transferred, class_remapped, reset, class_reset),
#  where each new row comes from: old index or None for fresh)
TRANSFER_ROWS = [
    ("identical", ["a", "b", "c"], ["a", "b", "c"], True, (10, 4, 0, 0), [0, 1, 2]),
    ("reordered", ["a", "b", "c"], ["c", "a", "b"], True, (9, 4, 1, 0), [2, 0, 1]),  # pair reset
    ("added and removed", ["a", "b", "c"], ["b", "d"], True, (7, 4, 3, 0), [1, None]),  # hidden + pair reset
    ("no common class", ["a", "b"], ["x", "y"], True, (9, 4, 1, 0), [None, None]),
    ("one old class", ["b"], ["a", "b", "c"], False, (7, 4, 0, 0), [None, 0, None]),
    ("empty old list", [], ["a", "b"], False, (7, 0, 4, 4), [None, None]),
]


@pytest.mark.parametrize("old_classes, new_classes, extras, counts, rows", [r[1:] for r in TRANSFER_ROWS],
                         ids=[r[0] for r in TRANSFER_ROWS])
def test_transfer_moves_class_rows_by_name(old_classes, new_classes, extras, counts, rows):
    old, new, build = tiny_pair(old_classes, new_classes, extras, old_count=max(len(old_classes), 1))
    fresh = {k: v.clone() for k, v in new.state_dict().items()}
    got = ws.transfer(new, old.state_dict(), old_classes, new_classes, build)
    assert list(got) == ["transferred", "class_remapped", "reset", "class_reset"]
    assert tuple(got.values()) == counts
    assert sum(counts[:3]) == len(fresh)
    sd = new.state_dict()
    for j, i in enumerate(rows):
        want_w = fresh["cls.weight"][j] if i is None else old.cls.weight[i]
        want_b = fresh["fc.bias"][j] if i is None else old.fc.bias[i]
        assert torch.equal(sd["cls.weight"][j], want_w) and torch.equal(sd["fc.bias"][j], want_b)
    assert torch.equal(sd["feat.weight"], old.feat.weight) and torch.equal(sd["bn.running_var"], old.bn.running_var)
    if extras:
        same_length = len(old_classes) == len(new_classes)
        assert torch.equal(sd["hidden.weight"], old.hidden.weight if same_length else fresh["hidden.weight"])
        assert torch.equal(sd["pair"], old.pair if old_classes == new_classes else fresh["pair"])


def test_transfer_resets_class_axes_that_disagree_with_the_old_list():
    old, new, build = tiny_pair(["a", "b"], ["a", "b"], extras=False, old_count=3)
    fresh = new.state_dict()["cls.weight"].clone()
    extra = {**old.state_dict(), "unused.weight": torch.ones(2)}
    assert ws.transfer(new, extra, ["a", "b"], ["a", "b"], build) == {
        "transferred": 7, "class_remapped": 0, "reset": 4, "class_reset": 4}
    assert torch.equal(new.cls.weight, fresh)


def test_transfer_converts_half_precision_weights():
    old, new, build = tiny_pair(["a", "b"], ["b"], extras=False)
    half = {k: v.half() if v.is_floating_point() else v for k, v in old.state_dict().items()}
    ws.transfer(new, half, ["a", "b"], ["b"], build)
    assert new.feat.weight.dtype == torch.float32 and new.cls.weight.dtype == torch.float32
    assert torch.equal(new.feat.weight, half["feat.weight"].float())
    assert torch.equal(new.fc.bias[0], half["fc.bias"][1].float())


@pytest.mark.parametrize("damage", ["drop", "reshape"])
def test_transfer_refuses_another_architecture_before_changing_anything(damage):
    old, new, build = tiny_pair(["a"], ["a"], extras=False)
    state = old.state_dict()
    if damage == "drop":
        del state["bn.bias"]
    else:
        state["feat.weight"] = torch.zeros(5, 3, 1, 1)
        state["bn.weight"] = torch.zeros(5)
    before = {k: v.clone() for k, v in new.state_dict().items()}
    with pytest.raises(ws.Incompatible) as err:
        ws.transfer(new, state, ["a"], ["a"], build)
    first = "bn.bias" if damage == "drop" else "feat.weight"
    count = 1 if damage == "drop" else 2
    assert str(err.value) == (f"its architecture differs from this run's ({count} of 11 weight tensors "
                              f"don't match, e.g. '{first}')")
    assert all(torch.equal(v, before[k]) for k, v in new.state_dict().items())

