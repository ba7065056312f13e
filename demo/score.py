"""How good the annotations of a held-back set are: one figure per head.

Predictions are read from the COCO export of `trevok predict` (`predictions_coco.json`, every
detection with its `shape_type`), ground truth from image records.

- boxes: COCO mAP50 and mAP50-95 from pycocotools;
- polygons: mask IoU per (image, class), the union of every polygon of the class, averaged
  over the pairs where either side has a polygon;
- keypoints: the share of true keypoints with a predicted keypoint of their class within
  `KEYPOINT_RADIUS` pixels (each prediction matched once, nearest first);
- polylines: the mean distance in pixels between the true and the predicted lines of a class,
  both ways (every pixel of one line to the nearest pixel of the other), a missing side
  counting `POLYLINE_CAP` per pixel;
- tags: micro-averaged F1 over (image, tag) pairs.
"""

import contextlib
import io
import json
import math

import cv2
import numpy as np

KEYPOINT_RADIUS = 5.0
POLYLINE_CAP = 20.0

# (key, row title, target, higher is better)
METRICS = (
    ("box_map50", "box mAP50", 0.9, True),
    ("box_map", "box mAP50-95", None, True),
    ("polygon_iou", "polygon mask IoU (HRNet route)", 0.85, True),
    ("polygon_iou_yolo", "polygon mask IoU (YOLO route)", 0.85, True),
    ("keypoint_hit", f"keypoint hit rate ({KEYPOINT_RADIUS:g} px)", 0.9, True),
    ("polyline_dist", "polyline distance (px)", 3.0, False),
    ("tag_f1", "tag F1", 0.9, True),
)


def load_predictions(coco_path):
    """The detections of a COCO export, per image file name, each with its `label`."""
    with open(coco_path, encoding="utf-8") as f:
        coco = json.load(f)
    names = {img["id"]: img["file_name"] for img in coco["images"]}
    cats = {c["id"]: c["name"] for c in coco["categories"]}
    out = {}
    for ann in coco["annotations"]:
        d = dict(ann, label=cats[ann["category_id"]])
        out.setdefault(names[ann["image_id"]], []).append(d)
    return out


def _pairs(flat):
    return np.asarray(flat, dtype=np.float64).reshape(-1, 2)


def box_map(truth, preds):
    """(mAP50, mAP50-95) of the predicted boxes, or (nan, nan) with no true box."""
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval

    labels = sorted({b["label"] for r in truth for b in r["bboxes"]})
    if not labels:
        return math.nan, math.nan
    cat = {name: i + 1 for i, name in enumerate(labels)}
    gt = {"images": [], "annotations": [], "categories": [{"id": i, "name": n} for n, i in cat.items()]}
    dets = []
    for img_id, rec in enumerate(truth, start=1):
        gt["images"].append({"id": img_id, "file_name": rec["name"], "width": rec["width"], "height": rec["height"]})
        for b in rec["bboxes"]:
            w, h = b["xbr"] - b["xtl"], b["ybr"] - b["ytl"]
            gt["annotations"].append({"id": len(gt["annotations"]) + 1, "image_id": img_id,
                                      "category_id": cat[b["label"]], "bbox": [b["xtl"], b["ytl"], w, h],
                                      "area": w * h, "iscrowd": 0})
        for d in preds.get(rec["name"], []):
            if d["shape_type"] == "bbox" and d["label"] in cat:
                dets.append({"image_id": img_id, "category_id": cat[d["label"]], "bbox": d["bbox"],
                             "score": d["score"]})
    if not dets:
        return 0.0, 0.0
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = COCO()
        coco_gt.dataset = gt
        coco_gt.createIndex()
        ev = COCOeval(coco_gt, coco_gt.loadRes(dets), "bbox")
        ev.evaluate()
        ev.accumulate()
        ev.summarize()
    return float(ev.stats[1]), float(ev.stats[0])


def _mask(shape, polygons):
    m = np.zeros(shape, np.uint8)
    for pts in polygons:
        cv2.fillPoly(m, [np.round(pts).astype(np.int32)], 1)
    return m


def polygon_iou(truth, preds):
    ious = []
    for rec in truth:
        shape = (rec["height"], rec["width"])
        labels = {p["label"] for p in rec["polygons"]}
        got = {}
        for d in preds.get(rec["name"], []):
            if d["shape_type"] == "polygon":
                got.setdefault(d["label"], []).extend(_pairs(s) for s in d["segmentation"])
        for label in labels | set(got):
            a = _mask(shape, [np.asarray(p["points"]) for p in rec["polygons"] if p["label"] == label])
            b = _mask(shape, got.get(label, []))
            union = np.logical_or(a, b).sum()
            ious.append(np.logical_and(a, b).sum() / union if union else 1.0)
    return float(np.mean(ious)) if ious else math.nan


def keypoint_hit_rate(truth, preds):
    hits = total = 0
    for rec in truth:
        pool = [d for d in preds.get(rec["name"], []) if d["shape_type"] == "keypoint"]
        pairs = []
        for i, k in enumerate(rec["keypoints"]):
            for j, d in enumerate(pool):
                if d["label"] == k["label"]:
                    dist = math.hypot(d["keypoints"][0] - k["x"], d["keypoints"][1] - k["y"])
                    if dist <= KEYPOINT_RADIUS:
                        pairs.append((dist, i, j))
        used_t, used_p = set(), set()
        for _, i, j in sorted(pairs):
            if i not in used_t and j not in used_p:
                used_t.add(i)
                used_p.add(j)
        hits += len(used_t)
        total += len(rec["keypoints"])
    return hits / total if total else math.nan


def _line_pixels(shape, lines):
    m = np.zeros(shape, np.uint8)
    for pts in lines:
        cv2.polylines(m, [np.round(pts).astype(np.int32)], False, 1, 1)
    return m


def _one_way(src, dst):
    """Mean distance from every pixel of `src` to the nearest pixel of `dst` (capped)."""
    n = int(src.sum())
    if n == 0:
        return 0.0, 0
    if not dst.any():
        return POLYLINE_CAP * n, n
    dist = cv2.distanceTransform((1 - dst).astype(np.uint8), cv2.DIST_L2, 5)
    return float(np.minimum(dist[src.astype(bool)], POLYLINE_CAP).sum()), n


def polyline_distance(truth, preds):
    total = count = 0.0
    for rec in truth:
        shape = (rec["height"], rec["width"])
        got = {}
        for d in preds.get(rec["name"], []):
            if d["shape_type"] == "polyline":
                got.setdefault(d["label"], []).extend(_pairs(s) for s in d["segmentation"])
        for label in {p["label"] for p in rec["polylines"]} | set(got):
            a = _line_pixels(shape, [np.asarray(p["points"]) for p in rec["polylines"] if p["label"] == label])
            b = _line_pixels(shape, got.get(label, []))
            for src, dst in ((a, b), (b, a)):
                s, n = _one_way(src, dst)
                total += s
                count += n
    return total / count if count else math.nan


def tag_f1(truth, preds):
    tp = fp = fn = 0
    for rec in truth:
        want = {t["label"] for t in rec["tags"]}
        got = {d["label"] for d in preds.get(rec["name"], []) if d["shape_type"] == "tag"}
        tp += len(want & got)
        fp += len(got - want)
        fn += len(want - got)
    return 2 * tp / (2 * tp + fp + fn) if tp + fp + fn else math.nan


def score(coco_path, truth):
    """Every figure of METRICS for the predictions in `coco_path` against `truth` (records)."""
    preds = load_predictions(coco_path)
    map50, map_all = box_map(truth, preds)
    return {
        "box_map50": map50,
        "box_map": map_all,
        "polygon_iou": polygon_iou(truth, preds),
        "keypoint_hit": keypoint_hit_rate(truth, preds),
        "polyline_dist": polyline_distance(truth, preds),
        "tag_f1": tag_f1(truth, preds),
    }


def _met(value, target, higher):
    if target is None or math.isnan(value):
        return ""
    ok = value >= target if higher else value <= target
    return "met" if ok else "MISSED"


def format_table(scores, with_targets=False):
    """The figures as an aligned text table (a target column when asked)."""
    rows = []
    for key, title, target, higher in METRICS:
        if key not in scores:
            continue
        value = scores[key]
        cells = [title, "-" if math.isnan(value) else f"{value:.3f}"]
        if with_targets:
            cells.append("" if target is None else ("≥ " if higher else "≤ ") + f"{target:g}")
            cells.append(_met(value, target, higher))
        rows.append(cells)
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)
