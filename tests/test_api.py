"""The training facade: shortcut fan-out, its NOTE lines, the hand-off to the pipeline and the
model it adopts; the package surface."""

import os
import subprocess
import sys

import pytest

import trevok_engine
from trevok_engine import api
from trevok_engine.api import Trevok, _build_overrides

NONE = dict(epochs=None, batch=None, imgsz=None, amp=None, device=None, fmt=None, tasks=None)

EPOCHS = dict.fromkeys(api._EPOCH_KEYS, 10)
OFF = {"TRAIN_BBOX": False, "TRAIN_POLYGON": False, "TRAIN_KEYPOINT": False, "TRAIN_POLYLINE": False,
       "TRAIN_TAG": False}


def note(label, val, key, explicit):
    return (f"NOTE: {label}={val} does not override {key} — you set it explicitly to {explicit}; "
            "the explicit value wins.\n")


BATCH_NOTE = ("NOTE: batch=8 is applied to the YOLO + tag heads only; the HRNet seg heads keep their "
              "default (batch 4) to avoid OOM. Override per-head with --set POLYGON_SEG_BATCH_SIZE=N.\n")


@pytest.mark.parametrize(
    "shortcuts, overrides, want, stderr",
    [
        ({}, {}, {}, ""),
        ({"epochs": 10}, {"POLYGON_SEG_EPOCHS": 30}, {**EPOCHS, "POLYGON_SEG_EPOCHS": 30},
         note("epochs", 10, "POLYGON_SEG_EPOCHS", 30)),
        ({"epochs": 10}, {"polygon_seg_epochs": 30},
         {"polygon_seg_epochs": 30, **{k: 10 for k in api._EPOCH_KEYS if k != "POLYGON_SEG_EPOCHS"}},
         note("epochs", 10, "POLYGON_SEG_EPOCHS", 30)),
        ({"epochs": 10}, {"YOLO_EPOCHS": None}, EPOCHS, ""),
        ({"batch": 8}, {}, {"YOLO_BATCH_SIZE": 8, "TAG_BATCH_SIZE": 8}, BATCH_NOTE),
        ({"batch": 4}, {}, {"YOLO_BATCH_SIZE": 4, "TAG_BATCH_SIZE": 4}, ""),
        ({"batch": 8}, {"POLYGON_SEG_BATCH_SIZE": 16, "TAG_BATCH_SIZE": 2},
         {"POLYGON_SEG_BATCH_SIZE": 16, "TAG_BATCH_SIZE": 2, "YOLO_BATCH_SIZE": 8},
         note("batch", 8, "TAG_BATCH_SIZE", 2) + BATCH_NOTE),
        ({"imgsz": 640, "epochs": 3}, {"POLYGON_SEG_INPUT_SIZE": 1024, "TAG_EPOCHS": 1},
         {"POLYGON_SEG_INPUT_SIZE": 1024, "TAG_EPOCHS": 1, **{k: 3 for k in api._EPOCH_KEYS[:4]},
          "INPUT_SIZE": 640, "POLY_SEG_INPUT_SIZE": 640, "KP_SEG_INPUT_SIZE": 640},
         note("epochs", 3, "TAG_EPOCHS", 1) + note("imgsz", 640, "POLYGON_SEG_INPUT_SIZE", 1024)),
        ({"amp": False, "device": "cpu", "fmt": "coco"}, {"YOLO_AMP": True},
         {"YOLO_AMP": True, "DEVICE": "cpu", "DATASET_FORMAT": "coco"}, ""),
        ({"tasks": ["bbox", "tag", "other"]}, {}, {**OFF, "TRAIN_BBOX": True, "TRAIN_TAG": True},
         "NOTE: tasks ['other'] name no head and are ignored (heads: bbox, polygon, keypoint, polyline, tag).\n"),
        ({"tasks": ["bbox"]}, {"TRAIN_POLYGON": True},
         {"TRAIN_POLYGON": True, **{k: v for k, v in OFF.items() if k != "TRAIN_POLYGON"}, "TRAIN_BBOX": True}, ""),
    ],
)
def test_build_overrides(capsys, shortcuts, overrides, want, stderr):
    ov = _build_overrides(**{**NONE, **shortcuts}, overrides=overrides)
    assert ov == want
    assert capsys.readouterr().err == stderr


@pytest.mark.parametrize("tasks", [[], ["BBOX"], ["boxes", ""]])
def test_tasks_naming_no_head_are_refused(tasks):
    with pytest.raises(ValueError, match=r"name no head to train: pass one or more of bbox, polygon, keypoint, "
                                         r"polyline, tag \(--tasks bbox,tag\)$"):
        _build_overrides(**{**NONE, "tasks": tasks}, overrides={})


def test_order_of_shortcut_keys(capsys):
    ov = _build_overrides(epochs=1, batch=2, imgsz=32, amp=True, device="cpu", fmt="yolo", tasks=["tag"],
                          overrides={"x": None})
    assert list(ov) == ["x", *api._EPOCH_KEYS, *api._BATCH_KEYS, *api._IMGSZ_KEYS, "YOLO_AMP", "DEVICE",
                        "DATASET_FORMAT", *OFF]


def test_train_hands_everything_to_run_and_adopts_its_bundle(monkeypatch, capsys):
    from trevok_engine import master_train

    got = {}

    def fake_run(**kw):
        got.update(kw)
        return "/runs/x/trevok_model.pt"

    monkeypatch.setattr(master_train, "run", fake_run)
    t = Trevok("old.pt", device="cpu", poly_epsilon=0.001)
    t._m = object()
    path = t.train("a.xml", "imgs", output="out", epochs=2, format="cvat", tasks=["tag"], log=print,
                   sign_key=b"k" * 32, model_id="lot7", base_bundle="b.pt", base_allow_unsigned=True, tag_lr=0.5)
    assert path == "/runs/x/trevok_model.pt" and t.model_source == path and t._m is None
    assert got["dataset"] == "a.xml" and got["images"] == "imgs" and got["save_dir"] == "out"
    assert got["log_fn"] is print and got["sign_key"] == b"k" * 32 and got["model_id"] == "lot7"
    assert got["base_bundle"] == "b.pt" and got["base_allow_unsigned"] is True
    assert got["base_verify_key"] is None and got["base_require_signature"] is False
    assert got["tag_lr"] == 0.5 and got["TAG_EPOCHS"] == 2 and got["TRAIN_TAG"] is True and got["TRAIN_BBOX"] is False
    monkeypatch.setattr(master_train, "run", lambda **kw: None)
    assert t.train("a.xml", "imgs") is None and t.model_source is None
    with pytest.raises(TypeError):
        t.train("a.xml", "imgs", save_dir="x")


def test_no_model_and_lazy_build(monkeypatch):
    with pytest.raises(RuntimeError, match=r"^No model loaded — pass a model path to Trevok\(\.\.\.\) or call \.train\(\.\.\.\) first\.$"):
        Trevok().predict("x.jpg")
    with pytest.raises(RuntimeError, match="No model loaded"):
        Trevok("").tasks
    built = []

    class FakeModel:
        def __init__(self, source, device=None, **kw):
            built.append((source, device, kw))

        def tasks(self):
            return ["tag"]

        def predict(self, source, **overrides):
            return (source, overrides)

    monkeypatch.setattr(api, "TrevokModel", FakeModel)
    t = Trevok.load("m.pt", device="cpu", tag_thresh=0.3)
    assert built == []
    assert t.tasks == ["tag"] and t.predict("a.jpg", yolo_conf=0.1) == ("a.jpg", {"yolo_conf": 0.1})
    assert built == [("m.pt", "cpu", {"tag_thresh": 0.3})]


def test_package_surface():
    import trevok_infer

    assert trevok_engine.__all__ == ["Trevok", "Results"] and trevok_engine.__version__ == trevok_infer.__version__
    assert trevok_engine.Trevok is Trevok and trevok_engine.Results is api.Results

    assert trevok_engine.Results is trevok_infer.Results
    # Importing the package loads neither the configuration nor the pipeline.
    code = ("import sys, trevok_engine; "
            "print(' '.join(m for m in sys.modules if m.startswith('trevok_engine.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    loaded = set(out.split())
    assert "trevok_engine.api" in loaded and not loaded & {"trevok_engine.config", "trevok_engine.master_train"}


def test_shortcut_lists_keep_their_documented_entries_and_order():
    assert api._EPOCH_KEYS == ["YOLO_EPOCHS", "POLY_SEG_EPOCHS", "KP_SEG_EPOCHS", "POLYGON_SEG_EPOCHS", "TAG_EPOCHS"]
    assert api._BATCH_KEYS == ["YOLO_BATCH_SIZE", "TAG_BATCH_SIZE"]
    assert api._SEG_BATCH_KEYS == ["POLY_SEG_BATCH_SIZE", "KP_SEG_BATCH_SIZE", "POLYGON_SEG_BATCH_SIZE"]
    assert api._IMGSZ_KEYS == ["INPUT_SIZE", "POLYGON_SEG_INPUT_SIZE", "POLY_SEG_INPUT_SIZE", "KP_SEG_INPUT_SIZE"]


def test_a_new_head_row_joins_the_shortcut_lists():
    import dataclasses

    from trevok_engine._shortcut_knobs import shortcut_lists
    from trevok_infer._heads import HEADS, ROUTE_HRNET, head_row

    # A second HRNet keypoint head with knobs of its own, as a row of the table.
    row = dataclasses.replace(head_row("keypoint", ROUTE_HRNET), name="keypoint2", prefix="KP2_SEG_")
    epochs, batch, seg_batch, imgsz = shortcut_lists((*HEADS, row))
    assert epochs == [*api._EPOCH_KEYS, "KP2_SEG_EPOCHS"]
    assert batch == api._BATCH_KEYS
    assert seg_batch == [*api._SEG_BATCH_KEYS, "KP2_SEG_BATCH_SIZE"]
    assert imgsz == [*api._IMGSZ_KEYS, "KP2_SEG_INPUT_SIZE"]


def test_the_pipeline_names_the_shortcut_without_loading_the_facade(tmp_path):
    # The pipeline alone, under a bare package: it reads the shortcut lists where the facade does.
    code = r"""
import importlib.util, sys, types
pkg = types.ModuleType("trevok_engine")
pkg.__path__ = list(importlib.util.find_spec("trevok_engine").submodule_search_locations)
sys.modules["trevok_engine"] = pkg
from trevok_engine import config as cfg, master_train
cfg.KP_SEG_INPUT_SIZE = 0
try:
    master_train._check_counts()
except ValueError as exc:
    print(exc)
print("trevok_engine.api" in sys.modules)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=tmp_path,
                         env={**os.environ, "POLYGON_USE_SEG": "yes"}).stdout.splitlines()
    assert out == ["KP_SEG_INPUT_SIZE=0 leaves the keypoint head nothing to train: pass --imgsz N (imgsz=N in Python) "
                   "with N of at least 1", "False"]
