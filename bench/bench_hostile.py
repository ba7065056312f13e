"""The dataset readers on hostile inputs against the standard library's readers of
the same bytes (json.load, xml.etree.ElementTree.parse): objects of very many keys,
an element of very many attributes, COCO image ids chosen to collide in a hash
table that takes integers as they are. Then the stitcher with huge gaps against
its default gap on the same chains. Each figure is the best of three runs; the
ratio is ours / the standard library's (or / the default gap).
"""

import json
import os
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import numpy as np  # noqa: E402

from trevok_engine.trevok_data import loaders  # noqa: E402
from trevok_infer import postprocess as pp  # noqa: E402

RUNS = 3
# The bucket count a table of 20,000 integer keys ends with in libstdc++: ids that
# are its multiples all fell into one bucket while integers hashed to themselves.
BUCKETS = 20753


def best(fn):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def load_json(path):
    with open(path, encoding="utf-8") as f:
        json.load(f)


def quiet(_line):
    pass


def coco_doc(image_ids, n_annotations):
    images = [{"id": i, "file_name": f"{k}.jpg", "width": 64, "height": 48} for k, i in enumerate(image_ids)]
    anns = [{"image_id": image_ids[k % len(image_ids)], "category_id": 1, "bbox": [1, 2, 3, 4]}
            for k in range(n_annotations)]
    return json.dumps({"images": images, "categories": [{"id": 1, "name": "a"}], "annotations": anns})


def cases(folder):
    keys = {f"k{i}": True for i in range(150_000)}
    many = {f"k{i}": 1 for i in range(50_000)}
    image = {"id": 1, "file_name": "a.jpg", "width": 4, "height": 3}
    yield ("LabelMe flags, 150,000 keys", "labelme",
           write(folder, "flags.json", json.dumps({"shapes": [], "flags": keys})))
    yield ("LabelMe label object, 50,000 keys", "labelme",
           write(folder, "label.json", json.dumps({"shapes": [{"label": many, "points": [[1, 2]],
                                                               "shape_type": "point"}]})))
    yield ("COCO image tags object, 50,000 keys", "coco",
           write(folder, "tags.json", json.dumps({"images": [{**image, "tags": many}], "annotations": []})))
    yield ("COCO bbox object, 50,000 keys", "coco",
           write(folder, "bbox.json", json.dumps({"images": [image], "annotations": [
               {"image_id": 1, "category_id": 1, "bbox": many}]})))
    yield ("COCO 20,000 colliding ids, 100,000 annotations", "coco",
           write(folder, "colliding.json", coco_doc([k * BUCKETS for k in range(1, 20_001)], 100_000)))
    yield ("COCO 20,000 spread ids, 100,000 annotations", "coco",
           write(folder, "spread.json", coco_doc(list(range(1, 20_001)), 100_000)))
    attrs = " ".join(f'a{i}="{i}"' for i in range(100_000))
    yield ("VOC root of 100,000 attributes", "voc",
           write(folder, "attrs.xml", f"<annotation {attrs}><filename>a.jpg</filename></annotation>"))


def bench_readers(folder):
    readers = {"labelme": loaders._load_labelme, "coco": loaders._load_coco, "voc": loaders._load_voc}
    print(f"{'input':50s} {'MB':>6s} {'ours s':>8s} {'stdlib s':>9s} {'ratio':>6s}")
    for title, fmt, path in cases(folder):
        ours = best(lambda: readers[fmt](path, None, quiet))
        stdlib = best(lambda: ET.parse(path) if fmt == "voc" else load_json(path))
        mb = os.path.getsize(path) / 1e6
        print(f"{title:50s} {mb:6.1f} {ours:8.3f} {stdlib:9.3f} {ours / stdlib:6.2f}")


def bench_stitching():
    rng = np.random.default_rng(0)
    print(f"\n{'stitching the skeleton of a noise map':50s} {'ends':>6s} {'s':>8s} {'default s':>9s} {'ratio':>6s}")
    for side, gap, turn in [(512, 100.0, 35.0), (256, 1e6, 180.0), (512, 1e6, 180.0)]:
        mask = (rng.random((side, side)) > 0.5).astype(np.uint8) * 255
        chains = pp.trace_polylines(pp.skeletonize(mask), 0)
        ours = best(lambda: pp.stitch_chains(chains, gap, turn))
        default = best(lambda: pp.stitch_chains(chains, pp.POLYLINE_GAP_BRIDGE))
        title = f"{side}x{side}, gap_bridge {gap:g}, max_turn_deg {turn:g}"
        print(f"{title:50s} {2 * len(chains):6d} {ours:8.3f} {default:9.3f} {ours / default:6.2f}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        bench_readers(folder)
    bench_stitching()


if __name__ == "__main__":
    main()
