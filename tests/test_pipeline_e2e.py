"""One real training run on the CPU from a generated dataset with every annotation kind, all
five heads at tiny sizes, to a signed bundle that `Trevok` predicts with; then a second run
warm-started from the first bundle, each head in a child interpreter."""

import copy
import json
import os

import pytest
import torch

from support.synthetic_dataset import write_synthetic_dataset
from trevok_engine import Trevok
from trevok_engine import config as cfg

HEADS = ["bbox", "polygon", "keypoint", "polyline", "tag"]

TINY = dict(
    device="cpu",
    epochs=1,
    batch=2,
    imgsz=64,
    POLYGON_USE_SEG=True,
    YOLO_BBOX_MODEL_SIZE="yolov8n.yaml",
    YOLO_POLYGON_MODEL_SIZE="yolov8n-seg.yaml",
    POLYGON_SEG_BACKBONE="hrnet_w18_small",
    KP_SEG_BACKBONE="hrnet_w18_small",
    POLY_SEG_BACKBONE="hrnet_w18_small",
    POLYGON_SEG_PRETRAINED=False,
    KP_SEG_PRETRAINED=False,
    POLY_SEG_PRETRAINED=False,
    TAG_PRETRAINED=False,
    POLYGON_SEG_BATCH_SIZE=2,
    KP_SEG_BATCH_SIZE=2,
    POLY_SEG_BATCH_SIZE=2,
    NUM_WORKERS=0,
    YOLO_AMP=False,
)


@pytest.fixture(scope="module")
def runs(tmp_path_factory, signing_keys):
    saved = {k: copy.deepcopy(v) for k, v in vars(cfg).items() if k.isupper()}
    root = tmp_path_factory.mktemp("e2e")
    data = write_synthetic_dataset(str(root / "data"), n_images=6, image_size=(64, 48), seed=1)
    private, public = signing_keys
    try:
        first_log, second_log = [], []
        first = Trevok().train(data.paths["cvat"], data.images_dir, output=str(root / "first"),
                               log=first_log.append, sign_key=private, **TINY)
        second = Trevok().train(data.paths["coco"], data.images_dir, output=str(root / "second"),
                                log=second_log.append, base_bundle=first, base_verify_key=public,
                                model_id="lot7", TASK_SUBPROCESS=True, **TINY)
    finally:
        for name in [k for k in vars(cfg) if k.isupper()]:
            delattr(cfg, name)
        for name, value in saved.items():
            setattr(cfg, name, value)
    return data, (first, first_log), (second, second_log), public


def summary(bundle):
    with open(os.path.join(os.path.dirname(bundle), "training_summary.json")) as f:
        return json.load(f)


def test_first_run_trains_every_head_into_a_signed_bundle(runs):
    data, (bundle, lines), _, public = runs
    assert bundle and os.path.basename(bundle) == "trevok_model.pt"
    s = summary(bundle)
    assert s["failures"] == {} and s["partial"] is False, s["failures"]
    assert list(s["results"]) == HEADS and s["bundle"] == bundle
    assert set(s["metrics"]) >= {"polygon", "keypoint", "polyline", "tag"}
    assert [line.split()[1] for line in lines if line.startswith("TREVOK_HEAD_END")] == [
        f"head={h}" for h in HEADS]
    from trevok_infer.bundle import load_bundle

    payload = load_bundle(bundle, verify_key=public)
    assert sorted(payload["tasks"]) == sorted(HEADS) and payload["dataset_format"] == "cvat"

    model = Trevok(bundle, device="cpu", verify_key=public)
    assert model.tasks == sorted(["bbox", "keypoint_seg", "polygon_seg", "polyline_seg", "tag"])
    results = model.predict(os.path.join(data.images_dir, data.records[0]["name"]))
    assert len(results) == 1
    assert {d["type"] for d in results[0]} <= set(HEADS)


def test_second_run_warm_starts_from_the_first(runs):
    _, (first, _), (second, lines), _ = runs
    assert os.path.basename(second) == "trevok_lot7.pt" and os.path.isfile(first)
    s = summary(second)
    assert s["failures"] == {}, s["failures"]
    base = s["base_bundle"]
    assert base["verified"] == "pinned_key" and base["heads"] == HEADS
    assert base["split"]["clean_val"] is True and base["trained_with"]["trevok_version"] == "0.3.3"
    assert {h: rec["init"] for h, rec in s["head_init"].items()} == dict.fromkeys(HEADS, "base_bundle")
    assert "\n  Initialisation (base bundle):" in lines
    assert not any("YOLO heads start fresh" in line for line in lines)
    isolated = [line for line in lines if line.startswith("  (isolating ")]
    assert len(isolated) == 5 and "  (isolating bbox in a subprocess for guaranteed GPU cleanup)" in isolated
    assert torch.load(second, weights_only=True)["dataset_format"] == "coco"
    # Nobody vouched for either bundle's YOLO head: both open in the restricted mode.
    for bundle, trust in ((first, {"require_signature": True}), (second, {})):
        assert "bbox" in Trevok(bundle, device="cpu", **trust).tasks
