"""The training pipeline with stand-in trainers: plan, per-head loop, retry and salvage,
summary file, bundle hand-off, naming and the overwrite guard, base bundle and split check."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest
import torch

from support import fake_trainers
from support.engine_knobs import restored_knobs
from support.synthetic_dataset import write_synthetic_dataset
from trevok_engine import config as cfg
from trevok_engine import master_train as mt
from trevok_infer._heads import HEAD_NAMES

HEADS = list(HEAD_NAMES)


def block(head, text):
    """The line that opens head `head`'s block of the run log: its place among the heads, then `text`."""
    return f"  [{HEADS.index(head) + 1}/{len(HEADS)}] {text}"


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    return write_synthetic_dataset(str(tmp_path_factory.mktemp("data")), n_images=4, image_size=(48, 32))


@pytest.fixture
def env(monkeypatch, tmp_path):
    """Knobs put back after the test, a private working folder, no model-name variables."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("TREVOK_MODEL_NAME", raising=False)
    monkeypatch.delenv("TREVOK_MODEL_ID", raising=False)
    with restored_knobs():
        yield tmp_path


def train(dataset, out, lines=None, fmt="cvat", **kw):
    lines = [] if lines is None else lines
    kw.setdefault("POLYGON_USE_SEG", True)
    path = mt.run(dataset=dataset.paths[fmt], images=dataset.images_dir, save_dir=str(out),
                  log_fn=lines.append, **kw)
    return path, lines


def summary_of(out):
    with open(os.path.join(out, "training_summary.json")) as f:
        return json.load(f)


def events(lines, name):
    return [line for line in lines if line.startswith("TREVOK_" + name)]


def test_loop_summary_and_bundle(env, dataset, monkeypatch):
    calls = fake_trainers.install(monkeypatch)
    out = env / "run"
    path, lines = train(dataset, out)
    assert path == str(out / "trevok_model.pt") and os.path.isfile(path)
    assert [c["head"] for c in calls] == HEADS
    assert calls[1]["classes"] == ["Roof", "field"] and calls[2]["classes"] == ["nose", "tail"]
    assert events(lines, "PLAN") == ["TREVOK_PLAN heads=" + ",".join(HEADS)]
    assert events(lines, "HEAD_START")[2] == f"TREVOK_HEAD_START head=keypoint index=3 total={len(HEADS)}"
    assert block("polygon", "POLYGON MODEL — Segmentation (HRNet)") in lines
    assert "  Polygon classes (auto-derived): ['Roof', 'field']" in lines
    assert "  Order: bbox → polygon → keypoint → polyline (s1→s2) → tag\n" in lines

    s = summary_of(out)
    assert list(s) == ["dataset_path", "dataset_format", "present_types", "heads", "skipped_types",
                       "disabled_types", "results", "metrics", "failures", "salvaged", "partial",
                       "base_bundle", "head_init", "total_time", "bundle", "bundle_error"]
    assert s["heads"] == HEADS and list(s["results"]) == HEADS
    assert s["partial"] is False and s["base_bundle"] is None and s["bundle"] == path
    assert s["head_init"] == {h: {"init": "scratch"} for h in HEADS}
    assert s["metrics"] == {
        "bbox": {"mAP50": 0.7, "mAP50_95": 0.4568, "precision": 0.5, "recall": 0.6},
        "polygon": {"mIoU": 0.5}, "keypoint": {"mIoU": 0.5}, "polyline": {"mIoU": 0.5},
        "tag": {"f1": 0.8765, "val_loss": 0.1235},
    }
    assert s["total_time"].startswith("0:00:")
    with open(out / "training_summary.json", "rb") as f:
        raw = f.read()
    assert raw.isascii() and raw.startswith(b'{\n  "dataset_path"')
    assert not list(out.glob(".*.partial"))

    payload = torch.load(path, weights_only=True)
    assert payload["dataset_format"] == "cvat"
    assert list(payload["train_meta"]) == ["trevok_version", "split"]
    assert payload["train_meta"]["split"] == {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.2}
    # lines end: summary block, summary line, bundle writer, single-file line
    assert lines[-1] == "  Single-file model → " + path
    assert not (out / "master_train_log.txt").exists()


def test_yolo_polygon_route_and_format_normalised(env, dataset, monkeypatch):
    fake_trainers.install(monkeypatch)
    out = env / "run"
    path, lines = train(dataset, out, POLYGON_USE_SEG=False, DATASET_FORMAT="  COCO ", fmt="coco",
                        TRAIN_KEYPOINT=False, TRAIN_POLYLINE=False, TRAIN_TAG=False)
    assert block("polygon", "POLYGON MODEL — YOLO-seg") in lines
    assert "  Format         : coco" in lines
    assert "\n" + block("keypoint", "KEYPOINT — disabled in config") in lines
    assert "\n  Disabled    : ['keypoint', 'polyline', 'tag']" in lines
    assert "  Will train  : ['bbox', 'polygon']" in lines
    assert "  Will skip   : ['keypoint', 'polyline', 'tag']" in lines
    s = summary_of(out)
    assert s["dataset_format"] == "coco" and s["results"]["polygon"].endswith(os.path.join("train", "weights", "best.pt"))
    assert torch.load(path, weights_only=True)["dataset_format"] == "coco"


def test_skip_lines_and_plan_positions(env, dataset, monkeypatch):
    fake_trainers.install(monkeypatch)
    freed, heads = [], []
    monkeypatch.setattr(mt, "_free_gpu", lambda: freed.append(True))
    for name in ("_head_start", "_head_end"):
        monkeypatch.setattr(mt, name, lambda t, real=getattr(mt, name), name=name: (heads.append((name, t)), real(t)))
    out = env / "run"
    # VOC carries boxes only.
    _, lines = train(dataset, out, fmt="voc", TRAIN_POLYGON=False)
    assert "\n" + block("polygon", "POLYGON — disabled in config") in lines
    assert "\n" + block("keypoint", "KEYPOINT — skipped (no annotations)") in lines
    assert "  Will skip   : ['keypoint', 'polygon', 'polyline', 'tag']" in lines
    assert events(lines, "HEAD_START") == ["TREVOK_HEAD_START head=bbox index=1 total=1"]
    assert events(lines, "HEAD_END") == ["TREVOK_HEAD_END head=bbox status=ok"]
    assert heads == [("_head_start", "bbox"), ("_head_end", "bbox")]
    assert len(freed) == len(HEADS)  # after every head block, trained, disabled or skipped
    assert "    ✗  tag          — not present, model will be skipped" in lines


def old_best(out):
    """A best.pt left by an earlier run, older than this one."""
    cfg.apply_overrides(save_dir=str(out))
    path = fake_trainers.write_checkpoint("bbox")
    past = time.time() - 3600
    os.utime(path, (past, past))
    return path


@pytest.mark.parametrize(
    "case, behaviours, stale, results, failures, salvaged",
    [
        ("salvaged", {"bbox": "best_fail"}, False, HEADS, {}, {"bbox": "bbox exploded"}),
        ("stale best.pt", {"bbox": "fail"}, True, HEADS[1:], {"bbox": "bbox exploded"}, {}),
        ("hrnet failure", {"keypoint": "fail"}, False, ["bbox", "polygon", "polyline", "tag"],
         {"keypoint": "keypoint exploded"}, {}),
        ("tag gives nothing", {"tag": "none"}, False, HEADS[:4], {"tag": "tag trainer produced no checkpoint"}, {}),
    ],
)
def test_failed_heads(env, dataset, monkeypatch, case, behaviours, stale, results, failures, salvaged):
    monkeypatch.setattr(cfg, "YOLO_AMP", False)
    fake_trainers.install(monkeypatch, **behaviours)
    out = env / "run"
    if stale:
        old_best(out)
    path, lines = train(dataset, out)
    s = summary_of(out)
    assert list(s["results"]) == results
    assert s["failures"] == failures and s["salvaged"] == salvaged and s["partial"] is True
    head = next(iter(failures or salvaged))
    assert f"  FAILED: {(failures or salvaged)[head]}" in lines
    status = "salvaged" if salvaged else "failed"
    assert f"TREVOK_HEAD_END head={head} status={status}" in lines
    recovered = [line for line in lines if line.startswith("  Recovered best-so-far")]
    assert len(recovered) == (1 if salvaged else 0)
    keys = torch.load(path, weights_only=True)["tasks"]
    assert list(keys) == results


def test_every_head_failing_fails_the_run_and_keeps_the_earlier_bundle(env, dataset, monkeypatch):
    out = env / "run"
    fake_trainers.install(monkeypatch)
    first, _ = train(dataset, out)
    before = open(first, "rb").read()
    monkeypatch.setattr(cfg, "YOLO_AMP", False)
    fake_trainers.install(monkeypatch, **{h: "fail" for h in fake_trainers.MODULES})
    os.utime(fake_trainers.checkpoint_path("bbox"), (1, 1))  # the earlier run's best.pt
    lines = []
    with pytest.raises(RuntimeError) as failed:
        train(dataset, out, lines)
    assert str(failed.value) == ("every planned head failed: bbox: bbox exploded; polygon: polygon exploded; "
                                 "keypoint: keypoint exploded; polyline: polyline exploded; tag: tag exploded")
    assert open(first, "rb").read() == before
    assert "    None" in lines and not any("Single-file model" in line for line in lines)
    s = summary_of(out)
    assert s["results"] == {} and s["metrics"] == {} and s["bundle"] is None and s["bundle_error"] is None


def test_early_end_removes_the_earlier_summary(env, dataset, monkeypatch, tmp_path):
    fake_trainers.install(monkeypatch)
    out = env / "run"
    train(dataset, out)
    empty = tmp_path / "empty.xml"
    empty.write_text('<?xml version="1.0"?><annotations><version>1.1</version></annotations>')
    got = []
    path = mt.run(dataset=str(empty), images=dataset.images_dir, save_dir=str(out), log_fn=got.append)
    assert path is None and "\n  ERROR: No annotations found in the dataset." in got
    assert not (out / "training_summary.json").exists()


# A choice of heads that finds nothing of its kind in a dataset of boxes is refused; a dataset with no
# annotations at all still ends with no bundle and no error (above).
@pytest.mark.parametrize(
    "choice, chosen",
    [
        ({"tasks": ["keypoint"]}, "keypoint"),
        ({"TRAIN_BBOX": False}, "polygon, keypoint, polyline, tag"),
        ({"tasks": ["bbox"], "TRAIN_BBOX": False}, "none"),
    ],
)
def test_heads_without_annotations_of_their_kind_are_refused(env, dataset, monkeypatch, choice, chosen):
    from trevok_engine.api import Trevok

    calls = fake_trainers.install(monkeypatch)
    out = env / "run"
    lines = []
    with pytest.raises(ValueError) as caught:
        Trevok().train(dataset.paths["voc"], dataset.images_dir, output=str(out), log=lines.append, **choice)
    assert str(caught.value) == (
        f"the heads chosen for this run ({chosen}) have no annotations of their kind: the dataset holds bbox "
        "annotations only; pass heads among those as --tasks (tasks= in Python) or switch them on "
        "(--set TRAIN_BBOX=true)")
    assert "\n  ERROR: " + str(caught.value) in lines
    assert calls == [] and not events(lines, "PLAN")
    assert sorted(os.listdir(out)) == []


def test_fp32_retry_in_the_loop(env, dataset, monkeypatch):
    attempts = []

    def flaky(head, images, log_fn, classes):
        attempts.append(cfg.YOLO_AMP)
        if len(attempts) == 1:
            raise RuntimeError("nan val loss")
        return fake_trainers.write_checkpoint(head)

    fake_trainers.install(monkeypatch, bbox=flaky)
    monkeypatch.setattr(mt, "_mixed_precision_on", lambda: True)
    _, lines = train(dataset, env / "run", TRAIN_POLYGON=False, TRAIN_KEYPOINT=False,
                     TRAIN_POLYLINE=False, TRAIN_TAG=False)
    assert attempts == [True, False] and cfg.YOLO_AMP is True
    assert "  AMP (fp16) training failed: nan val loss" in lines


def test_colour_codes_never_reach_the_summary(env, dataset, monkeypatch):
    def coloured(head, images, log_fn, classes):
        raise RuntimeError("\x1b[31m\x1b[1mdataset.yaml\x1b[0m images not found")

    fake_trainers.install(monkeypatch, bbox=coloured)
    lines = []
    with pytest.raises(RuntimeError, match="^every planned head failed: bbox: dataset.yaml images not found$"):
        train(dataset, env / "run", lines, TRAIN_POLYGON=False, TRAIN_KEYPOINT=False,
              TRAIN_POLYLINE=False, TRAIN_TAG=False)
    assert summary_of(env / "run")["failures"] == {"bbox": "dataset.yaml images not found"}
    assert "  FAILED: dataset.yaml images not found" in lines


# The retry is for mixed precision only, which runs with YOLO_AMP on a CUDA device alone.
@pytest.mark.parametrize(
    "amp, device, cuda, outcomes, want_calls, want, logged",
    [
        (True, "cuda", True, ["ok"], 1, "ok", 0),
        (False, "cuda", True, ["err1"], 1, "err1", 0),
        (True, "cpu", True, ["err1"], 1, "err1", 0),
        (True, "cuda:0", False, ["err1"], 1, "err1", 0),
        (True, "cuda", True, ["err1", "ok"], 2, "ok", 2),
        (True, "0", True, ["err1", "err2"], 2, "err2", 2),
    ],
)
def test_fp32_fallback(env, monkeypatch, amp, device, cuda, outcomes, want_calls, want, logged):
    monkeypatch.setattr(cfg, "YOLO_AMP", amp)
    monkeypatch.setattr(cfg, "DEVICE", device)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    seen, lines = [], []

    def train_fn(images, log_fn):
        seen.append(cfg.YOLO_AMP)
        outcome = outcomes[len(seen) - 1]
        if outcome.startswith("err"):
            raise RuntimeError(outcome)
        return outcome

    if want.startswith("err"):
        with pytest.raises(RuntimeError, match=want):
            mt._train_yolo_with_fp32_fallback(train_fn, [], lines.append)
    else:
        assert mt._train_yolo_with_fp32_fallback(train_fn, [], lines.append) == want
    assert len(seen) == want_calls and cfg.YOLO_AMP is amp and len(lines) == logged
    if want_calls == 2:
        assert seen == [True, False]


def test_salvage_time_rule(tmp_path):
    path = tmp_path / "train" / "weights" / "best.pt"
    assert mt._salvage_yolo_best(str(tmp_path), 0.0) is None
    path.parent.mkdir(parents=True)
    path.write_bytes(b"x")
    mtime = os.path.getmtime(path)
    assert mt._salvage_yolo_best(str(tmp_path), mtime) == str(path)
    assert mt._salvage_yolo_best(str(tmp_path), mtime + 1) is None


@pytest.mark.parametrize(
    "plan, as_seg, version, want",
    [
        (["bbox"], False, "8.4.90", None),
        (["bbox"], False, "8.4.52", None),
        (["bbox", "polygon"], False, "8.4.91rc1", "diverge"),
        (["bbox"], False, "9.0.0", "diverge"),
        (["polygon"], False, "8.4.51", "crash"),
        (["bbox"], False, "8.4.51", None),
        (["polygon"], False, "8.3.200", "crash"),
        (["polygon", "tag"], True, "1.0.0", None),
        (["bbox"], False, "8.4", None),
        (["bbox"], False, "v8.4.91", None),
    ],
)
def test_ultralytics_note(plan, as_seg, version, want):
    note = mt._ultralytics_note(plan, as_seg, version)
    if want is None:
        assert note is None
    elif want == "diverge":
        assert note.startswith(f"Ultralytics {version} is installed. From 8.4.91 on, YOLO training (")
        assert ("(bbox, polygon)" in note) == (plan == ["bbox", "polygon"])
    else:
        assert "crash YOLO-seg polygon training" in note


@pytest.mark.parametrize("seconds, text", [(7, "0:00:07"), (3723, "1:02:03"), (86405, "1 day, 0:00:05"),
                                           (2 * 86400 + 11045, "2 days, 3:04:05"), (59.9, "0:00:59")])
def test_elapsed_text(seconds, text):
    assert mt._elapsed_text(seconds) == text


def test_run_log_file(env, dataset, monkeypatch, capsys):
    fake_trainers.install(monkeypatch)
    out = env / "run"
    out.mkdir()
    (out / "master_train_log.txt").write_text("earlier run\n")
    mt.run(dataset=dataset.paths["cvat"], images=dataset.images_dir, save_dir=str(out), TRAIN_BBOX=False,
           TRAIN_POLYGON=False, TRAIN_KEYPOINT=False, TRAIN_POLYLINE=False)
    text = (out / "master_train_log.txt").read_text(encoding="utf-8")
    assert "earlier run" not in text and "  trevok — Sequential Training Pipeline\n" in text
    assert "  trevok — Sequential Training Pipeline" in capsys.readouterr().out
    assert (mt._log_fn, mt._log_file, mt._sign_key, mt._bundle_name, mt._base_meta) == (None,) * 5


@pytest.mark.parametrize("to", ["log file", "log callable"])
def test_dataset_names_that_are_not_utf8_are_shown_with_u_fffd(env, dataset, monkeypatch, to):
    fake_trainers.install(monkeypatch)
    raw = os.path.join(os.fsencode(str(env)), b"ann\xff.xml")
    with open(dataset.paths["cvat"], "rb") as src, open(raw, "wb") as dst:
        dst.write(src.read())
    name = os.fsdecode(raw)  # "ann\udcff.xml", as the file system hands it to Python
    out = env / "run"
    lines = []
    mt.run(dataset=name, images=dataset.images_dir, save_dir=str(out), log_fn=lines.append if to == "log callable"
           else None, TRAIN_BBOX=False, TRAIN_POLYGON=False, TRAIN_KEYPOINT=False, TRAIN_POLYLINE=False)
    if to == "log file":
        lines = (out / "master_train_log.txt").read_text(encoding="utf-8").splitlines()
    shown = name.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    assert f"  Dataset    : {shown}" in lines and shown.endswith("ann\ufffd.xml")
    assert summary_of(out)["dataset_path"] == name  # the record keeps the name itself


@pytest.mark.parametrize("with_log", [False, True])
def test_path_errors_are_refused_before_the_run_folder(env, capsys, with_log):
    out = env / "run"
    missing = str(env / "nope.xml")
    problems = [f"Dataset not found        : {missing!r} (set DATASET_PATH or CVAT_XML)",
                "Images folder not found  : '' (set IMG_DIR)"]
    lines = []

    def log_fn(line):
        assert not out.exists()
        lines.append(line)

    with pytest.raises(FileNotFoundError) as caught:
        mt.run(dataset=missing, images="", save_dir=str(out), log_fn=log_fn if with_log else None)
    assert str(caught.value) == "; ".join(problems) + ". Fix the above path errors before running."
    # The caller's log callable has each line before the error; the console gets none of them,
    # since the error line names every problem.
    assert lines == (["  ERROR: " + p for p in problems] if with_log else [])
    assert not out.exists() and capsys.readouterr().out == ""
    assert (mt._log_fn, mt._log_file, mt._sign_key, mt._bundle_name, mt._base_meta) == (None,) * 5


def test_path_objects_are_taken_and_kept_as_text(env, dataset, monkeypatch, signing_keys):
    import pathlib

    from trevok_engine.api import Trevok

    fake_trainers.install(monkeypatch)
    out = env / "run"
    path = Trevok().train(pathlib.Path(dataset.paths["cvat"]), pathlib.Path(dataset.images_dir), output=out,
                          sign_key=pathlib.Path(signing_keys[0]), log=lambda line: None, tasks=["tag"])
    assert path == str(out / "trevok_model.pt") and os.path.isfile(path)
    assert summary_of(out)["dataset_path"] == dataset.paths["cvat"]
    assert cfg.IMG_DIR == dataset.images_dir


# Each of these would start a run that trains nothing; the refusal comes before the run folder.
@pytest.mark.parametrize(
    "shortcuts, want",
    [
        ({"epochs": 0}, "YOLO_EPOCHS=0 leaves the bbox head nothing to train: pass --epochs N (epochs=N in Python) "
                        "with N of at least 1"),
        ({"epochs": -3, "tasks": ["tag"]}, "TAG_EPOCHS=-3 leaves the tag head nothing to train: pass --epochs N"),
        ({"imgsz": 0}, "INPUT_SIZE=0 leaves the bbox head nothing to train: pass --imgsz N (imgsz=N in Python)"),
        ({"batch": 0, "tasks": ["tag"]}, "TAG_BATCH_SIZE=0 leaves the tag head nothing to train: pass --batch N"),
        ({"KP_SEG_BATCH_SIZE": 0}, "KP_SEG_BATCH_SIZE=0 leaves the keypoint head nothing to train: "
                                   "pass --set KP_SEG_BATCH_SIZE=N with N of at least 1"),
    ],
)
def test_runs_that_cannot_train_are_refused(env, dataset, monkeypatch, shortcuts, want):
    from trevok_engine.api import Trevok

    calls = fake_trainers.install(monkeypatch)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    out = env / "run"
    with pytest.raises((ValueError, RuntimeError)) as caught:
        Trevok().train(dataset.paths["cvat"], dataset.images_dir, output=str(out), log=lambda line: None,
                       POLYGON_USE_SEG=True, **shortcuts)
    assert str(caught.value).startswith(want)
    assert not out.exists() and calls == []


_NO_CUDA_FIX = ('train on the CPU with --device cpu (trevok train), device="cpu" (Python) or DEVICE=cpu '
               "(python -m trevok_engine.master_train)")


# Without CUDA only the YOLO heads fail on "cuda"; the HRNet and tag trainers fall back to the CPU.
@pytest.mark.parametrize(
    "device, settings, refused",
    [
        ("cuda", {}, "bbox"),
        ("cuda", {"tasks": ["polygon", "tag"], "POLYGON_USE_SEG": False}, "polygon"),
        ("cuda:1", {"tasks": ["bbox", "polygon"], "POLYGON_USE_SEG": "auto"}, "bbox, polygon"),
        ("cuda", {"tasks": ["polygon", "keypoint", "polyline", "tag"], "POLYGON_USE_SEG": True}, None),
        ("cuda", {"tasks": ["tag"]}, None),
        # a YOLO head switched on that the data does not plan: nothing of it trains
        ("cuda", {"tasks": ["bbox", "tag"], "fmt": "tags"}, None),
        ("cpu", {"tasks": ["bbox"]}, None),
    ],
)
def test_cuda_without_a_gpu_is_refused_only_for_yolo_heads(env, dataset, monkeypatch, device, settings, refused):
    from trevok_engine.api import Trevok

    calls = fake_trainers.install(monkeypatch)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    monkeypatch.setattr(torch.cuda, "device_count", lambda: 0)
    settings = dict(settings)
    fmt = settings.pop("fmt", "cvat")
    settings.setdefault("POLYGON_USE_SEG", True)
    source = dataset.paths["cvat"]
    if fmt == "tags":  # the tags of the dataset alone
        source = str(env / "tags.xml")
        with open(dataset.paths["cvat"], encoding="utf-8") as f:
            kept = [line for line in f if not line.lstrip().startswith(("<box ", "<polygon ", "<polyline ", "<points "))]
        with open(source, "w", encoding="utf-8") as f:
            f.writelines(kept)
    out = env / "run"
    train = lambda: Trevok().train(source, dataset.images_dir, output=str(out), log=lambda line: None,  # noqa: E731
                                   device=device, **settings)
    if refused is None:
        assert train() and calls
        return
    with pytest.raises(RuntimeError) as caught:
        train()
    assert str(caught.value) == (f"device {device!r}: no CUDA GPU is available on this machine (use \"cpu\"): "
                                 f"the YOLO heads of this run ({refused}) cannot train on it; {_NO_CUDA_FIX}")
    assert calls == []


def test_master_train_program_refuses_cuda_in_one_line(dataset, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TREVOK_")}
    env.update(DATASET_PATH=dataset.paths["cvat"], IMG_DIR=dataset.images_dir, SAVE_DIR=str(tmp_path / "run"),
               DEVICE="cuda", CUDA_VISIBLE_DEVICES="", TRAIN_POLYGON="0", TRAIN_KEYPOINT="0",
               TRAIN_POLYLINE="0", TRAIN_TAG="0", PYTHONPATH=os.path.dirname(os.path.dirname(__file__)))
    done = subprocess.run([sys.executable, "-m", "trevok_engine.master_train"], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == ["error: device 'cuda': no CUDA GPU is available on this machine "
                                        "(use \"cpu\"): the YOLO heads of this run (bbox) cannot train on it; "
                                        + _NO_CUDA_FIX]


@pytest.mark.parametrize("batch, refused", [(0, True), (-2, True), (-1, False), (0.7, False)])
def test_yolo_library_batch_forms_pass(env, batch, refused):
    cfg.YOLO_BATCH_SIZE = batch  # -1 and a fraction are the YOLO library's automatic batch sizes
    if refused:
        with pytest.raises(ValueError, match=f"^YOLO_BATCH_SIZE={batch} leaves the bbox head nothing to train"):
            mt._check_counts()
    else:
        mt._check_counts()


def test_output_naming_a_file_is_refused(env, dataset):
    out = env / "run"
    out.write_text("not a folder")
    with pytest.raises(NotADirectoryError, match=r"^output '.*run' is a file, not a folder$"):
        train(dataset, out)


def test_images_folder_without_the_datasets_images_is_refused(env, dataset, monkeypatch):
    calls = fake_trainers.install(monkeypatch)
    elsewhere = env / "photos"
    elsewhere.mkdir()
    (elsewhere / "other.jpg").write_bytes(b"x")
    with pytest.raises(FileNotFoundError, match=r"^none of the dataset's 4 images is in the images folder "
                                                r"'.*photos' \(no '.*' there\): pass the folder that holds them "
                                                r"as --images \(images= in Python\)$"):
        mt.run(dataset=dataset.paths["cvat"], images=str(elsewhere), save_dir=str(env / "run"),
               log_fn=lambda line: None)
    assert calls == [] and not (env / "run" / "training_summary.json").exists()


def test_sign_key_bytes_never_leave_the_run_state(env, dataset, monkeypatch, capsys):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    key = Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    snapshots = []

    def peek(head, images, log_fn, classes):
        snapshots.append(json.dumps(mt._cfg_snapshot()))
        return fake_trainers.write_checkpoint(head)

    fake_trainers.install(monkeypatch, tag=peek)
    out = env / "run"
    mt.run(dataset=dataset.paths["cvat"], images=dataset.images_dir, save_dir=str(out), sign_key=key,
           POLYGON_USE_SEG=True)
    console = capsys.readouterr()
    written = [s.encode() for s in snapshots] + [console.out.encode(), console.err.encode()]
    for root, _, files in os.walk(out):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                written.append(f.read())
    assert any(b"signed (ed25519)" in blob for blob in written)
    for needle in (key, key.hex().encode(), key.hex().upper().encode()):
        assert not any(needle in blob for blob in written)
    from trevok_infer.bundle import load_bundle
    from trevok_infer.signing import verify_self_signed

    verify_self_signed(load_bundle(str(out / "trevok_model.pt")))


# ---- bundle naming and the overwrite guard ---------------------------------------------------


@pytest.mark.parametrize(
    "name, model_id, env_name, env_id, want",
    [
        (None, None, None, None, None),
        ("exp1", None, None, None, "exp1.pt"),
        ("a/b/m.PT", None, None, None, "m.PT"),
        (None, " lot7 ", None, None, "trevok_lot7.pt"),
        (None, 7, None, None, "trevok_7.pt"),
        (None, "-5", None, None, "trevok_-5.pt"),
        ("m", "x/y", None, None, "m.pt"),
        (None, 0, "env.pt", None, "env.pt"),
        (None, "", "", "e1", "trevok_e1.pt"),
        (None, None, "good", "x/y", "good.pt"),
        ("C:m", None, None, None, ValueError("invalid model name 'C:m'")),
        (None, "x/y", None, None, ValueError("invalid model id 'x/y'")),
        (None, "bäume", None, None, ValueError("invalid model id")),
        (None, None, "   ", None, ValueError("invalid model name '   '")),
    ],
)
def test_resolve_bundle_name(monkeypatch, name, model_id, env_name, env_id, want):
    for var, value in (("TREVOK_MODEL_NAME", env_name), ("TREVOK_MODEL_ID", env_id)):
        if value is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, value)
    if isinstance(want, Exception):
        with pytest.raises(ValueError, match=str(want).replace("(", r"\(")):
            mt._resolve_bundle_name(name, model_id)
    else:
        assert mt._resolve_bundle_name(name, model_id) == want


def test_overwrite_guard(env, dataset):
    out = env / "out"
    out.mkdir()
    base = out / "trevok_lot7.pt"
    mt._refuse_overwriting_base(str(base), "out", "trevok_lot7.pt")  # not there yet: passes
    base.write_bytes(b"x")
    for given in (str(base), os.path.join("out", "..", "out", "trevok_lot7.pt")):
        with pytest.raises(ValueError, match="is the file this run would write its new model to"):
            mt._refuse_overwriting_base(given, "out", "trevok_lot7.pt")
    mt._refuse_overwriting_base(str(base), "elsewhere", "trevok_lot7.pt")
    mt._refuse_overwriting_base(str(env / "missing.pt"), "out", None)
    # The run folder given only as a SAVE_DIR override is guarded as well; nothing is changed.
    before = cfg.SAVE_DIR
    with pytest.raises(ValueError, match="only copy of the base model"):
        mt.run(dataset=dataset.paths["cvat"], images=dataset.images_dir, model_id="lot7",
               base_bundle=str(base), save_dir=str(env / "ignored"), SAVE_DIR=str(out))
    assert cfg.SAVE_DIR == before and not (env / "ignored").exists()


# ---- base bundle and split check -------------------------------------------------------------


@pytest.fixture(scope="module")
def unsigned_bundle(run_folder, tmp_path_factory):
    from trevok_infer.bundle import write_bundle

    root, results = run_folder
    folder = tmp_path_factory.mktemp("unsigned")
    path = write_bundle(root, {"tag": results["tag"]}, log_fn=lambda line: None, bundle_name="u.pt")
    moved = str(folder / "u.pt")
    os.replace(path, moved)
    return moved


def base_folders():
    import tempfile

    return {n for n in os.listdir(tempfile.gettempdir()) if n.startswith("trevok_base_")}


def test_open_base_bundle(env, signed_bundle, signing_keys, unsigned_bundle):
    before = base_folders()
    with open(signed_bundle, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    for key, require, verified in ((signing_keys[1], True, "pinned_key"), (None, True, "signature"),
                                   (None, False, "none")):
        info = mt._open_base_bundle(signed_bundle, key, require)
        meta = info["meta"]
        assert list(meta) == ["path", "sha256", "verified", "heads", "trained_with"]
        assert meta["verified"] == verified and meta["sha256"] == digest
        assert meta["heads"] == HEADS and meta["trained_with"] is None
        assert os.path.basename(info["dir"]).startswith("trevok_base_")
        import shutil

        shutil.rmtree(info["dir"])
    assert mt._open_base_bundle(unsigned_bundle, None, False)["meta"]["heads"] == ["tag"]
    with pytest.raises(RuntimeError):
        mt._open_base_bundle(unsigned_bundle, None, True)
    with pytest.raises(RuntimeError):
        mt._open_base_bundle(unsigned_bundle, signing_keys[1], False)
    with pytest.raises(ValueError, match="not a directory: "):
        mt._open_base_bundle(str(env), None, False)
    with pytest.raises(FileNotFoundError, match=r"^base_bundle not found: '.*nope\.pt'$"):
        mt._open_base_bundle(str(env / "nope.pt"), None, False)
    assert mt._open_base_bundle("", None, False) is None
    leftover = base_folders() - before
    for name in leftover:  # the unsigned open above that succeeded
        import shutil, tempfile

        shutil.rmtree(os.path.join(tempfile.gettempdir(), name))
    assert len(leftover) == 1


@pytest.mark.parametrize(
    "how, trusted",
    [({"base_require_signature": True}, False), ({"base_verify_key": "pub"}, True),
     ({"base_allow_unsigned": True}, True)],
)
def test_warm_start_trust_reaches_the_trainers(env, dataset, signed_bundle, signing_keys, monkeypatch, how, trusted):
    seen = []

    def look(head, images, log_fn, classes):
        seen.append((cfg._BASE_BUNDLE_DIR, cfg._BASE_BUNDLE_TRUSTED))
        return fake_trainers.write_checkpoint(head)

    fake_trainers.install(monkeypatch, tag=look)
    how = {k: (signing_keys[1] if v == "pub" else v) for k, v in how.items()}
    out = env / "run"
    _, lines = train(dataset, out, base_bundle=signed_bundle, **how)
    folder, got = seen[0]
    assert got is trusted and os.path.basename(folder).startswith("trevok_base_")
    assert not os.path.exists(folder)
    assert cfg._BASE_BUNDLE_DIR == "" and cfg._BASE_BUNDLE_TRUSTED is False
    fresh = [line for line in lines if "YOLO heads start fresh" in line]
    assert len(fresh) == (0 if trusted else 1)
    if not trusted:
        assert "fresh: bbox - " in fresh[0]
    s = summary_of(out)
    assert s["base_bundle"]["split"]["clean_val"] is False  # the fixture bundle has no split record
    assert s["head_init"]["tag"]["init"] in ("scratch", "base_bundle")
    assert "\n  Initialisation (base bundle):" in lines


@pytest.mark.parametrize(
    "trained_with, clean, note",
    [
        (None, False, "the base bundle was trained before trevok 0.3.2"),
        ({}, False, "the base bundle was trained before trevok 0.3.2"),
        ({"trevok_version": "0.3.1"}, False, "the base bundle was trained before trevok 0.3.2"),
        ({"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.2}}, True, None),
        ({"split": {"scheme": "name-sha1-v1", "seed": 42.0, "val_ratio": 0.3}}, True, None),
        ({"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.1}}, False,
         "(val_ratio 0.1 vs 0.2 now)"),
        ({"split": {"scheme": "name-sha1-v1", "seed": 42}}, False, "(val_ratio None vs 0.2 now)"),
        ({"split": {"scheme": "x", "seed": 7, "val_ratio": 0.1}}, False,
         "(scheme 'x' vs 'name-sha1-v1' now, seed 7 vs 42 now, val_ratio 0.1 vs 0.2 now), so this run's"),
        ({"split": {"scheme": "name-sha1-v1", "seed": "42", "val_ratio": 0.2}}, False, "(seed '42' vs 42 now)"),
        # malformed records: not clean, with a note, instead of ending the run
        ({"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": None}}, False, "(val_ratio None vs 0.2 now)"),
        ({"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": "abc"}}, False, "(val_ratio 'abc' vs 0.2 now)"),
        ({"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": float("nan")}}, False,
         "(val_ratio nan vs 0.2 now)"),
        ({"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": "inf"}}, False, "(val_ratio 'inf' vs 0.2 now)"),
        ({"split": ["name-sha1-v1"]}, False, "split record is not a record (list)"),
        ("0.3.1", False, "training metadata is not a record (str)"),
    ],
)
def test_split_check(env, trained_with, clean, note):
    check = mt._split_check(trained_with)
    assert list(check) == ["clean_val", "base", "this_run", "note"]
    assert check["clean_val"] is clean
    assert check["this_run"] == {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.2}
    if note is None:
        assert check["note"] is None
    else:
        assert note in check["note"]


# ---- metrics ---------------------------------------------------------------------------------


def reference_metrics(text):
    """The results-file route as the interpreter reads it, for comparison with the core."""
    import csv
    import io

    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    if not rows:
        return []

    def cell(row, needle):
        for k, v in row.items():
            if needle in k:
                try:
                    return float(v)
                except (TypeError, ValueError):
                    return None
        return None

    seg = any("(M)" in k for k in rows[0])

    def fit(row):
        f = cell(row, "mAP50-95(B)") or 0.0
        return f + ((cell(row, "mAP50-95(M)") or 0.0) if seg else 0.0)

    best = rows[0]
    for row in rows[1:]:
        if fit(row) > fit(best):
            best = row
    pairs = [("mAP50", "mAP50(B)"), ("mAP50_95", "mAP50-95(B)"), ("precision", "precision(B)"), ("recall", "recall(B)")]
    if seg:
        pairs += [("mask_mAP50", "mAP50(M)"), ("mask_mAP50_95", "mAP50-95(M)"),
                  ("mask_precision", "precision(M)"), ("mask_recall", "recall(M)")]
    return [(label, round(cell(best, n), 4)) for label, n in pairs if cell(best, n) is not None]


CSV_TEXTS = [
    fake_trainers.YOLO_CSV,
    " metrics/mAP50(B) ,metrics/mAP50-95(B)\r\n 0.123449999 ,1e-3\r\n\r\n0.5,nan\r\n",
    'metrics/mAP50-95(B),"quoted, precision(B)"\n0.1," 0.33335 "\n0.1,0.9\n',
    "metrics/mAP50-95(B),metrics/mAP50-95(M),metrics/recall(M)\n0.2,0.1,0.3\n0.1,0.3,0.4\n0.3,0.1,\n",
    "metrics/mAP50-95(B),metrics/precision(B)\n0.5,0.25\n0.5,0.75\n",
    "metrics/mAP50-95(B)\n",
    "metrics/mAP50-95(B),metrics/recall(B)\n1_0,0.000049999\n",
]


@pytest.mark.parametrize("text", CSV_TEXTS)
def test_results_csv_route_matches_the_interpreter(text):
    from trevok_engine import _native

    assert _native.metrics_results_csv(text) == reference_metrics(text)


def test_collect_metrics_routes(tmp_path):
    assert mt._collect_metrics(None) == {} and mt._collect_metrics({}) == {}
    gone = tmp_path / "head" / "train" / "weights" / "best.pt"
    gone.parent.mkdir(parents=True)
    (tmp_path / "head" / "train" / "results.csv").write_text(fake_trainers.YOLO_CSV)
    plain = tmp_path / "plain.pt"
    torch.save([1, 2], str(plain))
    got = mt._collect_metrics({"bbox": str(gone), "tag": None, "keypoint": str(plain)})
    assert got == {"bbox": {"mAP50": 0.7, "mAP50_95": 0.4568, "precision": 0.5, "recall": 0.6}}


def _cuda_query_fails():
    raise RuntimeError("CUDA driver gone")


@pytest.mark.parametrize("call, want", [
    (lambda: mt._set_seed(-1), "warning: the random generators were not all seeded (ValueError: "),
    (lambda: mt._free_gpu(), "warning: the GPU cache was not released (RuntimeError: CUDA driver gone)"),
])
def test_best_effort_helpers_say_what_they_swallowed(monkeypatch, capsys, call, want):
    monkeypatch.setattr(torch.cuda, "is_available", _cuda_query_fails)
    assert call() is None
    err = capsys.readouterr().err
    assert err.startswith(want) and err.count("\n") == 1


def test_log_falls_back_to_ascii_on_the_console_only(monkeypatch):
    import io

    console = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    logfile = io.StringIO()
    monkeypatch.setattr("sys.stdout", console)
    monkeypatch.setattr(mt, "_log_file", logfile)
    mt.log("  Full log → ä.txt")
    console.flush()
    assert console.buffer.getvalue() == b"  Full log ? ?.txt\n"
    assert logfile.getvalue() == "  Full log → ä.txt\n"


def test_base_bundle_escaping_its_folder_leaves_nothing(env, monkeypatch):
    from trevok_infer.bundle import BUNDLE_FORMAT

    path = str(env / "evil.pt")
    torch.save({"format": BUNDLE_FORMAT, "files": {"ok.txt": b"1", "../escape.txt": b"2"}}, path)
    before = base_folders()
    with pytest.raises(RuntimeError, match="^unsafe path in bundle: "):
        mt._open_base_bundle(path, None, False)
    torch.save([1], path)
    with pytest.raises(RuntimeError, match=f"^{path} is not a trevok bundle"):
        mt._open_base_bundle(path, None, False)
    assert base_folders() == before


# ---- runs that fail, runs that share a folder ------------------------------------------------

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _child(code, *args, **kw):
    """`code` in a fresh interpreter that imports this tree and the test support modules."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([REPO, os.path.join(REPO, "tests"),
                                                       os.environ.get("PYTHONPATH", "")]))
    env.pop("TREVOK_DEBUG", None)
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, text=True, **kw)


# The fake trainers in a child without pytest, and two behaviours of their own.
_CHILD_TRAINERS = """
import os, sys, time
import torch
from support import fake_trainers

class _Patch:
    def setitem(self, mapping, key, value):
        mapping[key] = value

def big_tag(head, images, log_fn, classes):
    # Written by the first run only, so a later run under a file-size limit still has it.
    path = fake_trainers.checkpoint_path(head)
    if not os.path.exists(path):
        fake_trainers.write_checkpoint(head)
        torch.save({"val_f1": 0.5, "blob": b"x" * 300_000}, path)
    return path

def held(head, images, log_fn, classes):
    print("training", flush=True)
    while True:
        time.sleep(1)
"""


@pytest.mark.parametrize("key, message", [
    ("k.pub", "'{d}/k.pub' is a public key: signing needs the private key (the same path without .pub)"),
    ("missing", "signing key '{d}/missing' not found"),
    ("folder", "signing key '{d}/folder' is not a regular file"),
    ("short", "'{d}/short' is not an ed25519 private key (a key file of `trevok keys generate` holds 32 raw "
              "bytes, this one 5)"),
])
def test_a_bad_signing_key_is_refused_before_any_head_trains(env, dataset, monkeypatch, key, message):
    calls = fake_trainers.install(monkeypatch)
    (env / "k.pub").write_bytes(b"p" * 32)
    (env / "folder").mkdir()
    (env / "short").write_bytes(b"12345")
    with pytest.raises((OSError, ValueError)) as refused:
        train(dataset, env / "run", sign_key=str(env / key))
    assert str(refused.value) == message.format(d=env)
    assert calls == [] and not (env / "run").exists()


def test_a_failed_bundle_write_fails_the_run_and_keeps_the_earlier_bundle(env, dataset):
    # The whole command in a child whose file-size limit the bundle, and only the bundle, exceeds.
    code = _CHILD_TRAINERS + """
import resource, signal
from trevok_engine import cli
fake_trainers.install(_Patch(), tag=big_tag)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), resource.RLIM_INFINITY))
sys.exit(cli.main(["train", "--dataset", sys.argv[2], "--images", sys.argv[3], "--output", sys.argv[4],
                   "--set", "POLYGON_USE_SEG=true"]))
"""
    out = env / "run"

    def command(limit):
        child = _child(code, limit, dataset.paths["cvat"], dataset.images_dir, out, cwd=str(env),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout, stderr = child.communicate(timeout=300)
        return child.returncode, stdout, stderr

    code_first, stdout, stderr = command(1 << 30)
    assert code_first == 0, stderr
    bundle = out / "trevok_model.pt"
    before = bundle.read_bytes()
    status, stdout, stderr = command(200_000)
    assert status == 1 and "No model produced" not in stdout
    assert stderr.splitlines()[-1] == "error: the model bundle was not written: OSError: [Errno 27] File too large"
    assert bundle.read_bytes() == before and not list(out.glob(".*.partial"))
    s = summary_of(out)
    assert s["bundle"] is None and s["bundle_error"] == "OSError: [Errno 27] File too large"


def test_an_empty_checkpoint_is_its_heads_failure(env, dataset, monkeypatch):
    from trevok_infer.bundle import load_bundle

    def empty(head, images, log_fn, classes):
        path = fake_trainers.write_checkpoint(head)
        open(path, "wb").close()
        return path

    def empty_then_fail(head, images, log_fn, classes):
        empty(head, images, log_fn, classes)
        raise RuntimeError("bbox exploded")

    monkeypatch.setattr(cfg, "YOLO_AMP", False)
    fake_trainers.install(monkeypatch, tag=empty, bbox=empty_then_fail)
    out = env / "run"
    path, lines = train(dataset, out)
    s = summary_of(out)
    tag = fake_trainers.checkpoint_path("tag")
    assert s["failures"] == {"bbox": "bbox exploded", "tag": f"tag trainer finished, but its checkpoint {tag} is empty"}
    assert s["salvaged"] == {} and list(s["results"]) == ["polygon", "keypoint", "polyline"]
    assert list(load_bundle(path)["tasks"]) == ["polygon", "keypoint", "polyline"]


def test_foreign_metadata_of_a_base_bundle_is_recorded_as_text(env, dataset, monkeypatch, run_folder):
    from trevok_infer.bundle import write_bundle

    root, results = run_folder
    base = write_bundle(root, {"tag": results["tag"]}, log_fn=lambda line: None, bundle_name="foreign.pt",
                        train_meta={"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": torch.tensor(0.3)},
                                    "blob": b"\x00\x01", "ratio": float("inf"), "heads": ("tag",)})
    moved = str(env / "foreign.pt")
    os.replace(base, moved)
    fake_trainers.install(monkeypatch)
    out = env / "run"
    path, lines = train(dataset, out, base_bundle=moved, base_allow_unsigned=True)
    assert path == str(out / "trevok_model.pt")
    meta = summary_of(out)["base_bundle"]
    assert meta["trained_with"] == {"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": "tensor(0.3000)"},
                                    "blob": "b'\\x00\\x01'", "ratio": "inf", "heads": ["tag"]}
    note = ("the base bundle's training metadata holds values JSON cannot write (train_meta.split.val_ratio, "
            "train_meta.blob, train_meta.ratio); they are recorded as their text")
    assert meta["trained_with_note"] == note and "  NOTE: " + note in lines
    assert meta["split"]["clean_val"] is False and list(meta)[-1] == "split"


def test_a_second_training_into_a_running_ones_folder_is_refused(env, dataset, monkeypatch):
    code = _CHILD_TRAINERS + """
from trevok_engine import master_train as mt
fake_trainers.install(_Patch(), bbox=held)
mt.run(dataset=sys.argv[1], images=sys.argv[2], save_dir=sys.argv[3], log_fn=lambda line: None)
"""
    out = env / "run"
    first = _child(code, dataset.paths["cvat"], dataset.images_dir, out, cwd=str(env), stdout=subprocess.PIPE)
    try:
        assert first.stdout.readline() == "training\n"
        fake_trainers.install(monkeypatch)
        with pytest.raises(RuntimeError) as refused:
            train(dataset, out)
        assert str(refused.value) == (f"run folder {out} is in use by another training (process {first.pid}); "
                                      "wait for it to end or train into another output folder")
        assert fake_trainers.CALLS == []
    finally:
        first.send_signal(signal.SIGKILL)  # a crash: the lock goes with the process
        first.wait(timeout=60)
        first.stdout.close()
    path, _ = train(dataset, out)
    assert path == str(out / "trevok_model.pt") and not (out / ".trevok_train.lock").exists()
