"""Per-head child processes: the parent's stage with a real child interpreter, and the child
runner's own steps."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

from support import fake_trainers
from support.engine_knobs import restored_knobs
from support.synthetic_dataset import write_synthetic_dataset
from trevok_engine import _task_runner
from trevok_engine import config as cfg
from trevok_engine import master_train as mt


@pytest.fixture
def knobs(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    with restored_knobs():
        yield tmp_path


def snapshot_files():
    return {n for n in os.listdir(tempfile.gettempdir()) if n.startswith("trevok_cfg_")}


def test_in_process_route_calls_once_and_writes_nothing(knobs, monkeypatch):
    monkeypatch.setattr(cfg, "TASK_SUBPROCESS", False)
    calls, lines, before = [], [], snapshot_files()
    assert mt._train_task("tag", [], lines.append, lambda: calls.append(1)) is None
    assert calls == [1] and lines == [] and snapshot_files() == before


def child_program(body):
    """A bootstrap that checks its snapshot, then runs `body` with `task`, `snap` and `out` bound."""
    return textwrap.dedent(
        """
        import json, os, sys, time
        task, path = sys.argv[1], sys.argv[2]
        raw = open(path, encoding="utf-8").read()
        assert "\\n" not in raw and raw.isascii()
        snap = json.loads(raw)
        out = sys.stdout
        """
    ) + textwrap.dedent(body)


RESULT = "__TREVOK_RESULT__"


@pytest.mark.parametrize(
    "case, body, want, logged",
    [
        ("result line", f"print('a'); print('{RESULT} ' + os.getcwd() + '   '); print('b')",
         "cwd", ["a", "b"]),
        ("last result wins", f"print('{RESULT} /nope'); print('{RESULT} ' + os.getcwd())", "cwd", []),
        ("cr line ends", f"out.write('x\\ry\\r\\nz\\n\\nw'); out.write('\\n{RESULT} ' + os.getcwd())",
         "cwd", ["x", "y", "z", "", "w"]),
        ("stderr merged and bad utf-8", "sys.stderr.write('err\\n'); sys.stderr.flush(); "
         "sys.stdout.buffer.write(b'\\xff\\n'); sys.exit(0)", "no checkpoint", ["err", "\ufffd"]),
        ("status wins over a result", f"print('{RESULT} ' + os.getcwd()); sys.exit(3)", "exited 3", []),
        ("no such checkpoint", f"print('{RESULT} None')", "no checkpoint", []),
        ("knobs arrive", f"assert snap['YOLO_EPOCHS'] == 3 and snap['_BASE_BUNDLE_DIR'] == ''\n"
         f"assert 'PIXEL_MEAN' not in snap and snap['IMG_DIR'] == 'C:\\\\d\\u00e4ta'\n"
         f"print('{RESULT} ' + os.getcwd())", "cwd", []),
    ],
)
def test_child_stage(knobs, monkeypatch, case, body, want, logged):
    monkeypatch.setattr(mt, "_CHILD_BOOTSTRAP", child_program(body))
    monkeypatch.setattr(cfg, "TASK_SUBPROCESS", True)
    cfg.apply_overrides(YOLO_EPOCHS=3, IMG_DIR="C:\\d\u00e4ta")
    lines, before = [], snapshot_files()
    if want == "cwd":
        assert mt._train_task("bbox", [], lines.append, None) == os.getcwd()
    else:
        with pytest.raises(RuntimeError, match="^bbox subprocess " + ("produced no checkpoint" if want == "no checkpoint" else want) + "$"):
            mt._train_task("bbox", [], lines.append, None)
    assert lines[0] == "  (isolating bbox in a subprocess for guaranteed GPU cleanup)"
    assert lines[1].startswith("  (forwarding: DEVICE=") and "YOLO_EPOCHS=3 " in lines[1]
    assert lines[2:] == logged
    assert snapshot_files() == before


def test_failing_log_callable_kills_the_child(knobs, monkeypatch):
    monkeypatch.setattr(mt, "_CHILD_BOOTSTRAP", child_program("print(os.getpid(), flush=True); time.sleep(60)"))
    seen = []

    def log(line):
        seen.append(line)
        if len(seen) == 3:
            raise OSError("log gone")

    before = snapshot_files()
    with pytest.raises(OSError, match="log gone"):
        mt._run_task_subprocess("tag", log)
    pid = int(seen[2])
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert snapshot_files() == before


def test_a_local_package_folder_cannot_shadow_the_engine(knobs, tmp_path, dataset):
    cfg.apply_overrides(dataset=dataset.paths["cvat"], images=dataset.images_dir)
    shadow = tmp_path / "trevok_engine"
    shadow.mkdir()
    marker = tmp_path / "shadow_ran"
    (shadow / "__init__.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    (shadow / "_task_runner.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    lines = []
    with pytest.raises(RuntimeError, match="^nosuch subprocess exited 1$"):
        mt._run_task_subprocess("nosuch", lines.append)
    assert not marker.exists()
    assert any("unknown task: 'nosuch'" in line for line in lines)
    assert mt._child_cmd("tag", "/s.json") == [sys.executable, "-P", "-c", mt._CHILD_BOOTSTRAP, "tag", "/s.json"]


def test_child_without_a_snapshot_argument_exits_1():
    done = subprocess.run([sys.executable, "-P", "-c", mt._CHILD_BOOTSTRAP, "bbox"], capture_output=True, text=True)
    assert done.returncode == 1 and "IndexError" in done.stderr


def test_snapshot_and_forwarded_knobs(knobs):
    cfg.apply_overrides(PIXEL_MEAN=[1, 2, 3], TAG_LR=1e-05)
    snap = mt._cfg_snapshot()
    assert list(snap) == sorted(snap) and list(snap)[-2:] == ["_BASE_BUNDLE_DIR", "_BASE_BUNDLE_TRUSTED"]
    assert len(snap) == 95 and "PIXEL_MEAN" not in snap and "KP_SEG_CLASSES" not in snap
    assert json.dumps(snap).count("1e-05") == 1
    text = mt._forwarded_knobs({"YOLO_AMP": True, "DEVICE": "cpu", "TAG_LR": 1e-05, "X": 1})
    assert text == "DEVICE=cpu YOLO_AMP=True" and mt._forwarded_knobs({}) == ""


# ---- the child runner ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    return write_synthetic_dataset(str(tmp_path_factory.mktemp("data")), n_images=3, image_size=(48, 32))


def write_snapshot(path, **changes):
    snap = mt._cfg_snapshot()
    snap.update(changes)
    path.write_text(json.dumps(snap), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize(
    "task, changes, head, classes",
    [
        ("polygon", {"POLYGON_USE_SEG": False}, "polygon_yolo", None),
        ("polygon", {"POLYGON_USE_SEG": True}, "polygon", ["Roof", "field"]),
        ("keypoint", {"DATASET_FORMAT": "coco", "RANDOM_SEED": "not a number"}, "keypoint", ["nose", "tail"]),
        ("tag", {"NUM_WORKERS": 8, "_BASE_BUNDLE_DIR": "/base", "_BASE_BUNDLE_TRUSTED": True}, "tag", None),
    ],
)
def test_runner_main(knobs, dataset, monkeypatch, capsys, task, changes, head, classes):
    calls = fake_trainers.install(monkeypatch, tag="none")
    cfg.apply_overrides(dataset=dataset.paths[changes.get("DATASET_FORMAT", "cvat")], images=dataset.images_dir,
                        save_dir=str(knobs / "run"))
    snap = write_snapshot(knobs / "snap.json", **changes)
    assert _task_runner.main([task, snap, "ignored"]) == 0
    out, err = capsys.readouterr()
    assert [c["head"] for c in calls] == [head] and calls[0]["classes"] == classes
    assert cfg.NUM_WORKERS == 0 and "WARNING" not in err
    last = out.splitlines()[-1]
    want = "None" if head == "tag" else fake_trainers.checkpoint_path(head)
    assert last == f"__TREVOK_RESULT__ {want}"
    if head == "tag":
        assert (cfg._BASE_BUNDLE_DIR, cfg._BASE_BUNDLE_TRUSTED) == ("/base", True)
    unseeded = "  ! random generators not seeded (ValueError: invalid literal for int() with base 10: 'not a number');"
    assert any(line.startswith(unseeded) for line in out.splitlines()) == ("RANDOM_SEED" in changes)


def test_runner_refuses_unknown_tasks(knobs, dataset, monkeypatch):
    fake_trainers.install(monkeypatch)
    cfg.apply_overrides(dataset=dataset.paths["cvat"], images=dataset.images_dir)
    snap = write_snapshot(knobs / "snap.json")
    with pytest.raises(ValueError, match=r"^unknown task: 'Bbox'$"):
        _task_runner.main(["Bbox", snap])
