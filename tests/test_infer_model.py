import glob
import gc
import os
import shutil
import tempfile

import pytest
import torch

from support.heads import BOX_CLASSES, KEYPOINT_CLASSES, TAG_NAMES, save_tag_checkpoint
from trevok_infer._heads import HEAD_NAMES, HEADS, ROUTE_YOLO
from trevok_infer.model import (
    _BBOX_REL,
    _IMAGE_EXTS,
    _KEYPOINT_SEG_REL,
    _POLYGON_SEG_REL,
    _POLYGON_YOLO_REL,
    _POLYLINE_SEG_REL,
    _PREDICT_OVERRIDES,
    _TAG_NAMES_REL,
    _TAG_REL,
    TrevokModel,
    _resolve_device,
)

ALL_CLASSES = ["car", "person", "field", "stem", "tip", "row"] + TAG_NAMES


def loaded_keys(yolo_heads=()):
    """`tasks()` of a folder with every head: each head's first row, its YOLO row for `yolo_heads`."""
    rows = [next(h for h in HEADS if h.name == name and (name not in yolo_heads or h.route == ROUTE_YOLO))
            for name in HEAD_NAMES]
    return sorted(h.model_key for h in rows)


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The system temporary folder, made private so leftovers can be counted."""
    folder = tmp_path / "systmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def _leftovers(folder):
    return glob.glob(os.path.join(str(folder), "trevok_model_*"))


def _copy_heads(src_root, dst_root, rels):
    for rel in rels:
        os.makedirs(os.path.dirname(os.path.join(dst_root, rel)), exist_ok=True)
        shutil.copy(os.path.join(src_root, rel), os.path.join(dst_root, rel))
    return str(dst_root)


def test_constants():
    assert _BBOX_REL == os.path.join("trevok_bb", "train", "weights", "best.pt")
    assert _POLYGON_YOLO_REL == os.path.join("trevok_polygon", "train", "weights", "best.pt")
    assert _POLYGON_SEG_REL == os.path.join("trevok_polygon", "best_polygon_seg.pt")
    assert _KEYPOINT_SEG_REL == os.path.join("trevok_keypoint", "best_seg.pt")
    assert _POLYLINE_SEG_REL == os.path.join("trevok_polyline", "best_seg.pt")
    assert _TAG_REL == os.path.join("trevok_tag", "best.pt")
    assert _TAG_NAMES_REL == os.path.join("trevok_tag", "tag_names.json")
    assert _IMAGE_EXTS == {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp"}
    assert list(_PREDICT_OVERRIDES) == [
        "poly_thresh", "poly_epsilon", "poly_min_area", "kp_thresh", "polyline_thresh",
        "polyline_gap_bridge", "tag_thresh", "yolo_conf", "yolo_iou",
    ]


def test_folder_with_every_head(run_folder):
    root, _ = run_folder
    model = TrevokModel(root, "cpu", poly_epsilon=0.01)
    # Both polygon routes lie in the folder: the HRNet one wins and the YOLO file stays closed.
    assert model.tasks() == loaded_keys()
    assert model.class_names() == ALL_CLASSES
    assert list(model.color_map) == ALL_CLASSES
    assert model.root == root and not hasattr(model, "_tmp_cleanup")
    assert model.device == torch.device("cpu")
    assert (model.poly_epsilon, model.poly_thresh, model.tag_input_size) == (0.01, 0.5, 640)
    net, classes, size = model.models["keypoint_seg"]
    assert classes == KEYPOINT_CLASSES and size == 64 and not net.training
    tag_net, names, tag_size, thresholds = model.models["tag"]
    assert names == TAG_NAMES and tag_size == 64 and thresholds is None and not tag_net.training
    assert model._yolo_names("bbox") == [BOX_CLASSES[0], BOX_CLASSES[1]]


def test_yolo_polygon_route(run_folder, photos, tmp_path):
    root, _ = run_folder
    only = _copy_heads(root, tmp_path, [_BBOX_REL, _POLYGON_YOLO_REL, _KEYPOINT_SEG_REL, _POLYLINE_SEG_REL, _TAG_REL, _TAG_NAMES_REL])
    model = TrevokModel(only, device="")
    assert model.tasks() == loaded_keys(yolo_heads=("polygon",))
    assert model.device == torch.device("cuda" if torch.cuda.is_available() else "cpu")
    assert model.class_names() == ["car", "person", "field", "stem", "tip", "row"] + TAG_NAMES
    polygons = [d for dets in model.predict(photos) for d in dets if d["type"] == "polygon"]
    assert polygons
    for det in polygons:
        assert list(det) == ["type", "points", "score", "label"] and det["label"] in ("field", "car")
        assert len(det["points"]) >= 3 and all(isinstance(p, tuple) and len(p) == 2 for p in det["points"])


def test_signed_bundle_unpacks_into_private_folder(signed_bundle, signing_keys, private_tmp):
    model = TrevokModel(signed_bundle, device="cpu", verify_key=signing_keys[1])
    (folder,) = _leftovers(private_tmp)
    assert model.root == folder
    assert model.tasks() == loaded_keys()
    del model
    gc.collect()
    assert _leftovers(private_tmp) == []


def test_bundle_failing_verification_leaves_nothing(signed_bundle, tmp_path, private_tmp):
    other = tmp_path / "other.pub"
    other.write_bytes(bytes(32))
    with pytest.raises(RuntimeError):
        TrevokModel(signed_bundle, device="cpu", verify_key=str(other))
    assert _leftovers(private_tmp) == []
    not_a_bundle = tmp_path / "junk.pt"
    not_a_bundle.write_bytes(b"definitely not a checkpoint")
    with pytest.raises(Exception):
        TrevokModel(str(not_a_bundle), device="cpu")
    assert _leftovers(private_tmp) == []


@pytest.mark.parametrize("options", [{"verify_key": ""}, {"verify_key": b"k" * 32}, {"require_signature": True}])
def test_folder_refuses_verification_options(run_folder, options):
    with pytest.raises(RuntimeError) as err:
        TrevokModel(run_folder[0], device="cpu", **options)
    assert str(err.value) == (
        "verify_key/require_signature only apply to a bundle file; an already-unpacked directory carries no signature."
    )


def test_missing_source_and_empty_folder(tmp_path, private_tmp):
    missing = tmp_path / "nowhere" / "trevok_model.pt"
    with pytest.raises(FileNotFoundError) as err:
        TrevokModel(missing, device="cpu")
    assert str(err.value) == f"model source not found: {missing}"
    assert os.listdir(private_tmp) == []
    empty = tmp_path / "empty"
    (empty / "trevok_tag").mkdir(parents=True)
    (empty / "trevok_tag" / "tag_names.json").write_text('["a"]')  # names without weights load nothing
    with pytest.raises(RuntimeError) as err:
        TrevokModel(str(empty), device="cpu")
    assert str(err.value) == (
        f"No trevok sub-models found under {empty}. Expected a bundle produced by training "
        "(trevok_model.pt) or its unpacked folder."
    )


def test_bad_device_is_refused_before_the_source_is_opened(tmp_path):
    with pytest.raises(RuntimeError):
        TrevokModel(str(tmp_path / "missing"), device="no-such-device")
    assert _resolve_device(None) == _resolve_device("") == torch.device("cuda" if torch.cuda.is_available() else "cpu")


@pytest.mark.parametrize(
    "device, cuda",
    [("cuda", True), ("cuda:1", True), (" CUDA ", True), ("0", True), ("0,1", True), (torch.device("cuda:0"), True),
     ("cpu", False), ("", False), ("mps", False), (torch.device("cpu"), False)],
)
def test_what_names_a_cuda_device(device, cuda, monkeypatch):
    """Training, evaluation and prediction ask one rule whether a device is a CUDA GPU, and which device
    a name gives on a machine without one."""
    from trevok_infer._heads import device_or_cpu, is_cuda

    assert is_cuda(device) is cuda
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    assert device_or_cpu("cuda:1") == device_or_cpu("cpu") == torch.device("cpu")


@pytest.mark.parametrize(
    "kwargs, size, thresholds",
    [
        ({"input_size": 0}, 96, None),
        ({"input_size": None}, 96, None),
        ({"input_size": 48, "thresholds": [0.1, 0.2]}, 48, [0.1, 0.2]),
        ({"bare": True}, 96, None),
    ],
)
def test_tag_head_checkpoint_variants(tmp_path, kwargs, size, thresholds):
    save_tag_checkpoint(str(tmp_path / "trevok_tag"), ["x", "y"], seed=5, **{"input_size": 32, **kwargs})
    model = TrevokModel(str(tmp_path), device="cpu", tag_input_size=96)
    net, names, got_size, got_thresholds = model.models["tag"]
    assert (model.tasks(), names, got_size, got_thresholds) == (["tag"], ["x", "y"], size, thresholds)


def test_tag_weights_without_names_load_nothing(run_folder, tmp_path):
    only = _copy_heads(run_folder[0], tmp_path, [_TAG_REL])
    with pytest.raises(RuntimeError, match="No trevok sub-models found under"):
        TrevokModel(only, device="cpu")


def test_class_names_merge_and_yolo_name_forms():
    class FakeYolo:
        def __init__(self, names):
            self.names = names

    model = TrevokModel.__new__(TrevokModel)
    model.models = {
        "bbox": FakeYolo({1: "b", 0: "a"}),
        "polygon": FakeYolo(["c", "a"]),
        "keypoint_seg": (None, ["d", "b"], 64),
        "tag": (None, ["e", "a"], 64, None),
    }
    assert model._yolo_names("bbox") == ["a", "b"]
    assert model._yolo_names("polygon") == ["c", "a"]
    assert model.class_names() == ["a", "b", "c", "d", "e"]


def test_seg_head_loads_exactly_and_strictly(run_folder, tmp_path):
    from trevok_infer.model import _load_seg
    from trevok_infer.models import HRNetSegModel

    path = os.path.join(run_folder[0], _KEYPOINT_SEG_REL)
    net, classes, size = _load_seg(path, torch.device("cpu"))
    ckpt = torch.load(path, weights_only=True)
    reference = HRNetSegModel(backbone=ckpt["config"]["backbone"], num_classes=2, pretrained=False)
    reference.load_state_dict(ckpt["state_dict"])
    reference.eval()
    x = torch.randn(1, 3, size, size)
    assert all(torch.equal(a, b) for a, b in zip(net.state_dict().values(), reference.state_dict().values()))
    # On the CPU the head runs in channels-last order: the same outputs up to float rounding.
    convs = [m.weight for m in net.modules() if isinstance(m, torch.nn.Conv2d) and m.weight.shape[-1] > 1]
    assert all(w.is_contiguous(memory_format=torch.channels_last) for w in convs)
    with torch.no_grad():
        out, ref = net(x), reference(x)
    assert torch.allclose(out, ref, rtol=1e-4, atol=1e-5 * float(ref.abs().max()))
    assert not net.training and all(p.dtype == torch.float32 for p in net.parameters())

    wrong_count = dict(ckpt, config=dict(ckpt["config"], classes=["a", "b", "c"]))
    torch.save(wrong_count, tmp_path / "wrong.pt")
    unfit = "not an HRNet head checkpoint (its weights do not fit the network its config describes)"
    with pytest.raises(RuntimeError) as err:
        _load_seg(str(tmp_path / "wrong.pt"), torch.device("cpu"))
    assert str(err.value) == f"{tmp_path / 'wrong.pt'}: {unfit}" and "size mismatch" in str(err.value.__cause__)
    missing = dict(ckpt, state_dict={k: v for k, v in ckpt["state_dict"].items() if k != "classifier.bias"})
    torch.save(missing, tmp_path / "missing.pt")
    with pytest.raises(RuntimeError, match="weights do not fit") as err:
        _load_seg(str(tmp_path / "missing.pt"), torch.device("cpu"))
    assert "classifier.bias" in str(err.value.__cause__)


def test_yolo_heads_leave_the_thread_count_alone(run_folder, photos):
    from trevok_infer import TrevokModel

    before = torch.get_num_threads()
    wanted = 3 if before != 3 else 2
    torch.set_num_threads(wanted)
    try:
        model = TrevokModel(run_folder[0], device="cpu")
        assert "bbox" in model.models and "polygon_seg" in model.models
        model.predict(photos)
        # The YOLO library sets its own count when its predictor is set up.
        assert torch.get_num_threads() == wanted
    finally:
        torch.set_num_threads(before)
