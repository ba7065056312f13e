"""The dataset readers on hostile inputs against the standard library's readers of
the same bytes (json.load, xml.etree.ElementTree.parse): objects of very many keys,
an element of very many attributes, COCO image ids chosen to collide in a hash
table that takes integers as they are. Then the stitcher with huge gaps against
its default gap on the same chains. Then the hostile files of the merge, training
and data.yaml: deep nesting through the merge (refused, and a legal depth merged),
a COCO polygon with a vertex past the int32 range loaded and drawn as a training
mask, a data.yaml of nested aliases and one of a long names list, each against the
standard parse of the same bytes (ElementTree, json.load, PyYAML's pure-Python
safe_load). Each figure is the best of three runs; the ratio is ours / the standard
library's (or / the default gap).
"""

import json
import os
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import yaml  # noqa: E402

from trevok_engine import merge_xml_annotations as mx  # noqa: E402
from trevok_engine.trevok_data import loaders  # noqa: E402
from trevok_engine.trevok_polygon_seg.train_polygon_seg import PolygonSegDataset  # noqa: E402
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


def refused(fn):
    """Runs `fn`, which is to refuse its input with a ValueError."""
    try:
        fn()
    except ValueError:
        return
    raise AssertionError("the hostile input was accepted")


def merged(paths, out):
    parsed = [(p, *mx.parse_xml(p)) for p in paths]
    labels = mx.merge_labels([entry[2] for entry in parsed])
    mx.save_xml(mx.build_merged_xml(parsed, labels), out)


def hostile_cases(folder):
    small = write(folder, "small.xml", "<annotations><image name='b.jpg'/></annotations>")
    deep = write(folder, "deep.xml", "<annotations><image name='a'>" + "<a>" * 1_200_000 + "</a>" * 1_200_000
                 + "</image></annotations>")
    yield ("merge: 1.2 M levels deep (refused)", deep, lambda: refused(lambda: mx.parse_xml(deep)),
           lambda: ET.parse(deep))
    legal = "<annotations>" + ("<image name='x'>" + "<a>" * 250 + "</a>" * 250 + "</image>") * 400 + "</annotations>"
    legal = write(folder, "legal.xml", legal.replace("name='x'", "name='{}'").format(*range(400)))
    out = os.path.join(folder, "merged.xml")
    yield ("merge: 400 images 252 levels deep, merged", legal, lambda: merged([legal, small], out),
           lambda: ET.parse(legal))

    image = os.path.join(folder, "img.png")
    cv2.imwrite(image, np.zeros((200, 400, 3), np.uint8))

    def sample(name, polygon):
        coco = write(folder, name, json.dumps({
            "images": [{"id": 1, "file_name": "img.png", "width": 400, "height": 200}],
            "categories": [{"id": 1, "name": "a"}],
            "annotations": [{"image_id": 1, "category_id": 1, "segmentation": [polygon]}]}))

        def load_and_draw():
            images, labels = loaders.load_dataset(coco, folder, log_fn=quiet)
            PolygonSegDataset(images, folder, 512, labels, False)[0]

        return coco, load_and_draw, lambda: load_json(coco)

    # Drawn uncut, the far vertex took 16 s a sample; the frame-sized polygon is the yardstick.
    yield ("training: a vertex at 1e12, loaded and drawn", *sample("far.json", [1e12, 1, 5, 5, 1, -1e12]))
    yield ("training: a frame-sized polygon, loaded and drawn", *sample("frame.json", [0, 0, 399, 0, 399, 199]))

    laughs = "l0: &l0 [x]\n" + "".join(f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]\n"
                                         for i in range(1, 10))
    bomb = write(folder, "data.yaml", laughs + "names: *l9\n")
    yield ("data.yaml: names of nested aliases (refused)", bomb,
           lambda: refused(lambda: loaders._load_yolo(bomb, None, quiet)),
           lambda: yaml.safe_load(open(bomb, encoding="utf-8")))

    # A long names list: the C parser where PyYAML has it, against the pure-Python one.
    names = write(folder, "names.yaml", "names: [" + ", ".join(f"class_{i:06d}" for i in range(20_000)) + "]\n")
    yield ("data.yaml: names list of 20,000 classes", names,
           lambda: loaders._yolo_description(names),
           lambda: yaml.safe_load(open(names, encoding="utf-8")))


def bench_hostile(folder):
    print(f"\n{'hostile file':50s} {'KB':>8s} {'ours s':>8s} {'stdlib s':>9s} {'ratio':>7s}")
    for title, path, ours_fn, stdlib_fn in hostile_cases(folder):
        ours, stdlib = best(ours_fn), best(stdlib_fn)
        print(f"{title:50s} {os.path.getsize(path) / 1e3:8.1f} {ours:8.4f} {stdlib:9.4f} {ours / stdlib:7.2f}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        bench_readers(folder)
    bench_stitching()
    with tempfile.TemporaryDirectory() as folder:
        bench_hostile(folder)


if __name__ == "__main__":
    main()
