"""The demo's whole route, shrunk to a handful of images and one epoch: generate a dataset,
`trevok keys generate`, `trevok train` (every head, both polygon routes), `trevok verify`,
`trevok predict` on held-back images, and the quality table. Key generation runs as a real
program; the other steps run the same command lines in this interpreter."""

import json
import math
import os
import xml.etree.ElementTree as ET

from demo.run import run_demo
from support.engine_knobs import knobs


def test_whole_route_runs(tmp_path):
    lines = []
    with knobs():
        scores, paths = run_demo(str(tmp_path / "work"), str(tmp_path / "out"), n_train=6, n_holdout=2, size=64,
                                 epochs=1, log=lines.append, in_process=("train", "verify", "predict"))
    with open(os.path.join(os.path.dirname(paths["bundle"]), "training_summary.json"), encoding="utf-8") as f:
        summary = json.load(f)
    assert summary["heads"] == ["bbox", "polygon", "keypoint", "polyline", "tag"]
    assert not summary["failures"]
    assert summary["results"]["polygon"].endswith("best_polygon_seg.pt")
    assert os.path.isfile(paths["yolo_polygon_bundle"])
    ET.parse(paths["cvat"])
    with open(paths["coco"], encoding="utf-8") as f:
        assert len(json.load(f)["images"]) == 2
    assert len(os.listdir(paths["annotated"])) == 2
    assert set(scores) == {"box_map50", "box_map", "polygon_iou", "polygon_iou_yolo", "keypoint_hit",
                           "polyline_dist", "tag_f1"}
    assert all(not math.isnan(v) for v in scores.values())
    assert "\n  tag F1 " in "\n".join(lines)
