"""One real training run on the CPU from a generated dataset with every annotation kind, all
five heads at tiny sizes, to a signed bundle that `Trevok` predicts with; then a second run
warm-started from the first bundle, and a third, also warm-started, whose two YOLO heads (the
polygon on its YOLO route) each train in a child interpreter. Every row of the head table is
trained by one of them, so the table-driven test below checks a new row without a new test."""

import json
import os

import pytest
import torch

from support.engine_knobs import TINY, restored_knobs
from support.synthetic_dataset import write_synthetic_dataset
from trevok_engine import Trevok, __version__
from trevok_engine import config as cfg
from trevok_infer._heads import HEADS as TABLE
from trevok_infer._heads import HEAD_NAMES, ROUTE_HRNET

HEADS = list(HEAD_NAMES)


@pytest.fixture(scope="module")
def runs(tmp_path_factory, signing_keys):
    root = tmp_path_factory.mktemp("e2e")
    data = write_synthetic_dataset(str(root / "data"), n_images=6, image_size=(64, 48), seed=1)
    private, public = signing_keys
    with restored_knobs():
        first_log, second_log, third_log = [], [], []
        first = Trevok().train(data.paths["cvat"], data.images_dir, output=str(root / "first"),
                               log=first_log.append, sign_key=private, **TINY)
        second = Trevok().train(data.paths["coco"], data.images_dir, output=str(root / "second"),
                                log=second_log.append, base_bundle=first, base_verify_key=public,
                                model_id="lot7", **TINY)
        third = Trevok().train(data.paths["cvat"], data.images_dir, output=str(root / "third"),
                               log=third_log.append, sign_key=private, base_bundle=first, base_verify_key=public,
                               tasks=["bbox", "polygon"], TASK_SUBPROCESS=True, **dict(TINY, POLYGON_USE_SEG=False))
    return data, (first, first_log), (second, second_log), (third, third_log), public


def summary(bundle):
    with open(os.path.join(os.path.dirname(bundle), "training_summary.json")) as f:
        return json.load(f)


def test_first_run_trains_every_head_into_a_signed_bundle(runs):
    data, (bundle, lines), _, _, public = runs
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
    _, (first, _), (second, lines), _, _ = runs
    assert os.path.basename(second) == "trevok_lot7.pt" and os.path.isfile(first)
    s = summary(second)
    assert s["failures"] == {}, s["failures"]
    base = s["base_bundle"]
    assert base["verified"] == "pinned_key" and base["heads"] == HEADS
    assert base["split"]["clean_val"] is True and base["trained_with"]["trevok_version"] == __version__
    assert {h: rec["init"] for h, rec in s["head_init"].items()} == dict.fromkeys(HEADS, "base_bundle")
    assert "\n  Initialisation (base bundle):" in lines
    assert not any("YOLO heads start fresh" in line for line in lines)
    assert not any(line.startswith("  (isolating ") for line in lines)
    assert torch.load(second, weights_only=True)["dataset_format"] == "coco"
    # Nobody vouched for either bundle's YOLO head: both open in the restricted mode.
    for bundle, trust in ((first, {"require_signature": True}), (second, {})):
        assert "bbox" in Trevok(bundle, device="cpu", **trust).tasks


def test_third_run_trains_its_heads_in_children_warm_started(runs):
    _, _, _, (third, lines), _ = runs
    s = summary(third)
    assert s["failures"] == {} and list(s["results"]) == ["bbox", "polygon"], s["failures"]
    isolated = [line for line in lines if line.startswith("  (isolating ")]
    assert len(isolated) == 2 and "  (isolating bbox in a subprocess for guaranteed GPU cleanup)" in isolated
    # The base bundle reaches the child through the snapshot; its HRNet polygon cannot start a YOLO one.
    assert s["head_init"]["bbox"]["init"] == "base_bundle"
    assert s["head_init"]["polygon"]["init"] == "scratch"
    assert "polygon model is HRNet seg" in s["head_init"]["polygon"]["reason"]


@pytest.fixture(scope="module")
def models():
    """Bundle path -> its loaded `Trevok`, each loaded once for every row it holds."""
    return {}


def _trained_by(runs, head):
    """(run log, bundle) of the run that trained `head`'s row: the YOLO polygon is the third's."""
    _, (first, first_log), _, (third, third_log), _ = runs
    return (third_log, third) if head.name == "polygon" and head.route != ROUTE_HRNET else (first_log, first)


@pytest.mark.parametrize("head", TABLE, ids=lambda h: f"{h.name}-{h.route}")
def test_every_row_of_the_head_table_trains_bundles_loads_and_predicts(runs, models, head):
    data, *_, public = runs
    lines, bundle = _trained_by(runs, head)
    run = os.path.dirname(bundle)
    s = summary(bundle)
    assert os.path.samefile(s["results"][head.name], os.path.join(run, head.checkpoint))
    assert not head.sidecar or os.path.isfile(os.path.join(run, head.sidecar_path))
    assert any(line.endswith(head.title) for line in lines)

    from trevok_infer.bundle import load_bundle

    assert head.name in load_bundle(bundle, verify_key=public)["tasks"]
    if bundle not in models:
        models[bundle] = Trevok(bundle, device="cpu", verify_key=public)
    model = models[bundle]
    assert head.model_key in model.tasks
    results = model.predict(os.path.join(data.images_dir, data.records[0]["name"]))
    assert len(results) == 1 and {d["type"] for d in results[0]} <= set(s["results"])
