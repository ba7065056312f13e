"""Dataset ingestion speed and memory: the core's COCO and CVAT readers against
plain-Python readers (json.load / xml.etree.ElementTree) that build the same records.

A generated dataset of 20,000 images and 150,000 polygon annotations (8 to 40 points)
is written once as COCO JSON and as CVAT XML. Each reader runs in its own child
process (five runs: the best and the median; peak resident memory measured over the
load), the records of both readers are checked equal, and the time ratios (of the
best runs and of the medians) and peak memory are printed. Targets: COCO at least 10x, CVAT at least 5x, less peak memory than the baseline.
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

N_IMAGES = 20_000
N_ANNOTATIONS = 150_000
LABELS = ["car", "person", "tree", "road", "building", "sign", "bike", "dog"]
RUNS = 5


# ---- The generated dataset ------------------------------------------------------

def generate(folder, seed=0):
    rng = random.Random(seed)
    images = [{"id": i + 1, "file_name": f"frames/img_{i:05d}.jpg", "width": 1920, "height": 1080}
              for i in range(N_IMAGES)]
    anns = []
    for a in range(N_ANNOTATIONS):
        n = rng.randint(8, 40)
        cx, cy = rng.uniform(100, 1800), rng.uniform(100, 980)
        ring = []
        for _ in range(n):
            ring += [round(cx + rng.uniform(-80, 80), 2), round(cy + rng.uniform(-80, 80), 2)]
        xs, ys = ring[0::2], ring[1::2]
        anns.append({"id": a + 1, "image_id": rng.randint(1, N_IMAGES), "category_id": rng.randint(1, len(LABELS)),
                     "segmentation": [ring], "iscrowd": 0, "area": 1.0,
                     "bbox": [min(xs), min(ys), round(max(xs) - min(xs), 2), round(max(ys) - min(ys), 2)]})
    cats = [{"id": i + 1, "name": name, "supercategory": "thing"} for i, name in enumerate(LABELS)]
    coco_path = os.path.join(folder, "instances.json")
    with open(coco_path, "w", encoding="utf-8") as f:
        json.dump({"info": {"description": "bench"}, "images": images, "annotations": anns, "categories": cats}, f)

    by_image = defaultdict(list)
    for a in anns:
        by_image[a["image_id"]].append(a)
    cvat_path = os.path.join(folder, "annotations.xml")
    with open(cvat_path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<annotations>\n  <version>1.1</version>\n')
        for im in images:
            f.write(f'  <image id="{im["id"] - 1}" name="{im["file_name"]}" width="1920" height="1080">\n')
            for a in by_image[im["id"]]:
                ring = a["segmentation"][0]
                pts = ";".join(f"{ring[i]:.2f},{ring[i + 1]:.2f}" for i in range(0, len(ring), 2))
                f.write(f'    <polygon label="{LABELS[a["category_id"] - 1]}" source="manual" occluded="0" '
                        f'points="{pts}" z_order="0">\n    </polygon>\n')
            f.write("  </image>\n")
        f.write("</annotations>\n")
    return coco_path, cvat_path


# ---- Baselines: the same records with the standard library ---------------------

def _given(v):
    return v is not None and v is not False and v != 0 and v != "" and v != [] and v != {}


def _ring(ring):
    return [(float(ring[i]), float(ring[i + 1])) for i in range(0, len(ring) - 1, 2)]


def baseline_coco(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    cats = {c.get("id"): c for c in data.get("categories", [])}
    skipped = defaultdict(int)
    images, by_id = [], {}
    for im in data.get("images", []):
        if not _given(im.get("file_name")):
            skipped["image entries without file_name"] += 1
            continue
        key = im.get("id")
        if key in by_id:
            skipped["image entries with duplicate id (first kept)"] += 1
            continue
        rec = {"id": str(key if "id" in im else len(images)), "name": im["file_name"],
               "width": int(im.get("width") or 0), "height": int(im.get("height") or 0),
               "bboxes": [], "polygons": [], "polylines": [], "keypoints": [], "tags": []}
        for t in im.get("tags") or []:
            label = t if isinstance(t, str) else str(t.get("label", ""))
            if label:
                rec["tags"].append({"label": label})
        by_id[key] = rec
        images.append(rec)
    for ann in data.get("annotations", []):
        try:
            rec = by_id.get(ann.get("image_id"))
            if rec is None:
                skipped["annotations with unknown image_id"] += 1
                continue
            cid = ann.get("category_id")
            if cid is None:
                skipped["annotations without category_id"] += 1
                continue
            cat = cats.get(cid, {})
            cname = str(cat["name"]) if "name" in cat else str(cid)
            seg, kps, bbox = ann.get("segmentation"), ann.get("keypoints"), ann.get("bbox")
            if _given(ann.get("iscrowd")):
                skipped["iscrowd (RLE) annotations"] += 1
                continue
            if ann.get("shape_type") == "tag":
                rec["tags"].append({"label": cname})
                continue
            if ann.get("shape_type") == "polyline" and isinstance(seg, list):
                for ring in seg:
                    if isinstance(ring, list) and len(pts := _ring(ring)) >= 2:
                        rec["polylines"].append({"label": cname, "points": pts})
                continue
            emitted = False
            had_geometry = _given(kps) or _given(seg) or _given(bbox)
            if _given(kps):
                names = cat.get("keypoints") or []
                for i in range(0, len(kps) - 2, 3):
                    x, y, v = kps[i], kps[i + 1], kps[i + 2]
                    if _given(v) and float(v) > 0:
                        label = names[i // 3] if i // 3 < len(names) else cname
                        rec["keypoints"].append({"label": str(label), "x": float(x), "y": float(y)})
                        emitted = True
            if isinstance(seg, list) and seg:
                for ring in seg:
                    if isinstance(ring, list) and len(pts := _ring(ring)) >= 3:
                        rec["polygons"].append({"label": cname, "points": pts})
                        emitted = True
            elif isinstance(seg, dict):
                skipped["RLE segmentations (bbox used instead when present)"] += 1
            if _given(bbox) and len(bbox) == 4:
                x, y, w, h = (float(v) for v in bbox)
                if w > 0 and h > 0:
                    rec["bboxes"].append({"label": cname, "xtl": x, "ytl": y, "xbr": x + w, "ybr": y + h})
                    continue
            if emitted:
                continue
            if had_geometry:
                skipped["annotations with unusable geometry"] += 1
                continue
            rec["tags"].append({"label": cname})
        except (TypeError, ValueError):
            skipped["annotations with non-numeric values"] += 1
    labels = sorted({e["label"] for r in images for k in ("bboxes", "polygons", "polylines", "keypoints", "tags")
                     for e in r[k]})
    return images, labels


def _points(text):
    out = []
    for piece in text.strip().split(";"):
        piece = piece.strip()
        if not piece:
            continue
        xy = piece.split(",")
        if len(xy) != 2:
            continue
        try:
            out.append((float(xy[0]), float(xy[1])))
        except ValueError:
            continue
    return out


def baseline_cvat(path):
    root = ET.parse(path).getroot()
    labels, images = set(), []
    for el in root.findall("image"):
        rec = {"id": el.get("id", "0"), "name": el.get("name", ""), "width": int(el.get("width", 0)),
               "height": int(el.get("height", 0)), "bboxes": [], "polygons": [], "polylines": [],
               "keypoints": [], "tags": []}
        for b in el.findall("box"):
            label = b.get("label", "")
            labels.add(label)
            rec["bboxes"].append({"label": label, "xtl": float(b.get("xtl", 0)), "ytl": float(b.get("ytl", 0)),
                                  "xbr": float(b.get("xbr", 0)), "ybr": float(b.get("ybr", 0))})
        for kind, key, least in (("polygon", "polygons", 3), ("polyline", "polylines", 2)):
            for p in el.findall(kind):
                label = p.get("label", "")
                labels.add(label)
                pts = _points(p.get("points", ""))
                if len(pts) >= least:
                    rec[key].append({"label": label, "points": pts})
        for p in el.findall("points"):
            label = p.get("label", "")
            labels.add(label)
            for x, y in _points(p.get("points", "")):
                rec["keypoints"].append({"label": label, "x": x, "y": y})
        for t in el.findall("tag"):
            label = t.get("label", "")
            labels.add(label)
            rec["tags"].append({"label": label})
        images.append(rec)
    return images, sorted(labels)


def native_coco(path):
    from trevok_engine.trevok_data.loaders import load_dataset

    return load_dataset(path, fmt="coco", log_fn=lambda line: None)


def native_cvat(path):
    from trevok_engine.trevok_data.loaders import load_dataset

    return load_dataset(path, fmt="cvat", log_fn=lambda line: None)


READERS = {"coco-core": native_coco, "coco-baseline": baseline_coco,
           "cvat-core": native_cvat, "cvat-baseline": baseline_cvat}


# ---- Measuring ------------------------------------------------------------------

def _peak_rss_kib():
    # VmHWM belongs to this process image alone (ru_maxrss would carry the parent's peak across exec).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def child(reader, path):
    """Runs one reader RUNS times; prints the best and the median seconds and the peak memory the load added."""
    fn = READERS[reader]
    import trevok_engine._native  # noqa: F401  (imports are not part of the load)
    import trevok_engine.trevok_data.loaders  # noqa: F401
    import trevok_engine.trevok_data.split_annotations  # noqa: F401
    base = _peak_rss_kib()
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        result = fn(path)
        times.append(time.perf_counter() - t0)
        del result
    peak = _peak_rss_kib()
    times.sort()
    print(json.dumps({"seconds": times[0], "median": times[len(times) // 2], "peak_mib": (peak - base) / 1024.0}))


def measure(reader, path):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", reader, path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        coco_path, cvat_path = generate(tmp)
        print(f"dataset: {N_IMAGES} images, {N_ANNOTATIONS} polygons of 8-40 points "
              f"(COCO {os.path.getsize(coco_path) / 2**20:.0f} MiB, CVAT {os.path.getsize(cvat_path) / 2**20:.0f} MiB, "
              f"written in {time.perf_counter() - t0:.1f} s)")
        ok = True
        for fmt, path, target in (("coco", coco_path, 10.0), ("cvat", cvat_path, 5.0)):
            same = READERS[f"{fmt}-core"](path) == READERS[f"{fmt}-baseline"](path)
            core = measure(f"{fmt}-core", path)
            base = measure(f"{fmt}-baseline", path)
            ratio = base["seconds"] / core["seconds"]
            median_ratio = base["median"] / core["median"]
            print(f"{fmt}: core {core['seconds']:.3f} s (median {core['median']:.3f} s), baseline {base['seconds']:.3f} s "
                  f"(median {base['median']:.3f} s), speed-up {ratio:.1f}x, of the medians {median_ratio:.1f}x "
                  f"(target {target:.0f}x); peak memory core {core['peak_mib']:.0f} MiB, "
                  f"baseline {base['peak_mib']:.0f} MiB; same records: {same}")
            if not same:
                ok = False
            if ratio < target or core["peak_mib"] >= base["peak_mib"]:
                print(f"  note: {fmt} is below its target on this machine")
        if not ok:
            print("records differ between the core and the baseline")
            sys.exit(1)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
