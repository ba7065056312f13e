import os
import sys
import time
import types
from types import SimpleNamespace

import pytest
import torch

from support.engine_knobs import knobs, load_synthetic
from trevok_engine import _yolo_head
from trevok_engine.trevok_bb import train_bbox
from trevok_engine.trevok_polygon import train_polygon

COMMON = ["data", "epochs", "imgsz", "batch", "workers", "cache", "lr0", "patience", "amp", "device",
          "project", "name", "exist_ok", "augment", "val", "save", "save_period", "verbose", "seed"]
BOX_ARGS = COMMON + ["overlap_mask", "optimizer"]
POLYGON_ARGS = COMMON + ["overlap_mask", "mask_ratio", "optimizer", "mosaic", "retina_masks"]

TINY = dict(DEVICE="cpu", INPUT_SIZE=64, YOLO_EPOCHS=1, YOLO_BATCH_SIZE=2, NUM_WORKERS=0,
            YOLO_BBOX_MODEL_SIZE="yolov8n.yaml", YOLO_POLYGON_MODEL_SIZE="yolov8n-seg.yaml")


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    return load_synthetic(tmp_path_factory.mktemp("yolodata"), n_images=6, size=64, seed=0)


# ---------------------------------------------------------------------------------------------
# Real one-epoch trainings of both heads into one run folder

@pytest.fixture(scope="module")
def yolo_run(dataset, tmp_path_factory):
    from ultralytics.engine.model import Model

    images, img_dir = dataset
    save_dir = str(tmp_path_factory.mktemp("yolorun"))
    calls, runs = [], {}
    real_train = Model.train

    def recording_train(self, **kwargs):
        calls.append(kwargs)
        return real_train(self, **kwargs)

    threads = torch.get_num_threads()
    wanted = 3 if threads != 3 else 2
    torch.set_num_threads(wanted)
    try:
        with pytest.MonkeyPatch.context() as mp, knobs(save_dir=save_dir, images=img_dir, **TINY) as cfg:
            mp.setattr(Model, "train", recording_train)
            for head, module, head_dir in (("bbox", train_bbox, cfg.BBOX_SAVE_DIR),
                                           ("polygon", train_polygon, cfg.POLYGON_SAVE_DIR)):
                lines = []
                path = module.train(images=images, log_fn=lines.append)
                runs[head] = SimpleNamespace(path=path, lines=lines, kwargs=calls[-1], head_dir=head_dir,
                                             threads_after=torch.get_num_threads())
    finally:
        torch.set_num_threads(threads)
    return save_dir, runs, wanted


@pytest.mark.parametrize("head, arg_names, model, label", [
    ("bbox", BOX_ARGS, "yolov8n.yaml", "Bbox"),
    ("polygon", POLYGON_ARGS, "yolov8n-seg.yaml", "Polygon"),
])
def test_real_training(yolo_run, head, arg_names, model, label):
    save_dir, runs, threads = yolo_run
    run = runs[head]
    # The YOLO library sets its own thread count for CPU training; the run keeps its own.
    assert run.threads_after == threads
    assert run.path == os.path.join(run.head_dir, "train", "weights", "best.pt")
    assert os.path.isfile(run.path) and os.path.isfile(os.path.join(run.head_dir, "train", "results.csv"))

    assert list(run.kwargs) == arg_names
    assert run.kwargs["project"] == run.head_dir and os.path.isabs(run.kwargs["project"])
    assert run.kwargs["optimizer"] == "AdamW" and run.kwargs["lr0"] == 0.01
    assert run.kwargs["overlap_mask"] is (head == "polygon")
    assert run.kwargs["seed"] == 42 and run.kwargs["imgsz"] == 64 and run.kwargs["amp"] is True
    if head == "polygon":
        assert (run.kwargs["mask_ratio"], run.kwargs["mosaic"], run.kwargs["retina_masks"]) == (2, 1, True)

    assert run.lines[:3] == ["\n" + "─" * 50, f"  {head.upper()} MODEL — {model}", "─" * 50]
    assert run.lines[3].startswith("  Classes (")
    assert run.lines[4] == f"\n  Preparing YOLO {head} dataset..."
    assert run.lines[5].startswith("    YOLO dataset written -> ") and run.lines[9].startswith("    dataset.yaml : ")
    assert run.lines[10] == f"\n  Loading {model}..."
    # The event after the final validation (one past the last epoch) is capped and dropped.
    assert [line for line in run.lines if line.startswith("TREVOK_")] == [
        f"TREVOK_EPOCH head={head} epoch=1 total=1"]
    assert run.lines[-2].startswith(f"\n  {label} training complete | Time: 0:0")
    assert run.lines[-1] == f"  Best model → {run.path}"


def test_trained_heads_predict(yolo_run, dataset):
    from trevok_infer import TrevokModel

    model = TrevokModel(yolo_run[0], device="cpu")
    assert model.tasks() == ["bbox", "polygon"]
    results = model.predict(os.path.join(dataset[1], dataset[0][0]["name"]), yolo_conf=0.0)
    assert len(results) == 1
    assert {d["type"] for d in results[0]} <= {"bbox", "polygon"}


@pytest.fixture(scope="module")
def warm_run(yolo_run, dataset, tmp_path_factory):
    """Both heads trained again for one epoch, each warm-started from its yolo_run checkpoint."""
    from trevok_engine import warm_start

    images, img_dir = dataset
    save_dir = str(tmp_path_factory.mktemp("yolowarm"))
    paths = {}
    with knobs(save_dir=save_dir, images=img_dir, _BASE_BUNDLE_DIR=yolo_run[0], _BASE_BUNDLE_TRUSTED=True,
               **TINY) as cfg:
        for head, module, head_dir in (("bbox", train_bbox, cfg.BBOX_SAVE_DIR),
                                       ("polygon", train_polygon, cfg.POLYGON_SAVE_DIR)):
            paths[head] = module.train(images=images, log_fn=lambda line: None)
            assert warm_start.read_record(head_dir)["init"] == "base_bundle"
    return paths


def test_trained_checkpoints_open_restricted(yolo_run, warm_run, dataset):
    """Every checkpoint the YOLO trainers write, a warm-started one too, opens in the restricted
    mode that unvouched bundles use, and predicts exactly as the full load does."""
    import cv2

    from trevok_infer._heads import load_yolo

    image = cv2.imread(os.path.join(dataset[1], dataset[0][0]["name"]))
    for path in (yolo_run[1]["bbox"].path, yolo_run[1]["polygon"].path, warm_run["bbox"], warm_run["polygon"]):
        full, restricted = (load_yolo(path, restricted=r).predict(image, conf=0.0, verbose=False, device="cpu")[0]
                            for r in (False, True))
        assert torch.equal(full.boxes.data, restricted.boxes.data), path
        if full.masks is not None:
            assert torch.equal(full.masks.data, restricted.masks.data), path


# ---------------------------------------------------------------------------------------------
# The epoch callback

def events(calls, **knob_values):
    """Lines emitted for a series of trainer objects (or (object, progress on) pairs)."""
    lines = []
    cb = _yolo_head.epoch_callback("bbox", lines.append)
    with knobs(**knob_values) as cfg:
        for call in calls:
            trainer, on = call if isinstance(call, tuple) else (call, True)
            cfg.PROGRESS_EVENTS = on
            assert cb(trainer) is None
    return [line.removeprefix("TREVOK_EPOCH head=bbox ") for line in lines]


def t(epoch=0, **extra):
    return SimpleNamespace(epoch=epoch, **extra)


@pytest.mark.parametrize("calls, want", [
    ([t(0, epochs=3), t(1, epochs=3), t(2, epochs=3)], ["epoch=1 total=3", "epoch=2 total=3", "epoch=3 total=3"]),
    ([t(0, epochs=3), t(0, epochs=3), t(1, epochs=3), t(0, epochs=3)],
     ["epoch=1 total=3", "epoch=2 total=3", "epoch=1 total=3"]),
    ([t(2, epochs=3), t(3, epochs=3), t(7, epochs=3)], ["epoch=3 total=3"]),  # capped at the total, once
    ([t(5), t(5, epochs=None), t(6, epochs=0), t(7, epochs=False)], ["epoch=6 total=0", "epoch=7 total=0",
                                                                      "epoch=8 total=0"]),
    ([SimpleNamespace(epochs=4)], ["epoch=1 total=4"]),  # no epoch attribute counts as 0
    ([t("x", epochs=3), t(None, epochs=3), t(0, epochs="many"), t(1, epochs=3)], ["epoch=2 total=3"]),
    ([(t(0, epochs=2), False), t(0, epochs=2), t(1, epochs=2)], ["epoch=2 total=2"]),  # memory kept while off
    ([t(0, epochs=5), t(1, epochs=5)], ["epoch=1 total=5", "epoch=2 total=5"]),  # a stop leaves the gap open
])
def test_epoch_events(calls, want):
    assert events(calls) == want


def test_a_trainer_without_numbers_loses_its_line_with_a_warning(capsys):
    assert events([t("x", epochs=3), t(0, epochs="many")]) == []
    assert capsys.readouterr().err.splitlines() == [
        "warning: progress event EPOCH lost (ValueError: invalid literal for int() with base 10: 'x')",
        "warning: progress event EPOCH lost (ValueError: invalid literal for int() with base 10: 'many')",
    ]


def test_each_callback_has_its_own_memory():
    lines = []
    first, second = (_yolo_head.epoch_callback("polygon", lines.append) for _ in range(2))
    first(t(0, epochs=1))
    second(t(0, epochs=1))
    assert lines == ["TREVOK_EPOCH head=polygon epoch=1 total=1"] * 2


# ---------------------------------------------------------------------------------------------
# Around the YOLO library: a stand-in that records and writes what it is told to

class FakeYOLO:
    write_best = True
    instances = []

    def __init__(self, model):
        self.model, self.callbacks, self.kwargs = model, [], None
        FakeYOLO.instances.append(self)

    def add_callback(self, event, fn):
        self.callbacks.append((event, fn))

    def train(self, **kwargs):
        self.kwargs = kwargs
        for event, fn in self.callbacks:
            fn(SimpleNamespace(epoch=0, epochs=kwargs["epochs"]))
        if self.write_best:
            weights = os.path.join(kwargs["project"], kwargs["name"], "weights")
            os.makedirs(weights, exist_ok=True)
            with open(os.path.join(weights, "best.pt"), "wb") as f:
                f.write(b"weights")


@pytest.fixture
def fake_yolo(monkeypatch, dataset, tmp_path):
    monkeypatch.setitem(sys.modules, "ultralytics", types.SimpleNamespace(YOLO=FakeYOLO))
    monkeypatch.setattr(FakeYOLO, "instances", [])
    monkeypatch.setattr(FakeYOLO, "write_best", True)
    images, img_dir = dataset
    with knobs(save_dir=str(tmp_path), images=img_dir, **TINY) as cfg:
        yield images, cfg


def old_best(head_dir, age=3600):
    path = os.path.join(head_dir, "train", "weights", "best.pt")
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(b"earlier run")
    os.utime(path, (time.time() - age, time.time() - age))
    return path


@pytest.mark.parametrize("module, head, knob", [(train_bbox, "bbox", "BBOX_SAVE_DIR"),
                                                (train_polygon, "polygon", "POLYGON_SAVE_DIR")])
def test_stale_best_refused(fake_yolo, module, head, knob):
    images, cfg = fake_yolo
    FakeYOLO.write_best = False
    stale = old_best(getattr(cfg, knob))
    with pytest.raises(RuntimeError, match=f"^{head} training wrote no best.pt in this run: ") as err:
        module.train(images=images, log_fn=lambda line: None)
    assert repr(stale) in str(err.value)
    os.remove(stale)
    with pytest.raises(RuntimeError, match=f"^{head} training wrote no best.pt: .* does not exist"):
        module.train(images=images, log_fn=lambda line: None)


def test_rewritten_best_accepted_and_knobs_read_per_call(fake_yolo):
    images, cfg = fake_yolo
    old_best(cfg.BBOX_SAVE_DIR)
    lines = []
    assert train_bbox.train(images=images, log_fn=lines.append) == os.path.join(
        cfg.BBOX_SAVE_DIR, "train", "weights", "best.pt")
    cfg.YOLO_AMP = False
    cfg.YOLO_LR = 0.003
    train_bbox.train(images=images, log_fn=lines.append)
    first, second = FakeYOLO.instances
    assert (first.kwargs["amp"], second.kwargs["amp"]) == (True, False)
    assert second.kwargs["lr0"] == 0.003 and first.model == "yolov8n.yaml"
    assert [e for e, _ in first.callbacks] == ["on_fit_epoch_end"]
    assert lines.count("TREVOK_EPOCH head=bbox epoch=1 total=1") == 2


def test_too_few_images_are_refused_before_the_library(fake_yolo):
    images, cfg = fake_yolo
    one = [next(im for im in images if im["bboxes"])]
    with pytest.raises(RuntimeError, match=r"^Not enough images with target bboxes classes \(1\)\. Need >= 2\.$"):
        train_bbox.train(images=one, log_fn=lambda line: None)
    assert FakeYOLO.instances == []


def test_export_lines_reach_the_run_log(fake_yolo, capsys):
    images, cfg = fake_yolo
    ghost = dict(next(im for im in images if im["bboxes"]), name="ghost.jpg")
    lines = []
    train_bbox.train(images=[*images, ghost], log_fn=lines.append)
    assert "  ! skipped 1 images whose source file is missing" in lines
    assert any(line.startswith("    YOLO dataset written -> ") for line in lines)
    assert "skipped" not in capsys.readouterr().out


def test_relative_head_folder_made_absolute(fake_yolo, monkeypatch, tmp_path):
    images, cfg = fake_yolo
    monkeypatch.chdir(tmp_path)
    cfg.POLYGON_SAVE_DIR = "relative_polygon"
    path = train_polygon.train(images=images, log_fn=lambda line: None)
    assert path == os.path.join(str(tmp_path), "relative_polygon", "train", "weights", "best.pt")
    assert FakeYOLO.instances[0].kwargs["project"] == os.path.join(str(tmp_path), "relative_polygon")


def test_missing_library(monkeypatch, dataset, tmp_path):
    monkeypatch.setitem(sys.modules, "ultralytics", None)
    lines = []
    with knobs(save_dir=str(tmp_path / "run"), images=dataset[1], **TINY):
        with pytest.raises(ImportError, match=r"^ultralytics not installed\. Run: pip install ultralytics") as err:
            train_bbox.train(images=dataset[0], log_fn=lines.append)
    assert isinstance(err.value.__context__, ImportError)
    assert lines == ["\n" + "─" * 50, "  BBOX MODEL — yolov8n.yaml", "─" * 50]
    assert not os.path.exists(tmp_path / "run")
