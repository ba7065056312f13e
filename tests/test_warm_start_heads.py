"""Warm start of real heads: HRNet segmentation, the tag classifier and the YOLO heads."""

import logging
import os
import re

import pytest
import torch

from support.heads import Marker, save_tag_checkpoint, save_yolo_best
from trevok_engine import config as cfg
from trevok_engine import warm_start as ws
from trevok_infer._heads import (
    _BBOX_REL,
    _KEYPOINT_SEG_REL,
    _POLYGON_SEG_REL,
    _POLYGON_YOLO_REL,
    _TAG_NAMES_REL,
    _TAG_REL,
    load_checkpoint,
)

BACKBONE = "hrnet_w18_small"
UNTRUSTED = ("the base bundle was not verified with your key - its YOLO model is only loaded with "
             "base_verify_key or base_allow_unsigned")
UNUSABLE = "its checkpoint could not be used ("
YOLO_ALT = ("the base bundle's polygon model is HRNet seg (trained on a GPU) but this run trains polygon as "
            "YOLO-seg - set POLYGON_USE_SEG=true (needs a CUDA GPU) to warm-start it")
SEG_ALT = ("the base bundle's polygon model is YOLO-seg (trained on CPU, or with POLYGON_USE_SEG=false) but "
           "this run trains polygon as HRNet seg - set POLYGON_USE_SEG=false to warm-start it")


def write_marker_checkpoint(path, marker):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save({"ema": Marker(marker), "model": Marker(marker), "config": {}, "state_dict": {}}, path)
    return path


@pytest.fixture
def activate(monkeypatch):
    def set_base(folder, strict=False, trusted=False):
        monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", str(folder))
        monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", strict)
        monkeypatch.setattr(cfg, "_BASE_BUNDLE_TRUSTED", trusted)
        return str(folder)

    set_base("")
    return set_base


def fresh_start(rec, lines, head, reason):
    assert rec == {"init": "scratch", "reason": reason}
    assert lines == [f"  Warm start   : NO - {head} trains from scratch: {reason}"]


# ---------------------------------------------------------------------------------------
# HRNet heads and the tag classifier


def seg(head, classes, save_dir, lines):
    return ws.init_seg(head, backbone=BACKBONE, classes=classes, pretrained=False, save_dir=str(save_dir),
                       log_fn=lines.append)


@pytest.mark.parametrize(
    "classes, rows, lines_2_to_4",
    [
        (["stem", "tip"], [0, 1], ["    classes    : kept 2 - matched by name"]),
        (["tip", "leaf"], [1, None], [
            "    classes    : kept 1, added ['leaf'] (fresh class weights), dropped ['stem'] - matched by name"]),
    ],
    ids=["same classes", "renamed and dropped"],
)
def test_init_seg_warm_starts_by_class_name(run_folder, activate, tmp_path, classes, rows, lines_2_to_4):
    root = activate(run_folder[0])
    lines = []
    model = seg("keypoint", classes, tmp_path, lines)
    base = load_checkpoint(os.path.join(root, _KEYPOINT_SEG_REL))["state_dict"]
    n = len(model.state_dict())
    assert lines == [
        f"  Warm start   : keypoint <- base bundle trevok_keypoint/best_seg.pt ({BACKBONE})",
        *lines_2_to_4,
        f"    tensors    : {n - 2} transferred, 2 class-remapped, 0 reset",
    ]
    rec = ws.read_record(str(tmp_path))
    assert rec["init"] == "base_bundle" and rec["source"] == "trevok_keypoint/best_seg.pt"
    assert rec["architecture"] == BACKBONE and rec["class_weights_carried"] is True
    assert rec["base_checkpoint"] == {"epoch": 0, "mIoU": 0.0}
    sd = model.state_dict()
    assert all(torch.equal(sd[k], base[k]) for k in sd if not k.startswith("classifier."))
    for j, i in enumerate(rows):
        same = torch.equal(sd["classifier.weight"][j], base["classifier.weight"][i if i is not None else 0])
        assert same is (i is not None)
    assert next(model.parameters()).device.type == "cpu"


def test_init_seg_without_a_base_bundle_builds_the_fresh_network(activate, tmp_path):
    lines = []
    model = seg("polyline", ["row", "edge"], tmp_path / "pl", lines)
    assert model.classifier.out_channels == 2 and lines == [] and not os.path.exists(tmp_path / "pl")


def seg_case(kind, root, run_root):
    """Lay out a base bundle for one fresh-start case; returns (head, reason or reason prefix)."""
    if kind == "missing":
        os.makedirs(root)
        return "keypoint", "the base bundle has no keypoint model"
    if kind == "yolo polygon":
        os.makedirs(os.path.dirname(os.path.join(root, _POLYGON_YOLO_REL)))
        open(os.path.join(root, _POLYGON_YOLO_REL), "wb").close()
        return "polygon", SEG_ALT
    path = os.path.join(root, _KEYPOINT_SEG_REL)
    os.makedirs(os.path.dirname(path))
    if kind == "other backbone":
        torch.save({"config": {"classes": ["stem"], "backbone": "resnet18"}, "state_dict": {}}, path)
        return "keypoint", f"the base bundle's keypoint model is resnet18 but this run is configured for {BACKBONE}"
    if kind == "no backbone":
        torch.save({"config": {"classes": ["stem"]}, "state_dict": {}}, path)
        return "keypoint", f"the base bundle's keypoint model is None but this run is configured for {BACKBONE}"
    if kind == "garbage":
        with open(path, "wb") as f:
            f.write(b"not a checkpoint")
        return "keypoint", UNUSABLE
    if kind == "pickled code":
        write_marker_checkpoint(path, os.path.join(root, "MARKER"))
        return "keypoint", UNUSABLE + "RuntimeError: "
    if kind == "other architecture":
        ckpt = load_checkpoint(os.path.join(run_root, _KEYPOINT_SEG_REL))
        del ckpt["state_dict"]["fuse.1.bias"]
        torch.save(ckpt, path)
        return "keypoint", "its architecture differs from this run's (1 of "
    raise AssertionError(kind)


SEG_CASES = ["missing", "yolo polygon", "other backbone", "no backbone", "garbage", "pickled code",
             "other architecture"]


@pytest.mark.parametrize("strict", [False, True], ids=["lenient", "strict"])
@pytest.mark.parametrize("kind", SEG_CASES)
def test_init_seg_fresh_starts(run_folder, activate, tmp_path, kind, strict):
    root = str(tmp_path / "base")
    head, reason = seg_case(kind, root, run_folder[0])
    activate(root, strict=strict)
    save_dir, lines = tmp_path / "head", []
    if strict and kind != "missing":
        with pytest.raises(RuntimeError, match=f"^{head}: can't warm-start from the base bundle \u2014 "):
            seg(head, ["stem", "tip"], save_dir, lines)
        assert lines == [] and ws.read_record(str(save_dir)) is None
    else:
        model = seg(head, ["stem", "tip"], save_dir, lines)
        assert model.classifier.out_channels == 2
        rec = ws.read_record(str(save_dir))
        assert rec["init"] == "scratch" and rec["reason"].startswith(reason)
        fresh_start(rec, lines, head, rec["reason"])
    assert not os.path.exists(os.path.join(root, "MARKER"))  # weights-only: the pickled code never ran


def test_init_tag_warm_starts_by_tag_name(run_folder, activate, tmp_path):
    root = activate(run_folder[0])
    lines = []
    model = ws.init_tag(tag_names=["night", "rain"], pretrained=False, save_dir=str(tmp_path), log_fn=lines.append)
    base = load_checkpoint(os.path.join(root, _TAG_REL))["model_state_dict"]
    rec = ws.read_record(str(tmp_path))
    assert rec["architecture"] == "efficientnet_b0" and rec["source"] == "trevok_tag/best.pt"
    assert rec["classes"] == {"kept": ["night"], "added": ["rain"], "removed": ["sunny", "cloudy"]}
    assert rec["base_checkpoint"] == {"epoch": 0, "f1": 0.0}
    assert rec["tensors"]["class_remapped"] == 2 and rec["class_weights_carried"] is True
    assert lines[0] == "  Warm start   : tag <- base bundle trevok_tag/best.pt (efficientnet_b0)"
    assert torch.equal(model.head[4].weight[0], base["head.4.weight"][2])
    assert torch.equal(model.head[1].weight, base["head.1.weight"])


@pytest.mark.parametrize("names_file", [True, False])
def test_init_tag_bare_state_takes_names_from_the_bundle(activate, tmp_path, names_file):
    root = tmp_path / "base"
    save_tag_checkpoint(str(root / "trevok_tag"), ["sunny", "night"], 64, seed=5, bare=True)
    if not names_file:
        os.remove(root / _TAG_NAMES_REL)
    activate(root)
    lines = []
    model = ws.init_tag(tag_names=["night"], pretrained=False, save_dir=str(tmp_path / "tag"), log_fn=lines.append)
    assert model.head[4].out_features == 1
    rec = ws.read_record(str(tmp_path / "tag"))
    if names_file:
        assert rec["init"] == "base_bundle" and rec["base_checkpoint"] == {"epoch": None, "f1": None}
        assert rec["classes"] == {"kept": ["night"], "added": [], "removed": ["sunny"]}
    else:
        assert rec["reason"].startswith(UNUSABLE + "FileNotFoundError: ")


# ---------------------------------------------------------------------------------------
# YOLO heads


def _resave(path, **changes):
    ckpt = torch.load(path, map_location="cpu", weights_only=False)
    ckpt.update(changes)
    torch.save(ckpt, path)


@pytest.fixture(scope="module")
def yolo_base(tmp_path_factory):
    """A base bundle with both YOLO heads: box classes stored as {1: person, 0: car} and a base
    run that trained single-class; the polygon model only under "model" (empty "ema")."""
    root = str(tmp_path_factory.mktemp("yolo_base"))
    box = save_yolo_best(os.path.join(root, _BBOX_REL), "yolov8n.yaml", {1: "person", 0: "car"}, 64, "detect")
    ckpt = torch.load(box, map_location="cpu", weights_only=False)
    _resave(box, train_args={**ckpt["train_args"], "single_cls": True, "batch": 3})
    poly = save_yolo_best(os.path.join(root, _POLYGON_YOLO_REL), "yolov8n-seg.yaml", {0: "field", 1: "car"}, 64,
                          "segment")
    ckpt = torch.load(poly, map_location="cpu", weights_only=False)
    _resave(poly, model=ckpt["ema"], ema=None, train_args={})
    open(os.path.join(root, _POLYGON_SEG_REL), "wb").close()  # both flavours: the YOLO one is used
    return root


def yolo(head, labels, default_model, save_dir, lines, knob="YOLO_BBOX_MODEL_SIZE"):
    return ws.init_yolo(head, label_names=labels, default_model=default_model, knob=knob, save_dir=str(save_dir),
                        log_fn=lines.append)


def test_init_yolo_without_a_base_bundle_returns_the_configured_model(activate, tmp_path):
    default = "yolov8n.pt"
    assert yolo("bbox", ["car"], default, tmp_path / "bb", []) is default
    assert not os.path.exists(tmp_path / "bb")
    with pytest.raises(KeyError):
        yolo("tag", ["car"], default, tmp_path / "bb", [])


def test_init_yolo_warm_starts_the_box_head(yolo_base, activate, tmp_path):
    from ultralytics import YOLO

    activate(yolo_base, strict=True, trusted=True)
    lines = []
    path = yolo("bbox", ["person", "bus"], "yolov8n.pt", tmp_path, lines)
    assert path == os.path.join(yolo_base, "_warm_start", "bbox_init.pt")
    rec = ws.read_record(str(tmp_path))
    assert rec["source"] == "trevok_bb/train/weights/best.pt" and rec["architecture"] == "yolov8n"
    assert rec["classes"] == {"kept": ["person"], "added": ["bus"], "removed": ["car"]}  # base order: by class id
    assert rec["tensors"]["class_remapped"] == 6 and rec["tensors"]["class_reset"] == 0
    assert "base_checkpoint" not in rec
    assert lines[:2] == [
        "  Warm start   : bbox <- base bundle trevok_bb/train/weights/best.pt (yolov8n)",
        "    classes    : kept 1, added ['bus'] (fresh class weights), dropped ['car'] - matched by name",
    ]

    ckpt = torch.load(path, map_location="cpu", weights_only=False)
    base = torch.load(os.path.join(yolo_base, _BBOX_REL), map_location="cpu", weights_only=False)
    assert list(ckpt) == ["date", "version", "epoch", "best_fitness", "model", "ema", "updates", "optimizer",
                          "train_args"]
    assert ckpt["epoch"] == -1 and ckpt["ema"] is None and ckpt["optimizer"] is None
    assert ckpt["version"] == base["version"]
    assert ckpt["train_args"] == {k: v for k, v in base["train_args"].items() if k != "single_cls"}
    model = ckpt["model"]
    assert model.names == {0: "person", 1: "bus"}
    assert all(p.dtype == torch.float16 and not p.requires_grad for p in model.parameters())
    new_bias, old_bias = model.model[-1].cv3[2][2].bias, base["ema"].model[-1].cv3[2][2].bias
    assert torch.equal(new_bias[0], old_bias[1])  # person: id 1 in the base, 0 now
    assert torch.equal(model.model[0].conv.weight, base["ema"].model[0].conv.weight)

    # What Ultralytics makes of it: pretrained weights for this run, no single-class training.
    start = YOLO(path)
    assert start.model.names == {0: "person", 1: "bus"} and start.overrides["single_cls"] is False


ARCH_ROWS = [
    ("yolov8s.pt", "the base bundle's bbox model is yolov8n but this run is configured for yolov8s.pt "
                   "(YOLO_BBOX_MODEL_SIZE) - set YOLO_BBOX_MODEL_SIZE=yolov8n.pt to warm-start it"),
    ("yolo11n.pt", re.compile(r"the base bundle's bbox model is a different architecture \(\d+\.\dM params\) but "
                              r"this run is configured for yolo11n\.pt \(YOLO_BBOX_MODEL_SIZE\)$")),
    (os.path.join("models", "yolov8n.yaml"), "yolov8n"),
    ("custom.pt", re.compile(r"DetectionModel, \d+\.\dM params$")),  # no stock name: the base's own
]


@pytest.mark.parametrize("default_model, expected", ARCH_ROWS)
def test_init_yolo_checks_the_configured_stock_architecture(yolo_base, activate, tmp_path, default_model,
                                                            expected):
    activate(yolo_base, trusted=True)
    lines = []
    got = yolo("bbox", ["car", "person"], default_model, tmp_path, lines)
    rec = ws.read_record(str(tmp_path))
    if rec["init"] == "scratch":
        assert got is default_model
        assert expected.match(rec["reason"]) if isinstance(expected, re.Pattern) else rec["reason"] == expected
        fresh_start(rec, lines, "bbox", rec["reason"])
    else:
        assert got.endswith("bbox_init.pt")
        arch = rec["architecture"]
        assert expected.match(arch) if isinstance(expected, re.Pattern) else arch == expected


@pytest.mark.parametrize(
    "name, stock",
    [
        ("yolov8n", True),
        (os.path.join("weights", "yolov8n-seg.yml"), True),
        ("YOLOv8N.PT", False),  # a stock name, but the library knows no description of that spelling
        ("yolov8s.onnx", False),
        ("yolov8q.pt", False),
        ("custom.pt", False),
        ("", False),
        (None, False),
    ],
)
def test_only_stock_names_give_an_architecture_to_check(name, stock):
    from ultralytics.nn.tasks import DetectionModel

    assert (ws._yolo_skeleton(name, DetectionModel, 2) is not None) is stock


def test_init_yolo_polygon_head(yolo_base, activate, tmp_path):
    activate(yolo_base, trusted=True)
    lines = []
    path = yolo("polygon", ["car", "field"], "yolov8n-seg.pt", tmp_path, lines, knob="YOLO_POLYGON_MODEL_SIZE")
    assert path == os.path.join(yolo_base, "_warm_start", "polygon_init.pt")
    rec = ws.read_record(str(tmp_path))
    assert rec["source"] == "trevok_polygon/train/weights/best.pt" and rec["architecture"] == "yolov8n-seg"
    assert rec["classes"] == {"kept": ["car", "field"], "added": [], "removed": []}
    assert rec["class_weights_carried"] is True
    ckpt = torch.load(path, map_location="cpu", weights_only=False)
    assert ckpt["train_args"] == {} and ckpt["model"].names == {0: "car", 1: "field"}


@pytest.mark.parametrize("strict", [False, True], ids=["lenient", "strict"])
@pytest.mark.parametrize("kind", ["hrnet polygon only", "no box head", "untrusted"])
def test_init_yolo_fresh_starts(yolo_base, activate, tmp_path, kind, strict):
    head, root = "bbox", str(tmp_path / "base")
    if kind == "hrnet polygon only":
        head, reason = "polygon", YOLO_ALT
        os.makedirs(os.path.dirname(os.path.join(root, _POLYGON_SEG_REL)))
        open(os.path.join(root, _POLYGON_SEG_REL), "wb").close()
    elif kind == "no box head":
        reason = "the base bundle has no bbox model"
        os.makedirs(root)
    else:
        reason, root = UNTRUSTED, yolo_base
    activate(root, strict=strict)
    lines = []
    if strict and kind != "no box head":
        with pytest.raises(RuntimeError) as err:
            yolo(head, ["car"], "yolov8n.pt", tmp_path / "head", lines)
        assert str(err.value) == f"{head}: can't warm-start from the base bundle \u2014 {reason} (BASE_BUNDLE_STRICT is on)"
        assert lines == [] and ws.read_record(str(tmp_path / "head")) is None
    else:
        assert yolo(head, ["car"], "yolov8n.pt", tmp_path / "head", lines) == "yolov8n.pt"
        fresh_start(ws.read_record(str(tmp_path / "head")), lines, head, reason)


@pytest.mark.parametrize("trusted", [False, True], ids=["unverified", "verified"])
def test_an_unverified_base_never_reaches_the_unpickler(activate, tmp_path, trusted):
    root = tmp_path / "base"
    marker = tmp_path / "MARKER"
    write_marker_checkpoint(str(root / _BBOX_REL), str(marker))
    activate(root, trusted=trusted)
    lines = []
    assert yolo("bbox", ["car"], "yolov8n.pt", tmp_path / "head", lines) == "yolov8n.pt"
    reason = ws.read_record(str(tmp_path / "head"))["reason"]
    if trusted:  # the control: this file does run its code when it is unpickled
        assert marker.exists() and reason.startswith(UNUSABLE)
    else:
        assert not marker.exists() and reason == UNTRUSTED


@pytest.mark.parametrize("value", ["true", 1, "1"])
def test_only_a_true_trust_flag_opens_the_yolo_weights(value, activate, tmp_path, monkeypatch):
    root = tmp_path / "base"
    marker = tmp_path / "MARKER"
    write_marker_checkpoint(str(root / _BBOX_REL), str(marker))
    activate(root)
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_TRUSTED", value)
    yolo("bbox", ["car"], "yolov8n.pt", tmp_path / "head", [])
    assert not marker.exists()


@pytest.mark.parametrize(
    "names, expected",
    [({2: "c", 0: "a", 1: "b"}, ["a", "b", "c"]), (["x", "y"], ["x", "y"]), (("x",), ["x"]), (None, []), ({}, [])],
)
def test_yolo_class_names(names, expected):
    assert ws._yolo_class_names(names) == expected


def test_quiet_ultralytics_restores_the_level_after_an_error():
    from ultralytics.utils import LOGGER

    before = LOGGER.level
    with pytest.raises(ValueError):
        with ws._quiet_ultralytics():
            assert LOGGER.level == logging.WARNING
            raise ValueError("boom")
    assert LOGGER.level == before


def test_yolo_checkpoint_reader_falls_back_to_torch(yolo_base, monkeypatch):
    import ultralytics.nn.tasks

    monkeypatch.delattr(ultralytics.nn.tasks, "torch_safe_load")  # the import fails
    ckpt = ws._load_yolo_ckpt(os.path.join(yolo_base, _BBOX_REL))
    assert ckpt["ema"].names == {1: "person", 0: "car"}
