"""Generated datasets: small synthetic images in all five annotation formats, and the demo set.

`write_synthetic_dataset(root, n_images, image_size, seed)` draws images with boxes,
polygons, polylines, keypoints and tags, and writes the same annotations as CVAT XML,
COCO JSON, a YOLO dataset, Pascal VOC files and LabelMe files; each format keeps what
it can hold (see `FORMAT_KINDS`). Everything is deterministic from the seed.

Layout under root:
    images/img_000.png ...        the drawn images, shared by every format
    labels/img_000.txt ...        YOLO label files (found from images/ by name)
    yolo/data.yaml                YOLO description (path: .., train: images)
    cvat/annotations.xml          CVAT for Images 1.1
    coco/annotations.json         COCO
    voc/Annotations/img_000.xml   Pascal VOC, one per image
    labelme/img_000.json          LabelMe, one per image
"""

from __future__ import annotations

import json
import math
import os
import random
from dataclasses import dataclass, field
from xml.sax.saxutils import quoteattr, escape

from PIL import Image, ImageDraw

LIST_KEYS = ("bboxes", "polygons", "polylines", "keypoints", "tags")

# Which entry lists of an image record each format can carry.
FORMAT_KINDS = {
    "cvat": set(LIST_KEYS),
    "coco": set(LIST_KEYS),
    "yolo": {"bboxes", "polygons"},
    "voc": {"bboxes"},
    "labelme": set(LIST_KEYS),
}

LABELS = {
    "bboxes": ["car", "Person", "bäume"],
    "polygons": ["field", "Roof"],
    "polylines": ["lane", "wire"],
    "keypoints": ["nose", "tail"],
    "tags": ["night", "rain", "blurry"],
}


@dataclass
class SyntheticDataset:
    root: str
    images_dir: str
    paths: dict  # format tag -> the path a reader is given
    records: list  # the expected image records (every kind present)
    labels: list = field(default_factory=list)  # every label of every kind, sorted

    def expected(self, fmt):
        """The records as the format can hold them (other kinds emptied)."""
        kinds = FORMAT_KINDS[fmt]
        out = []
        for rec in self.records:
            r = dict(rec)
            for key in LIST_KEYS:
                r[key] = [dict(e) for e in rec[key]] if key in kinds else []
            out.append(r)
        return out


def _half(rng, lo, hi):
    """A coordinate on the half-pixel grid, exact in every text format."""
    return rng.randint(int(lo * 2), int(hi * 2)) / 2.0


def _make_record(rng, index, width, height):
    least = 1 if index == 0 else 0  # the first image holds every kind
    rec = {"id": str(index), "name": f"img_{index:03d}.png", "width": width, "height": height,
           "bboxes": [], "polygons": [], "polylines": [], "keypoints": [], "tags": []}
    for _ in range(rng.randint(1, 3)):
        x1, y1 = _half(rng, 0, width * 0.6), _half(rng, 0, height * 0.6)
        x2, y2 = _half(rng, x1 + 4, width - 1), _half(rng, y1 + 4, height - 1)
        rec["bboxes"].append({"label": rng.choice(LABELS["bboxes"]), "xtl": x1, "ytl": y1, "xbr": x2, "ybr": y2})
    for _ in range(rng.randint(least, 2)):
        cx, cy = _half(rng, width * 0.25, width * 0.75), _half(rng, height * 0.25, height * 0.75)
        n = rng.randint(3, 8)
        pts = []
        for k in range(n):
            # Points around a centre in angle order give a simple polygon.
            a = 2 * math.pi * k / n
            r = rng.uniform(4, min(width, height) * 0.25)
            pts.append((round((cx + r * math.cos(a)) * 2) / 2.0, round((cy + r * math.sin(a)) * 2) / 2.0))
        rec["polygons"].append({"label": rng.choice(LABELS["polygons"]), "points": pts})
    for _ in range(rng.randint(least, 2)):
        pts = [(_half(rng, 0, width - 1), _half(rng, 0, height - 1)) for _ in range(rng.randint(2, 5))]
        rec["polylines"].append({"label": rng.choice(LABELS["polylines"]), "points": pts})
    for _ in range(rng.randint(least, 3)):
        rec["keypoints"].append({"label": rng.choice(LABELS["keypoints"]),
                                 "x": _half(rng, 0, width - 1), "y": _half(rng, 0, height - 1)})
    for tag in rng.sample(LABELS["tags"], rng.randint(least, 2)):
        rec["tags"].append({"label": tag})
    return rec


def _draw(rng, rec, path):
    img = Image.new("RGB", (rec["width"], rec["height"]), tuple(rng.randint(0, 80) for _ in range(3)))
    d = ImageDraw.Draw(img)
    colour = lambda: tuple(rng.randint(90, 255) for _ in range(3))  # noqa: E731
    for b in rec["bboxes"]:
        d.rectangle([b["xtl"], b["ytl"], b["xbr"], b["ybr"]], outline=colour(), width=2)
    for p in rec["polygons"]:
        d.polygon(p["points"], fill=colour())
    for p in rec["polylines"]:
        d.line(p["points"], fill=colour(), width=2)
    for k in rec["keypoints"]:
        d.ellipse([k["x"] - 2, k["y"] - 2, k["x"] + 2, k["y"] + 2], fill=colour())
    img.save(path)


def _num(v):
    return repr(float(v))


def _write_cvat(path, records):
    labels = sorted({e["label"] for r in records for key in LIST_KEYS for e in r[key]})
    out = ['<?xml version="1.0" encoding="utf-8"?>', "<annotations>", "  <version>1.1</version>",
           "  <meta><task><labels>"]
    out += [f"    <label><name>{escape(lb)}</name></label>" for lb in labels]
    out.append("  </labels></task></meta>")
    pts = lambda ps: quoteattr(";".join(f"{_num(x)},{_num(y)}" for x, y in ps))  # noqa: E731
    for r in records:
        out.append(f'  <image id="{r["id"]}" name={quoteattr(r["name"])} width="{r["width"]}" height="{r["height"]}">')
        for b in r["bboxes"]:
            out.append(f'    <box label={quoteattr(b["label"])} occluded="0" xtl="{_num(b["xtl"])}" '
                       f'ytl="{_num(b["ytl"])}" xbr="{_num(b["xbr"])}" ybr="{_num(b["ybr"])}" z_order="0"/>')
        for p in r["polygons"]:
            out.append(f'    <polygon label={quoteattr(p["label"])} points={pts(p["points"])} occluded="0"/>')
        for p in r["polylines"]:
            out.append(f'    <polyline label={quoteattr(p["label"])} points={pts(p["points"])}/>')
        for k in r["keypoints"]:
            out.append(f'    <points label={quoteattr(k["label"])} points={pts([(k["x"], k["y"])])}/>')
        for t in r["tags"]:
            out.append(f'    <tag label={quoteattr(t["label"])} source="manual"/>')
        out.append("  </image>")
    out.append("</annotations>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def _write_coco(path, records):
    cat_names = sorted({e["label"] for r in records for key in LIST_KEYS[:4] for e in r[key]})
    cat_id = {name: i + 1 for i, name in enumerate(cat_names)}
    images, anns = [], []
    flat = lambda ps: [c for p in ps for c in p]  # noqa: E731
    for r in records:
        img = {"id": int(r["id"]), "file_name": r["name"], "width": r["width"], "height": r["height"]}
        if r["tags"]:
            img["tags"] = [t["label"] for t in r["tags"]]
        images.append(img)
        base = {"image_id": int(r["id"]), "iscrowd": 0}
        for b in r["bboxes"]:
            anns.append({**base, "category_id": cat_id[b["label"]],
                         "bbox": [b["xtl"], b["ytl"], b["xbr"] - b["xtl"], b["ybr"] - b["ytl"]]})
        for p in r["polygons"]:
            anns.append({**base, "category_id": cat_id[p["label"]], "segmentation": [flat(p["points"])]})
        for p in r["polylines"]:
            anns.append({**base, "category_id": cat_id[p["label"]], "shape_type": "polyline",
                         "segmentation": [flat(p["points"])]})
        for k in r["keypoints"]:
            anns.append({**base, "category_id": cat_id[k["label"]], "keypoints": [k["x"], k["y"], 2]})
    for i, a in enumerate(anns):
        a["id"] = i + 1
    doc = {"info": {"description": "synthetic"}, "images": images, "annotations": anns,
           "categories": [{"id": cat_id[n], "name": n} for n in cat_names]}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)


def _write_yolo(root, records):
    names = sorted({e["label"] for r in records for key in ("bboxes", "polygons") for e in r[key]})
    cls = {n: i for i, n in enumerate(names)}
    os.makedirs(os.path.join(root, "labels"), exist_ok=True)
    os.makedirs(os.path.join(root, "yolo"), exist_ok=True)
    for r in records:
        w, h = r["width"], r["height"]
        lines = []
        for b in r["bboxes"]:
            cx, cy = (b["xtl"] + b["xbr"]) / 2 / w, (b["ytl"] + b["ybr"]) / 2 / h
            bw, bh = (b["xbr"] - b["xtl"]) / w, (b["ybr"] - b["ytl"]) / h
            lines.append(" ".join([str(cls[b["label"]])] + [repr(v) for v in (cx, cy, bw, bh)]))
        for p in r["polygons"]:
            coords = [repr(v) for x, y in p["points"] for v in (x / w, y / h)]
            lines.append(" ".join([str(cls[p["label"]])] + coords))
        stem = os.path.splitext(r["name"])[0]
        with open(os.path.join(root, "labels", stem + ".txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    with open(os.path.join(root, "yolo", "data.yaml"), "w", encoding="utf-8") as f:
        f.write("path: ..\ntrain: images\n")
        f.write("names: " + json.dumps(names) + "\n")


def _write_voc(folder, records):
    os.makedirs(os.path.join(folder, "Annotations"), exist_ok=True)
    for r in records:
        out = ["<annotation>", "  <folder>images</folder>", f"  <filename>{escape(r['name'])}</filename>",
               f"  <size><width>{r['width']}</width><height>{r['height']}</height><depth>3</depth></size>"]
        for b in r["bboxes"]:
            out.append(f"  <object><name>{escape(b['label'])}</name><difficult>0</difficult><bndbox>"
                       f"<xmin>{_num(b['xtl'])}</xmin><ymin>{_num(b['ytl'])}</ymin>"
                       f"<xmax>{_num(b['xbr'])}</xmax><ymax>{_num(b['ybr'])}</ymax></bndbox></object>")
        out.append("</annotation>")
        stem = os.path.splitext(r["name"])[0]
        with open(os.path.join(folder, "Annotations", stem + ".xml"), "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")


def _write_labelme(folder, records):
    os.makedirs(folder, exist_ok=True)
    for r in records:
        shapes = []
        shape = lambda label, kind, pts: {"label": label, "points": [list(p) for p in pts],  # noqa: E731
                                          "group_id": None, "shape_type": kind, "flags": {}}
        for b in r["bboxes"]:
            shapes.append(shape(b["label"], "rectangle", [(b["xtl"], b["ytl"]), (b["xbr"], b["ybr"])]))
        for p in r["polygons"]:
            shapes.append(shape(p["label"], "polygon", p["points"]))
        for p in r["polylines"]:
            shapes.append(shape(p["label"], "linestrip", p["points"]))
        for k in r["keypoints"]:
            shapes.append(shape(k["label"], "point", [(k["x"], k["y"])]))
        doc = {"version": "5.2.1", "flags": {t["label"]: True for t in r["tags"]}, "shapes": shapes,
               "imagePath": "../images/" + r["name"], "imageData": None,
               "imageHeight": r["height"], "imageWidth": r["width"]}
        stem = os.path.splitext(r["name"])[0]
        with open(os.path.join(folder, stem + ".json"), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False, indent=2)


def write_synthetic_dataset(root, n_images=6, image_size=(96, 64), seed=0):
    """Draw `n_images` images of `image_size` (width, height) under `root` and write
    their annotations in all five formats; the first image holds every kind.
    Returns a SyntheticDataset."""
    rng = random.Random(seed)
    width, height = image_size
    images_dir = os.path.join(root, "images")
    os.makedirs(images_dir, exist_ok=True)
    records = [_make_record(rng, i, width, height) for i in range(n_images)]
    for rec in records:
        _draw(rng, rec, os.path.join(images_dir, rec["name"]))

    paths = {
        "cvat": os.path.join(root, "cvat", "annotations.xml"),
        "coco": os.path.join(root, "coco", "annotations.json"),
        "yolo": os.path.join(root, "yolo"),
        "voc": os.path.join(root, "voc"),
        "labelme": os.path.join(root, "labelme"),
    }
    os.makedirs(os.path.dirname(paths["cvat"]), exist_ok=True)
    os.makedirs(os.path.dirname(paths["coco"]), exist_ok=True)
    _write_cvat(paths["cvat"], records)
    _write_coco(paths["coco"], records)
    _write_yolo(root, records)
    _write_voc(paths["voc"], records)
    _write_labelme(paths["labelme"], records)
    labels = sorted({e["label"] for r in records for key in LIST_KEYS for e in r[key]})
    return SyntheticDataset(root=root, images_dir=images_dir, paths=paths, records=records, labels=labels)


# ---------------------------------------------------------------------------------------------
# A learnable dataset for the demo and the quality benchmark: every class has its own look, so
# a head trained on a few dozen images can tell them apart, and a held-back set is scored.

DEMO_LABELS = {
    "bboxes": ("car", "sign"),
    "polygons": ("roof", "pool"),
    "keypoints": ("nest",),
    "polylines": ("road",),
    "tags": ("night", "striped"),
}
_DEMO_COLOURS = {
    "car": (230, 40, 40),
    "sign": (240, 220, 30),
    "roof": (40, 200, 60),
    "pool": (40, 200, 230),
    "nest": (255, 255, 255),
    "road": (230, 60, 230),
}
ROAD_WIDTH = 3
NEST_RADIUS = 3


@dataclass
class DemoDataset:
    root: str
    annotations: str  # CVAT for Images 1.1 file of the training images
    images_dir: str  # the training images
    holdout_dir: str  # images the training never sees
    holdout_truth: str  # their ground truth: a JSON list of image records
    train_records: list
    holdout_records: list


def _free_spot(rng, taken, w, h, size, size_max, tries=40):
    """A square spot of side in [size, size_max] that overlaps no taken spot, or None."""
    for _ in range(tries):
        s = rng.randint(size, size_max)
        x = rng.randint(2, w - s - 2)
        y = rng.randint(2, h - s - 2)
        box = (x, y, x + s, y + s)
        if all(box[2] + 3 < t[0] or t[2] + 3 < box[0] or box[3] + 3 < t[1] or t[3] + 3 < box[1] for t in taken):
            taken.append(box)
            return box
    return None


def _demo_record(rng, index, size, prefix):
    w = h = size
    rec = {"id": str(index), "name": f"{prefix}_{index:03d}.png", "width": w, "height": h,
           "bboxes": [], "polygons": [], "polylines": [], "keypoints": [], "tags": []}
    taken = []
    unit = size / 128.0
    for _ in range(rng.randint(1, 2)):
        spot = _free_spot(rng, taken, w, h, int(18 * unit), int(36 * unit))
        if spot:
            x1, y1, x2, y2 = spot
            # Boxes are not square: trim one side a little.
            if rng.random() < 0.5:
                x2 -= rng.randint(0, (x2 - x1) // 3)
            else:
                y2 -= rng.randint(0, (y2 - y1) // 3)
            rec["bboxes"].append({"label": rng.choice(DEMO_LABELS["bboxes"]),
                                  "xtl": float(x1), "ytl": float(y1), "xbr": float(x2), "ybr": float(y2)})
    for _ in range(rng.randint(1, 2)):
        spot = _free_spot(rng, taken, w, h, int(22 * unit), int(40 * unit))
        if spot:
            x1, y1, x2, y2 = spot
            cx, cy, r = (x1 + x2) / 2, (y1 + y2) / 2, (x2 - x1) / 2
            n = rng.randint(4, 7)
            start = rng.uniform(0, 2 * math.pi)
            pts = []
            for k in range(n):
                a = start + 2 * math.pi * k / n
                rr = r * rng.uniform(0.75, 1.0)
                pts.append((round(cx + rr * math.cos(a), 1), round(cy + rr * math.sin(a), 1)))
            rec["polygons"].append({"label": rng.choice(DEMO_LABELS["polygons"]), "points": pts})
    for _ in range(rng.randint(1, 3)):
        spot = _free_spot(rng, taken, w, h, int(8 * unit), int(8 * unit))
        if spot:
            x1, y1, x2, y2 = spot
            rec["keypoints"].append({"label": "nest", "x": float((x1 + x2) // 2), "y": float((y1 + y2) // 2)})
    # One road across the image, drawn under everything else.
    left = rng.random() < 0.5
    if left:
        pts = [(0.0, float(rng.randint(8, h - 8))), (float(w // 2 + rng.randint(-w // 6, w // 6)),
               float(rng.randint(8, h - 8))), (float(w - 1), float(rng.randint(8, h - 8)))]
    else:
        pts = [(float(rng.randint(8, w - 8)), 0.0), (float(rng.randint(8, w - 8)),
               float(h // 2 + rng.randint(-h // 6, h // 6))), (float(rng.randint(8, w - 8)), float(h - 1))]
    rec["polylines"].append({"label": "road", "points": pts})
    for tag in DEMO_LABELS["tags"]:
        if rng.random() < 0.5:
            rec["tags"].append({"label": tag})
    return rec


def _demo_draw(rng, rec, path):
    tags = {t["label"] for t in rec["tags"]}
    base = 25 if "night" in tags else 110
    img = Image.new("RGB", (rec["width"], rec["height"]), (base, base, base + 10))
    d = ImageDraw.Draw(img)
    if "striped" in tags:
        for y in range(0, rec["height"], 8):
            d.rectangle([0, y, rec["width"], y + 2], fill=(base + 50, base + 50, base + 50))
    for p in rec["polylines"]:
        d.line(p["points"], fill=_DEMO_COLOURS[p["label"]], width=ROAD_WIDTH)
    for b in rec["bboxes"]:
        d.rectangle([b["xtl"], b["ytl"], b["xbr"] - 1, b["ybr"] - 1], fill=_DEMO_COLOURS[b["label"]])
    for p in rec["polygons"]:
        d.polygon(p["points"], fill=_DEMO_COLOURS[p["label"]])
    for k in rec["keypoints"]:
        r = NEST_RADIUS
        d.ellipse([k["x"] - r, k["y"] - r, k["x"] + r, k["y"] + r], fill=_DEMO_COLOURS[k["label"]])
    img.save(path)


def write_demo_dataset(root, n_train=60, n_holdout=12, image_size=128, seed=0):
    """A CVAT training set of `n_train` images and a held-back set of `n_holdout` images
    with their ground truth, all drawn so that every class has its own look."""
    rng = random.Random(seed)
    images_dir = os.path.join(root, "images")
    holdout_dir = os.path.join(root, "holdout")
    os.makedirs(images_dir, exist_ok=True)
    os.makedirs(holdout_dir, exist_ok=True)
    train = [_demo_record(rng, i, image_size, "train") for i in range(n_train)]
    holdout = [_demo_record(rng, i, image_size, "holdout") for i in range(n_holdout)]
    for rec in train:
        _demo_draw(rng, rec, os.path.join(images_dir, rec["name"]))
    for rec in holdout:
        _demo_draw(rng, rec, os.path.join(holdout_dir, rec["name"]))
    annotations = os.path.join(root, "annotations.xml")
    _write_cvat(annotations, train)
    truth = os.path.join(root, "holdout_truth.json")
    with open(truth, "w", encoding="utf-8") as f:
        json.dump(holdout, f, indent=2)
    return DemoDataset(root=root, annotations=annotations, images_dir=images_dir, holdout_dir=holdout_dir,
                       holdout_truth=truth, train_records=train, holdout_records=holdout)
