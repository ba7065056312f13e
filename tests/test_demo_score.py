"""The demo's quality figures: perfect predictions score perfectly, and each figure moves
the way it should when a prediction is off."""

import json
import math

import pytest

from demo import score
from demo.synthetic import write_demo_dataset
from trevok_infer.export import to_coco


@pytest.fixture(scope="module")
def truth(tmp_path_factory):
    return write_demo_dataset(str(tmp_path_factory.mktemp("demo")), 1, 4, 96, seed=3).holdout_records


def _export(tmp_path, truth, kp_dx=0.0, drop=()):
    preds, meta = {}, {}
    for r in truth:
        dets = [{"type": "bbox", "label": b["label"], "score": 0.9, "box": [b["xtl"], b["ytl"], b["xbr"], b["ybr"]]}
                for b in r["bboxes"]]
        dets += [{"type": "polygon", "label": p["label"], "score": 0.9, "points": p["points"]} for p in r["polygons"]]
        dets += [{"type": "polyline", "label": p["label"], "score": 0.9, "points": p["points"]} for p in r["polylines"]]
        dets += [{"type": "keypoint", "label": k["label"], "score": 0.9, "x": k["x"] + kp_dx, "y": k["y"]}
                 for k in r["keypoints"]]
        dets += [{"type": "tag", "label": t["label"], "score": 0.9} for t in r["tags"]]
        preds[r["name"]] = [d for d in dets if d["type"] not in drop]
        meta[r["name"]] = {"width": r["width"], "height": r["height"]}
    path = tmp_path / "predictions_coco.json"
    path.write_text(json.dumps(to_coco(preds, meta, [])))
    return str(path)


def test_perfect_predictions_score_perfectly(tmp_path, truth):
    s = score.score(_export(tmp_path, truth, kp_dx=4.9), truth)
    assert s == {"box_map50": 1.0, "box_map": 1.0, "polygon_iou": 1.0, "keypoint_hit": 1.0,
                 "polyline_dist": 0.0, "tag_f1": 1.0}
    table = score.format_table(s, with_targets=True)
    assert "MISSED" not in table and table.count("met") == 5


def test_misses_lower_the_figures(tmp_path, truth):
    s = score.score(_export(tmp_path, truth, kp_dx=5.5, drop=("bbox", "polygon", "polyline", "tag")), truth)
    assert s["box_map50"] == 0.0 and s["polygon_iou"] == 0.0 and s["tag_f1"] == 0.0
    assert s["keypoint_hit"] == 0.0
    assert s["polyline_dist"] == score.POLYLINE_CAP
    assert "MISSED" in score.format_table(s, with_targets=True)


def test_empty_truth_gives_no_figure():
    assert math.isnan(score.tag_f1([{"name": "a", "tags": []}], {}))
    assert "-" in score.format_table({"tag_f1": math.nan})
