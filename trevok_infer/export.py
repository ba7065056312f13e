"""Detections of one prediction run as CVAT for Images 1.1 text and as a COCO record.

Both functions are pure: they read their arguments and return a new result.
"""

from __future__ import annotations

import xml.etree.ElementTree as ET
from collections.abc import Mapping, Sequence

from trevok_infer import _native


def _pts_to_str(points):
    """"x,y;x,y;..." with two decimals per coordinate."""
    return _native.cvat_format_points(points)


def _add_attr(parent, name, value):
    """Append <attribute name=...>value</attribute> to ``parent``."""
    ET.SubElement(parent, "attribute", {"name": name}).text = value


def build_cvat_tree(all_image_preds, images_meta):
    """Return the root element of the CVAT XML 1.1 document of these detections."""
    return ET.fromstring(_native.cvat_format(all_image_preds, images_meta, pretty=False))


def to_cvat(
    all_image_preds: Mapping[str, Sequence[Mapping[str, object]]],
    images_meta: Mapping[str, Mapping[str, int]],
) -> str:
    """Return a pretty-printed CVAT XML 1.1 string.

    `all_image_preds` maps an image name to its Detection records (pixel coordinates of
    that image), `images_meta` the same name to its "width" and "height" in pixels; images
    appear in the order of `all_image_preds`, the labels sorted in the document's meta.

    Raises KeyError for a Detection without a field its type needs, ValueError for a box
    of other than four values, TypeError for a label or name that is not text and
    xml.etree.ElementTree.ParseError for text that XML 1.0 cannot hold.
    """
    return _native.cvat_format(all_image_preds, images_meta)


def _point_keys(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    ring = [v for p in points for v in (p[0], p[1])]
    x0, y0 = min(xs), min(ys)
    return [ring], [x0, y0, max(xs) - x0, max(ys) - y0]


def to_coco(
    all_image_preds: Mapping[str, Sequence[Mapping[str, object]]],
    images_meta: Mapping[str, Mapping[str, int]],
    class_names: Sequence[str],
) -> dict:
    """Return a COCO-format dict (loadable by pycocotools).

    Takes the same two maps as `to_cvat`; `class_names` become categories 1, 2, ... in
    order, and a label outside them gets the next id. Images are numbered from 1 in the
    order of `all_image_preds`, annotations from 1 across all images; boxes are
    [x, y, width, height] in pixels, scores rounded to 4 places. A new record every call.

    Raises KeyError for a Detection without a field its type needs and ValueError for a
    box of other than four values or a polygon or polyline without points.
    """
    record = {
        "info": {"description": "trevok predictions"},
        "categories": [{"id": i + 1, "name": name} for i, name in enumerate(class_names)],
        "images": [],
        "annotations": [],
    }
    category_of = {name: i + 1 for i, name in enumerate(class_names)}
    categories = record["categories"]
    annotations = record["annotations"]
    ann_id = 1
    for img_id, (name, preds) in enumerate(all_image_preds.items(), start=1):
        meta = images_meta.get(name, {})
        record["images"].append(
            {"id": img_id, "file_name": name, "width": meta.get("width", 0), "height": meta.get("height", 0)}
        )
        for det in preds:
            kind = det["type"]
            label = det["label"]
            category_id = category_of.get(label)
            if category_id is None:
                # A label outside the class list gets a category of its own.
                category_id = len(categories) + 1
                categories.append({"id": category_id, "name": label})
                category_of[label] = category_id
            ann = {
                "id": ann_id,
                "image_id": img_id,
                "category_id": category_id,
                "score": round(det["score"], 4),
                "shape_type": kind,
                "iscrowd": 0,
            }
            if kind == "bbox":
                x1, y1, x2, y2 = det["box"]
                w, h = x2 - x1, y2 - y1
                ann.update(bbox=[x1, y1, w, h], area=w * h, segmentation=[])
            elif kind == "polygon":
                points = det["points"]
                segmentation, bbox = _point_keys(points)
                area = float(_native.coco_measure_area(points))
                ann.update(segmentation=segmentation, bbox=bbox, area=area)
            elif kind == "polyline":
                segmentation, bbox = _point_keys(det["points"])
                ann.update(segmentation=segmentation, bbox=bbox, area=bbox[2] * bbox[3])
            elif kind == "keypoint":
                x, y = det["x"], det["y"]
                ann.update(keypoints=[x, y, 2], num_keypoints=1, bbox=[x, y, 0, 0], segmentation=[], area=0)
            elif kind == "tag":
                ann.update(bbox=[0, 0, 0, 0], segmentation=[], area=0)
            annotations.append(ann)
            ann_id += 1
    return record
