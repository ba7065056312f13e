"""The segmentation training loop, its numeric core, its files and the three HRNet trainers.

The loop's own behaviour runs with a tiny convolution patched in for HRNet and small
in-memory datasets; one real HRNet epoch per trainer (CPU, 64 px, no pretrained
weights, no loader workers) shows the whole road from `load_dataset` to a run folder
that `TrevokModel` opens and predicts with.
"""

import csv
import json
import math
import os
import re
import sys

import pytest
import torch
from torch.utils.data import Dataset

from support.engine_knobs import restored_knobs
from trevok_engine import config as cfg
from trevok_engine import seg_heads
from trevok_engine import training_utils as tu
from trevok_infer._heads import load_checkpoint


# ---------------------------------------------------------------------------
# Loss, IoU, schedule


@pytest.mark.parametrize(
    "total, warmup, steps",
    [
        (1000, 500, {0: 1 / 30, 29: 1.0, 30: 1.0, 500: 0.5 * (1 + math.cos(math.pi * 470 / 970)), 1000: 0.0, 1970: 1.0}),
        (20000, 500, {0: 0.002, 499: 1.0}),
        (16666, 500, {0: 1 / 499}),
        (16667, 500, {0: 1 / 500}),
        (33, 500, {0: 1.0, 1: 1.0, 33: 0.0}),
        (2, 500, {0: 1.0, 1: 1.0, 2: 0.0}),
        (1, 500, {0: 1.0, 1: 1.0, 2: 0.0}),
        (0, 500, {0: 1.0, 1: 1.0, 2: 0.0}),
        (-5, 500, {0: 1.0, 2: 0.0}),
        (1000, 0, {0: 1.0}),
    ],
)
def test_warmup_cosine_factor(total, warmup, steps):
    f = tu.make_warmup_cosine(total, warmup)
    for step, want in steps.items():
        assert f(step) == pytest.approx(want, abs=1e-12), step
    if total == 1000 and warmup == 500:
        assert f(500) == pytest.approx(0.524, abs=1e-3)


def test_iou_stats_threshold_is_strict():
    probs = torch.tensor([0.6, 0.5, 0.2]).view(1, 1, 1, 3)
    targets = torch.tensor([1.0, 1.0, 0.0]).view(1, 1, 1, 3)
    inter, union = tu.iou_stats(probs, targets, 0.5)
    assert inter.tolist() == [1.0] and union.tolist() == [2.0]
    empty = torch.zeros(2, 1, 2, 2)
    assert tu.iou_stats(empty, empty, 0.5)[1].tolist() == [0.0]
    assert tu.compute_iou(empty, empty, 0.5).tolist() == [1.0]


def test_bce_dice_loss_values_and_precision():
    logits = torch.zeros(1, 1, 1, 2, requires_grad=True)
    targets = torch.tensor([1.0, 0.0]).view(1, 1, 1, 2)
    total, bce, dice = tu.bce_dice_loss(logits, targets, 1.0, 1.0)
    assert bce.item() == pytest.approx(math.log(2), abs=1e-6)
    assert dice.item() == pytest.approx(0.4999998, abs=1e-7)
    assert total.item() == pytest.approx(1.193147, abs=1e-6)
    assert total.requires_grad and not bce.requires_grad and not dice.requires_grad
    half = tu.bce_dice_loss(torch.zeros(1, 2, 2, 2, dtype=torch.half), torch.zeros(1, 2, 2, 2), 0.5, 2.0)
    assert all(t.dtype == torch.float32 and t.dim() == 0 for t in half)


def test_csv_and_file_formats():
    assert tu._csv_header(["car", "a,b"])[-4:] == ["val_iou_car", "val_iou_a,b", "lr", "elapsed_s"]
    assert len(tu._csv_header(["a", "b", "c"])) == 11
    row = tu._csv_row(3, 0.41234, 0.0511, 0.36123, 0.44071, 0.702, [0.702, float("nan")], 0.0001, 125.34)
    assert row == [3, "0.4123", "0.0511", "0.3612", "0.4407", "0.7020", "0.7020", "nan", "1.00e-04", "125.3"]
    assert tu._csv_row(1, 0, 0, 0, 0, 0, [], 0.0, 0)[-2] == "0.00e+00"
    assert tu._snapshot_name("seg_ep", 7) == "seg_ep0007.pt" and tu._snapshot_name("seg_ep", 12345) == "seg_ep12345.pt"
    assert tu._duration(3723.9) == "1:02:03" and tu._duration(93784) == "1 day, 2:03:04"


# ---------------------------------------------------------------------------
# The loop with a tiny network


class TinyNet(torch.nn.Module):
    """Stands in for HRNetSegModel: one 1x1 convolution; counts training batches."""

    built = []

    def __init__(self, backbone, num_classes, pretrained):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, num_classes, 1)
        self.train_batches = []
        TinyNet.built.append((backbone, num_classes, pretrained, self))

    def forward(self, x):
        if self.training:
            self.train_batches.append(x.shape[0])
        return self.conv(x)


class TinyData(Dataset):
    def __init__(self, images, augment, classes, fail_on=None):
        self.images = list(images)
        self.augment = augment
        self.C = len(classes)
        self.fail_on = fail_on
        self.calls = 0

    def __len__(self):
        return len(self.images)

    def __getitem__(self, i):
        self.calls += 1
        if self.fail_on is not None and self.calls > self.fail_on:
            raise OSError("disk went away")
        g = torch.Generator().manual_seed(i)
        x = torch.randn(3, 8, 8, generator=g)
        m = (torch.rand(self.C, 8, 8, generator=g) > 0.5).float()
        return x, m


def _records(n, label="a", extra=()):
    return [{"name": f"img_{i:02d}.png", "keypoints": [{"label": label}, *extra]} for i in range(n)]


def _run(tmp_path, images, classes=("a", "b"), made=None, fail_on=None, **kw):
    lines = []
    made = [] if made is None else made

    def make_dataset(imgs, augment):
        ds = TinyData(imgs, augment, classes, fail_on if augment else None)
        made.append(ds)
        return ds

    settings = dict(
        ann_key="keypoints", classes=list(classes), make_dataset=make_dataset, save_dir=str(tmp_path / "head"),
        log_fn=lines.append, title="TINY MODEL", name="Tiny-seg", device_pref="cpu", backbone="tiny",
        pretrained=False, input_size=8, epochs=2, batch_size=4, lr=1e-3, weight_decay=1e-4, warmup_iters=5,
        bce_w=1.0, dice_w=1.0, save_every=0, val_thresh=0.5, num_workers=0, ckpt_config_extra={"disk_radius": 6},
        best_name="best_seg.pt", sidecar_name="kp_classes.json", csv_name="train_log.csv", periodic_prefix="kp_ep",
    )
    settings.update(kw)
    path = tu.train_seg_model(images, **settings)
    return path, lines


@pytest.fixture
def tiny(monkeypatch):
    TinyNet.built = []
    monkeypatch.setattr(tu, "HRNetSegModel", TinyNet)
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", "")
    return TinyNet


@pytest.mark.parametrize("n_train, batches", [(7, [4, 3]), (8, [4, 4]), (9, [4, 4])])
def test_drop_last_only_from_two_full_batches(tiny, tmp_path, monkeypatch, n_train, batches):
    monkeypatch.setattr(tu, "stable_split", lambda items, name_of, r, s: (items[:n_train], items[n_train:]))
    path, lines = _run(tmp_path, _records(n_train + 1), epochs=1)
    assert tiny.built[0][3].train_batches == batches
    assert "  Train images : %d" % n_train in lines and "  Val images   : 1" in lines


def test_two_eligible_images_and_the_console_lines(tiny, tmp_path, monkeypatch):
    freed = []
    monkeypatch.setattr(tu, "_free_gpu", lambda: freed.append(True))
    images = _records(2) + [{"name": "other.png", "keypoints": [{"label": "zzz"}]}, {"name": "none.png"}]
    images[1]["keypoints"].insert(0, {"label": "zzz"})
    made = []
    path, lines = _run(tmp_path, images, made=made, head_key=None)
    assert [len(d) for d in made] == [1, 1] and [d.augment for d in made] == [True, False]
    assert tiny.built[0][:3] == ("tiny", 2, False) and tiny.built[0][3].train_batches == [1, 1]
    assert lines[:12] == [
        "\n" + "-" * 50, "  TINY MODEL", "-" * 50, "  Classes      : ['a', 'b']", "  Input size   : 8",
        "  Batch        : 4", "  Epochs       : 2", "  LR / WD      : 0.001 / 0.0001",
        "  Save dir     : " + str(tmp_path / "head"), "  Train images : 1", "  Val images   : 1", "  Device       : cpu",
    ]
    assert lines[12].startswith("  Params       : 0.0M")
    assert lines[13].startswith("  Epoch   1/2 | train ") and " | per-class a=" in lines[13]
    assert lines[14].startswith("    + best mIoU ") and lines[14].endswith(" -> " + path)
    assert not any(line.startswith("TREVOK_") for line in lines)
    assert lines[-4].startswith("\n  Tiny-seg training complete | Time: 0:00:0")
    assert lines[-2:] == ["  Best ckpt    : " + path, "  Classes JSON : " + str(tmp_path / "head" / "kp_classes.json")]
    assert freed == [True]  # the loop's last act hands the GPU cache back


@pytest.mark.parametrize("n", [0, 1])
def test_too_few_images(tiny, tmp_path, n):
    with pytest.raises(RuntimeError, match=r"^Not enough images with target keypoints classes \(%d\)\. Need >= 2\.$" % n):
        _run(tmp_path, _records(n) + _records(3, label="zzz"))
    assert os.listdir(tmp_path / "head") == []


def test_zero_iterations(tiny, tmp_path):
    def empty_dataset(imgs, augment):
        return TinyData([], augment, ["a"])

    with pytest.raises(RuntimeError, match=r"^Training would run ZERO iterations: 0 train image\(s\) with batch_size=4\. "):
        _run(tmp_path, _records(3), make_dataset=empty_dataset)
    assert not tiny.built


@pytest.mark.parametrize("epochs", [0, -3])
def test_epochs_below_one_refused_before_anything_is_written(tiny, tmp_path, epochs):
    with pytest.raises(ValueError, match=f"^Tiny-seg: epochs must be at least 1, got {epochs}$"):
        _run(tmp_path, _records(4), epochs=epochs)
    assert not (tmp_path / "head").exists()


def test_best_only_on_improvement_snapshots_events_and_files(tiny, tmp_path, monkeypatch):
    scripted = iter([[0.5, float("nan")], [0.25, 0.75], [0.4, 0.8], [0.1, 0.1]])
    monkeypatch.setattr(tu, "_per_class_iou", lambda inter, union: next(scripted))
    stale = tmp_path / "head" / "kp_ep0008.pt"
    stale.parent.mkdir()
    stale.write_bytes(b"from an earlier run")
    path, lines = _run(tmp_path, _records(6), classes=("a", "é,x"), epochs=4, save_every=2, head_key="keypoint",
                       ckpt_config_extra={"input_size": 99, "disk_radius": 6})
    head = tmp_path / "head"
    bests = [line for line in lines if line.startswith("    + best")]
    assert bests == ["    + best mIoU 0.5000 -> " + path, "    + best mIoU 0.6000 -> " + path]  # epoch 2 ties
    events = [line for line in lines if line.startswith("TREVOK_")]
    assert events == [f"TREVOK_EPOCH head=keypoint epoch={e} total=4" for e in (1, 2, 3, 4)]
    assert lines.index(events[0]) == lines.index(bests[0]) - 1
    assert "per-class a=0.500 é,x=nan" in lines[lines.index(events[0]) - 1]

    ckpt = load_checkpoint(path)
    assert list(ckpt) == ["state_dict", "config", "best_miou", "epoch"]
    assert ckpt["epoch"] == 3 and ckpt["best_miou"] == pytest.approx(0.6)
    assert ckpt["config"] == {"backbone": "tiny", "num_classes": 2, "classes": ["a", "é,x"], "input_size": 99,
                              "disk_radius": 6}
    assert list(ckpt["config"]) == ["backbone", "num_classes", "classes", "input_size", "disk_radius"]
    snaps = sorted(p for p in os.listdir(head) if p.startswith("kp_ep"))
    assert snaps == ["kp_ep0002.pt", "kp_ep0004.pt", "kp_ep0008.pt"]  # later epochs of older runs stay
    snap = load_checkpoint(str(head / "kp_ep0004.pt"))
    assert list(snap) == ["state_dict", "epoch", "mIoU"] and snap["epoch"] == 4 and snap["mIoU"] == pytest.approx(0.1)
    assert not [p for p in os.listdir(head) if p.endswith(".partial")]

    raw = (head / "train_log.csv").read_bytes()
    assert raw.count(b"\r\n") == 5 and b'"val_iou_\xc3\xa9,x"' in raw
    rows = list(csv.reader(raw.decode("utf-8").splitlines()))
    assert rows[0] == ["epoch", "train_loss", "train_bce", "train_dice", "val_loss", "val_mIoU", "val_iou_a",
                       "val_iou_é,x", "lr", "elapsed_s"]
    assert [r[0] for r in rows[1:]] == ["1", "2", "3", "4"] and rows[1][5:8] == ["0.5000", "0.5000", "nan"]
    assert all(re.fullmatch(r"\d+\.\d{4}", r[1]) and re.fullmatch(r"\d\.\d\de[+-]\d\d", r[8]) for r in rows[1:])
    assert rows[4][8] == "0.00e+00"  # the schedule ends at 0
    sidecar = (head / "kp_classes.json").read_bytes()
    assert sidecar == b'[\n  "a",\n  "\\u00e9,x"\n]'


def test_error_after_the_log_opened_keeps_what_was_written(tiny, tmp_path):
    # 6 images: 5 train samples are read in epoch 1, then the reads fail in epoch 2.
    with pytest.raises(OSError, match="disk went away"):
        _run(tmp_path, _records(6), epochs=3, fail_on=5, sidecar_name=None)
    head = tmp_path / "head"
    rows = list(csv.reader((head / "train_log.csv").read_text(encoding="utf-8").splitlines()))
    assert len(rows) == 2 and rows[1][0] == "1"
    assert load_checkpoint(str(head / "best_seg.pt"))["epoch"] == 1
    assert sorted(os.listdir(head)) == ["best_seg.pt", "train_log.csv"]


def test_no_best_checkpoint_in_this_run_raises(tiny, tmp_path, monkeypatch):
    head = tmp_path / "head"
    head.mkdir()
    (head / "best_seg.pt").write_bytes(b"stale best of an earlier run")
    monkeypatch.setattr(tu, "_mean_iou", lambda ious: float("nan"))
    with pytest.raises(RuntimeError, match="no epoch wrote a best checkpoint"):
        _run(tmp_path, _records(4), epochs=1)
    assert (head / "best_seg.pt").read_bytes() == b"stale best of an earlier run"


def test_interrupted_best_save_keeps_the_previous_best(tiny, tmp_path, monkeypatch):
    scripted = iter([[0.2, 0.2], [0.6, 0.6]])
    monkeypatch.setattr(tu, "_per_class_iou", lambda inter, union: next(scripted))
    real_save = torch.save
    saves = []

    def failing_save(obj, f):
        saves.append(f.name)
        if len(saves) == 2:
            f.write(b"half a checkpoint")
            raise OSError(28, "No space left on device")
        real_save(obj, f)

    monkeypatch.setattr(torch, "save", failing_save)
    with pytest.raises(OSError, match="No space left"):
        _run(tmp_path, _records(4), epochs=2)
    head = tmp_path / "head"
    assert [os.path.dirname(p) for p in saves] == [str(head)] * 2 and saves[0] != saves[1]
    assert all(os.path.basename(p).startswith(".best_seg.pt.") and p.endswith(".partial") for p in saves)
    assert load_checkpoint(str(head / "best_seg.pt"))["epoch"] == 1
    assert not list(head.glob(".*.partial"))


def test_warm_start_only_with_a_base_bundle(tiny, tmp_path, monkeypatch):
    calls = []

    class FakeWarmStart:
        @staticmethod
        def init_seg(head, *, backbone, classes, pretrained, save_dir, log_fn):
            calls.append((head, backbone, classes, pretrained, save_dir))
            log_fn("  warm-started")
            return TinyNet(backbone, len(classes), False)

    monkeypatch.setitem(sys.modules, "trevok_engine.warm_start", FakeWarmStart)
    import trevok_engine

    monkeypatch.setattr(trevok_engine, "warm_start", FakeWarmStart, raising=False)
    _run(tmp_path, _records(3), head_key="polygon", epochs=1)
    assert calls == [] and tiny.built[0][2] is False  # no base bundle: the fresh build, warm start untouched

    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", str(tmp_path / "base"))
    path, lines = _run(tmp_path, _records(3), head_key="polygon", epochs=1, pretrained=True)
    assert calls == [("polygon", "tiny", ["a", "b"], True, str(tmp_path / "head"))]
    assert lines.index("  warm-started") == lines.index("  Device       : cpu") + 1


# ---------------------------------------------------------------------------
# The trainers


TRAINERS = {
    "keypoint": ("trevok_engine.trevok_keypoint.train_keypoint_seg", "KeypointSegDataset", "KP_SEG_",
                 "KEYPOINT_SAVE_DIR", {"disk_radius": 6}),
    "polygon": ("trevok_engine.trevok_polygon_seg.train_polygon_seg", "PolygonSegDataset", "POLYGON_SEG_",
                "POLYGON_SAVE_DIR", {}),
    "polyline": ("trevok_engine.trevok_polyline.train_polyline_seg", "PolylineSegDataset", "POLY_SEG_",
                 "POLYLINE_SAVE_DIR", {"mask_thickness": 5}),
}

_KEYWORDS = ["ann_key", "classes", "make_dataset", "save_dir", "log_fn", "title", "name", "device_pref", "backbone",
             "pretrained", "input_size", "epochs", "batch_size", "lr", "weight_decay", "warmup_iters", "bce_w", "dice_w",
             "save_every", "val_thresh", "num_workers", "ckpt_config_extra", "best_name", "sidecar_name", "csv_name",
             "periodic_prefix", "seed", "val_ratio", "head_key"]


def _trainer(head):
    import importlib

    return importlib.import_module(TRAINERS[head][0])


@pytest.mark.parametrize("head", list(TRAINERS))
def test_trainer_hands_the_loop_its_settings(head, monkeypatch, tmp_path):
    module, ds_name, prefix, save_knob, extra = TRAINERS[head]
    seen = {}

    def fake_loop(images, **kw):
        seen.update(kw, images=images)
        return "best"

    monkeypatch.setattr(seg_heads, "train_seg_model", fake_loop)
    monkeypatch.setattr(cfg, prefix + "INPUT_SIZE", "48")
    monkeypatch.setattr(cfg, prefix + "EPOCHS", 3.9)
    monkeypatch.setattr(cfg, prefix + "LR", "1e-3")
    monkeypatch.setattr(cfg, "IMG_DIR", str(tmp_path))
    classes = ("b", "a", "b")
    images = [{"name": "x.png"}]
    log = lambda line: None  # noqa: E731
    assert _trainer(head).train(images=images, log_fn=log, classes=classes) == "best"
    assert list(seen)[:-1] == _KEYWORDS and seen["images"] is images
    assert seen["classes"] == ["b", "a", "b"] and seen["log_fn"] is log
    assert seen["input_size"] == 48 and seen["epochs"] == 3 and seen["lr"] == 0.001
    assert seen["ckpt_config_extra"] == extra and seen["head_key"] == head
    assert seen["save_dir"] == getattr(cfg, save_knob) and seen["num_workers"] is cfg.NUM_WORKERS
    assert (seen["seed"], seen["val_ratio"]) == (42, 0.2)
    monkeypatch.setattr(cfg, "IMG_DIR", "elsewhere")  # read at every factory call
    ds = seen["make_dataset"]([], True)
    assert type(ds).__name__ == ds_name and ds.img_dir == "elsewhere" and ds.input_size == 48 and ds.augment
    assert ds.class_names == ["b", "a", "b"]


@pytest.mark.parametrize("head", list(TRAINERS))
def test_trainer_without_classes(head, monkeypatch):
    prefix = TRAINERS[head][2]
    monkeypatch.setattr(cfg, prefix + "CLASSES", ())
    monkeypatch.setattr(cfg, prefix + "INPUT_SIZE", "not a number")  # never read
    with pytest.raises(RuntimeError, match=rf"^No {head} classes — pass classes=\.\.\. or set cfg\.{prefix}CLASSES\.$"):
        _trainer(head).train(images=[], log_fn=None, classes=[])


@pytest.mark.parametrize("knob, value, message", [
    ("KP_SEG_DISK_RADIUS", -1, "KP_SEG_DISK_RADIUS must be at least 0, got -1"),
    ("POLY_SEG_MASK_THICKNESS", 0, "POLY_SEG_MASK_THICKNESS must be at least 1, got 0"),
])
def test_trainer_refuses_bad_drawing_sizes(knob, value, message, monkeypatch, tmp_path):
    head = "keypoint" if knob.startswith("KP") else "polyline"
    monkeypatch.setattr(cfg, knob, value)
    monkeypatch.setattr(cfg, TRAINERS[head][3], str(tmp_path / "head"))
    with pytest.raises(ValueError, match=f"^{message}$"):
        _trainer(head).train(images=[], log_fn=None, classes=["a"])
    assert not (tmp_path / "head").exists()


# ---------------------------------------------------------------------------
# Real HRNet heads, one epoch each


@pytest.fixture(scope="module")
def trained_run(tmp_path_factory):
    from support.synthetic_dataset import write_synthetic_dataset
    from trevok_engine.trevok_data.loaders import load_dataset
    from trevok_engine.trevok_data.split_annotations import get_labels_for_type

    root = str(tmp_path_factory.mktemp("segrun"))
    data = write_synthetic_dataset(root, n_images=6, image_size=(64, 48), seed=5)
    images, _ = load_dataset(data.paths["cvat"], img_dir=data.images_dir, log_fn=lambda line: None)
    mp = pytest.MonkeyPatch()
    with restored_knobs():
        cfg.apply_overrides(images=data.images_dir, save_dir=os.path.join(root, "run"))
        for prefix in ("KP_SEG_", "POLYGON_SEG_", "POLY_SEG_"):
            for suffix, value in (("BACKBONE", "hrnet_w18_small"), ("PRETRAINED", False), ("INPUT_SIZE", 64),
                                  ("EPOCHS", 1), ("BATCH_SIZE", 2)):
                mp.setattr(cfg, prefix + suffix, value)
        mp.setattr(cfg, "NUM_WORKERS", 0)
        mp.setattr(cfg, "DEVICE", "cpu")
        mp.setattr(cfg, "_BASE_BUNDLE_DIR", "")
        results, logs = {}, {}
        for head in TRAINERS:
            lines = []
            kind = "polygon" if head == "polygon" else head
            results[head] = _trainer(head).train(images=images, log_fn=lines.append,
                                                 classes=get_labels_for_type(images, kind))
            logs[head] = lines
        # A second run warm-starts its keypoint head from the first run's folder (the
        # layout of an unpacked bundle).
        cfg.apply_overrides(save_dir=os.path.join(root, "run2"))
        mp.setattr(cfg, "_BASE_BUNDLE_DIR", os.path.join(root, "run"))
        lines = []
        results["warm"] = _trainer("keypoint").train(images=images, log_fn=lines.append,
                                                     classes=get_labels_for_type(images, "keypoint"))
        logs["warm"] = lines
        try:
            yield os.path.join(root, "run"), results, logs, data
        finally:
            mp.undo()


def test_hrnet_heads_train_and_predict(trained_run):
    run, results, logs, data = trained_run
    files = {
        "keypoint": ("trevok_keypoint", "best_seg.pt", "kp_classes.json", "train_log_kp_seg.csv", {"disk_radius": 6}),
        "polygon": ("trevok_polygon", "best_polygon_seg.pt", "polygon_classes.json", "train_log_polygon_seg.csv", {}),
        "polyline": ("trevok_polyline", "best_seg.pt", "polyline_classes.json", "train_log_seg.csv",
                     {"mask_thickness": 5}),
    }
    for head, (folder, best, sidecar, log_name, extra) in files.items():
        assert results[head] == os.path.join(run, folder, best)
        ckpt = load_checkpoint(results[head])
        assert ckpt["epoch"] == 1 and ckpt["config"]["input_size"] == 64
        assert {k: ckpt["config"][k] for k in extra} == extra
        assert json.loads(open(os.path.join(run, folder, sidecar), encoding="utf-8").read()) == ckpt["config"]["classes"]
        rows = open(os.path.join(run, folder, log_name), encoding="utf-8").read().splitlines()
        assert len(rows) == 2
        assert f"TREVOK_EPOCH head={head} epoch=1 total=1" in logs[head]

    from trevok_engine.warm_start import read_record

    record = read_record(os.path.dirname(results["warm"]))
    assert record["init"] == "base_bundle" and record["source"] == "trevok_keypoint/best_seg.pt"
    assert any(line.startswith("  Warm start") for line in logs["warm"])

    from trevok_infer import TrevokModel

    model = TrevokModel(run, device="cpu")
    assert sorted(model.models) == ["keypoint_seg", "polygon_seg", "polyline_seg"]
    for key, head in (("keypoint_seg", "keypoint"), ("polygon_seg", "polygon"), ("polyline_seg", "polyline")):
        net, classes, size = model.models[key]
        trained = load_checkpoint(results[head])["state_dict"]
        assert classes == load_checkpoint(results[head])["config"]["classes"] and size == 64
        assert all(torch.equal(v, trained[k]) for k, v in net.state_dict().items())
    image = os.path.join(data.images_dir, "img_000.png")
    dets = model.predict(image, kp_thresh=0.0, poly_thresh=0.0, polyline_thresh=0.0).detections
    assert isinstance(dets, list)
    assert {d["type"] for d in dets} <= {"polygon", "keypoint", "polyline"}
