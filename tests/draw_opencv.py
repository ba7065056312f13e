"""Detections drawn the plain way, one OpenCV-Python call per shape: the
baseline of the drawing benchmark and a whole-image cross-check in the tests.

`texts`, when given, collects every text drawn as (x, y, text): the label's anchor
before it is clamped, or (None, i, text) for the i-th tag banner. OpenCV releases
measure and render text differently (see test_draw), so the check masks them."""

import cv2
import numpy as np

from trevok_infer.draw import (_MISSING_COLOR, BOX_THICKNESS, FONT_SCALE, KP_RADIUS, LABEL_THICKNESS,
                               MASK_ALPHA, POLY_THICKNESS, color_map_for)

_FONT = cv2.FONT_HERSHEY_SIMPLEX


def draw_label(img, label, score, x, y, color, texts=None):
    text = f"{label} {score * 100:.0f}%"
    if texts is not None:
        texts.append((x, y, text))
    (tw, th), _ = cv2.getTextSize(text, _FONT, FONT_SCALE, 1)
    y = max(y, th + 8)
    cv2.rectangle(img, (x, y - th - 6), (x + tw + 4, y), color, -1)
    cv2.putText(img, text, (x + 2, y - 3), _FONT, FONT_SCALE, (0, 0, 0), LABEL_THICKNESS, cv2.LINE_AA)


def annotate(image, all_preds, color_map=None, texts=None):
    if color_map is None:
        color_map = color_map_for([p["label"] for p in all_preds])

    def col(name):
        return color_map.get(name, _MISSING_COLOR)

    output = image.copy()
    overlay = output.copy()
    polygons = [p for p in all_preds if p["type"] == "polygon" and len(p["points"])]
    for p in polygons:
        cv2.fillPoly(overlay, [np.array(p["points"], np.int32)], col(p["label"]))
    output = cv2.addWeighted(overlay, MASK_ALPHA, output, 1 - MASK_ALPHA, 0)
    for p in polygons:
        cv2.polylines(output, [np.array(p["points"], np.int32)], True, col(p["label"]), 1)
    for p in all_preds:
        if p["type"] == "bbox":
            x1, y1, x2, y2 = map(int, p["box"])
            cv2.rectangle(output, (x1, y1), (x2, y2), col(p["label"]), BOX_THICKNESS)
            draw_label(output, p["label"], p["score"], x1, y1, col(p["label"]), texts)
    for p in all_preds:
        if p["type"] == "polyline":
            pts = [(int(x), int(y)) for x, y in p["points"]]
            for a, b in zip(pts, pts[1:]):
                cv2.line(output, a, b, col(p["label"]), POLY_THICKNESS)
            for q in pts:
                cv2.circle(output, q, 3, col(p["label"]), -1)
            if pts:
                draw_label(output, p["label"], p["score"], pts[0][0], pts[0][1], col(p["label"]), texts)
    for p in all_preds:
        if p["type"] == "keypoint":
            c = (int(p["x"]), int(p["y"]))
            cv2.circle(output, c, KP_RADIUS, col(p["label"]), -1)
            cv2.circle(output, c, KP_RADIUS + 1, (0, 0, 0), 1)
    y_offset = 20
    for p in all_preds:
        if p["type"] == "tag":
            text = f"[TAG] {p['label']} {p['score'] * 100:.0f}%"
            if texts is not None:
                texts.append((None, sum(1 for t in texts if t[0] is None), text))
            (tw, th), _ = cv2.getTextSize(text, _FONT, FONT_SCALE, 1)
            cv2.rectangle(output, (8, y_offset - th - 4), (8 + tw + 4, y_offset + 2), col(p["label"]), -1)
            cv2.putText(output, text, (10, y_offset), _FONT, FONT_SCALE, (0, 0, 0), LABEL_THICKNESS, cv2.LINE_AA)
            y_offset += th + 8
    for p in polygons:
        n = len(p["points"])
        cx = int(sum(q[0] for q in p["points"]) / n)
        cy = int(sum(q[1] for q in p["points"]) / n)
        draw_label(output, p["label"], p["score"], cx, cy, col(p["label"]), texts)
    return output
