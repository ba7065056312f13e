"""CVAT merge speed against the plain Python route.

Two CVAT files of 50,000 shapes each (2,500 images x 20 shapes of five kinds, labels with
attributes): the merge tool's functions versus the same merge built with ElementTree and
pretty-printed by minidom. Both run in this process on the same files and write the same bytes.
"""

import os
import random
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

import merge_minidom  # noqa: E402
from trevok_engine import merge_xml_annotations as mx  # noqa: E402

IMAGES, SHAPES = 2500, 20
LABELS = ("car", "person", "tree", "road sign", "building", "lane")


def shape(rng, i):
    label = rng.choice(LABELS)
    kind = i % 5
    if kind == 0:
        x, y = rng.uniform(0, 900), rng.uniform(0, 600)
        return (f'    <box label="{label}" source="manual" occluded="0" xtl="{x:.2f}" ytl="{y:.2f}" '
                f'xbr="{x + 40:.2f}" ybr="{y + 30:.2f}" z_order="0">\n'
                f'      <attribute name="score">{rng.random():.3f}</attribute>\n    </box>\n')
    n = {1: 8, 2: 6, 3: 1, 4: 0}[kind]
    if kind == 4:
        return f'    <tag label="{label}" source="manual"/>\n'
    pts = ";".join(f"{rng.uniform(0, 1000):.2f},{rng.uniform(0, 700):.2f}" for _ in range(n))
    tag = {1: "polygon", 2: "polyline", 3: "points"}[kind]
    return f'    <{tag} label="{label}" source="manual" occluded="0" points="{pts}" z_order="0"/>\n'


def cvat_file(path, prefix, rng):
    parts = ['<?xml version="1.0" encoding="utf-8"?>\n<annotations>\n  <version>1.1</version>\n  <meta>\n'
             "    <task>\n      <labels>\n"]
    for label in LABELS:
        parts.append(f"        <label>\n          <name>{label}</name>\n          <color>#ff0000</color>\n"
                     "          <attributes>\n            <attribute>\n              <name>score</name>\n"
                     "            </attribute>\n          </attributes>\n        </label>\n")
    parts.append("      </labels>\n    </task>\n  </meta>\n")
    for i in range(IMAGES):
        parts.append(f'  <image id="{i}" name="{prefix}_{i:05}.jpg" width="1024" height="768">\n')
        parts.extend(shape(rng, k) for k in range(SHAPES))
        parts.append("  </image>\n")
    parts.append("</annotations>\n")
    Path(path).write_text("".join(parts), encoding="utf-8")


def native(paths, out):
    parsed = [(p, *mx.parse_xml(p)) for p in paths]
    assert not mx.check_duplicates(parsed)
    labels = mx.merge_labels([entry[2] for entry in parsed])
    mx.save_xml(mx.build_merged_xml(parsed, labels), out)


def plain(paths, out):
    Path(out).write_text(merge_minidom.merged_text(paths), encoding="utf-8")


def best_of(fn, *args, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    rng = random.Random(0)
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, "a.xml"), os.path.join(tmp, "b.xml")]
        cvat_file(paths[0], "a", rng)
        cvat_file(paths[1], "b", rng)
        out_native, out_plain = os.path.join(tmp, "n.xml"), os.path.join(tmp, "p.xml")
        t_native = best_of(native, paths, out_native, repeat=5)
        t_plain = best_of(plain, paths, out_plain, repeat=2)
        same = Path(out_native).read_bytes() == Path(out_plain).read_bytes()
        size = os.path.getsize(out_native) / 1e6
    print(f"merge 2 x {IMAGES * SHAPES} shapes ({size:.1f} MB out): native {t_native * 1e3:.0f} ms, "
          f"ElementTree+minidom {t_plain * 1e3:.0f} ms, {t_plain / t_native:.1f}x; same bytes: {same}")
    if not same:
        raise SystemExit("the two routes wrote different files")


if __name__ == "__main__":
    main()
