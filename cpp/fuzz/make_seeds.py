"""Writes the seed corpus of the fuzz harnesses (seeds/<harness>/), small files made
here from scratch: python3 cpp/fuzz/make_seeds.py. The files are committed; run it
again only to change them."""

import json
import os
import random
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

CVAT = """<?xml version="1.0" encoding="utf-8"?>
<annotations>
  <version>1.1</version>
  <image id="0" name="a.jpg" width="64" height="48">
    <box label="car" xtl="1.5" ytl="2" xbr="30" ybr="20.25" occluded="0"/>
    <polygon label="road" points="0,0;10,0;10,10;0,10"/>
    <polyline label="lane" points="1,1;5,5;9,2"/>
    <points label="eye" points="3,4;5,6"/>
    <tag label="day"/>
  </image>
  <image id="1" name="b/c.png" width="8" height="8"/>
</annotations>
"""

VOC = """<annotation>
  <folder>images</folder>
  <filename>a.jpg</filename>
  <size><width>64</width><height>48</height><depth>3</depth></size>
  <object><name>dog</name><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>30.5</xmax><ymax>20</ymax></bndbox></object>
  <object><name>cat</name><bndbox><xmin>x</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox></object>
</annotation>
"""

COCO = {
    "images": [{"id": 1, "file_name": "a.jpg", "width": 64, "height": 48, "tags": ["night", {"label": "rain"}]},
               {"id": 2.0, "file_name": "b.jpg"}, {"id": "3", "file_name": "c.jpg", "tags": "ab"}],
    "categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "face", "keypoints": ["l", "r"]}],
    "annotations": [
        {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "segmentation": [[0, 0, 5, 0, 5, 5]]},
        {"image_id": 2, "category_id": 2, "keypoints": [1, 2, 2, 3, 4, 0]},
        {"image_id": 1, "category_id": 1, "segmentation": [[1, 1, 4, 4]], "shape_type": "polyline"},
        {"image_id": "3", "category_id": 3, "shape_type": "tag"},
        {"image_id": 1, "category_id": 1, "iscrowd": 1, "segmentation": {"counts": [1], "size": [2, 2]}},
    ],
}

LABELME = {
    "imagePath": "..\\\\pics\\\\a.jpg", "imageWidth": 64, "imageHeight": 48, "flags": {"day": True, "night": False},
    "shapes": [
        {"label": "car", "shape_type": "rectangle", "points": [[1, 2], [30, 20]]},
        {"label": "road", "shape_type": "polygon", "points": [[0, 0], [10, 0], [10, 10]]},
        {"label": "lane", "shape_type": "linestrip", "points": [[1, 1], [5, 5]]},
        {"label": "eye", "shape_type": "point", "points": [[3, 4]]},
        {"label": "blob", "shape_type": "circle", "points": [[3, 4], [5, 5]]},
    ],
}


RESULTS = ("                  epoch,      train/box_loss,   metrics/precision(B),      metrics/recall(B),"
           "       metrics/mAP50(B),    metrics/mAP50-95(B),   metrics/mAP50-95(M)\n"
           "                      1,              1.234,                0.5,                0.25,"
           "                0.125,               0.0625,                  0.03\n"
           "                      2,              1.1,               nan,                0.5,   0.75,   0.5,  x\n")


def write(harness, name, content):
    folder = os.path.join(HERE, "seeds", harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content.encode("utf-8") if isinstance(content, str) else content)


def main():
    shutil.rmtree(os.path.join(HERE, "seeds"), ignore_errors=True)
    rng = random.Random(18)
    write("cvat", "images.xml", CVAT)
    write("cvat", "doctype.xml", '<!DOCTYPE annotations [<!ENTITY e "x">]><annotations>&e;</annotations>')
    write("cvat", "broken.xml", CVAT[: len(CVAT) // 2])
    write("voc", "objects.xml", VOC)
    write("voc", "namespaced.xml", VOC.replace("<annotation>", '<annotation xmlns="urn:x" a="1" b="2">', 1))
    write("coco", "entries.json", json.dumps(COCO))
    write("coco", "repeated_keys.json", '{"images": [{"id": 1, "file_name": "a", "id": 2}], "annotations": [], '
          '"annotations": [{"image_id": 2, "category_id": 1, "bbox": {"0": 1}}]}')
    write("coco", "python_values.json", json.dumps(COCO)[:-1] + ', "x": [NaN, -Infinity, 1e400, -1%s, "\\udc00\\ud800"]}'
          % ("0" * 30))
    write("coco", "python_ids.json", '{"images": [{"id": NaN, "file_name": "\\ud800"}, {"id": 1%s, "file_name": "b"}], '
          '"annotations": [{"image_id": NaN, "category_id": Infinity, "bbox": [1, NaN, 2, 2], '
          '"segmentation": [[1, 1, 5, 1, 5, 5, null]]}, {"image_id": 1%s, "category_id": 1}]}' % ("0" * 25, "0" * 25))
    write("labelme", "shapes.json", json.dumps(LABELME))
    write("labelme", "odd.json", '{"shapes": "xy", "flags": {"a": 1, "a": 0}, "imageWidth": "7"}')
    for mode, lines in [(0, "0 0.5 0.5 0.2 0.4\n1 0.1 0.1 0.9 0.1 0.5 0.9\n"),
                        (1, "7 0.5 0.5 0.2 0.4 0.1 0.1 2\n-1 .5 .5 .5 .5\r\nx y\n"),
                        (202, "images/a.jpg\n  /abs/b.png  \n\nc.JPG\n")]:
        write("yolo", f"mode{mode}.txt", bytes([mode]) + lines.encode())
    labels = ("<annotations><meta><task><labels><label><name> car </name></label><label><name>dog</name>"
              "</label></labels></task></meta><image name='b.jpg' subset='Train'>x<box label='dog'/>y</image>"
              "</annotations>")
    write("merge", "two.xml", CVAT + "\0" + labels)
    write("merge", "shared.xml", CVAT + "\0" + CVAT.replace('name="b/c.png"', 'name="d.png"'))
    write("merge", "deep.xml", "<a><image name='x'>" + "<b>" * 300 + "</b>" * 300 + "</image></a>\0<a/>")
    write("merge", "doctype.xml", '<!DOCTYPE a [<!ENTITY e "x">]><a><image name="&e;"/></a>\0<a><image/></a>')
    write("csv", "results.csv", RESULTS)
    write("csv", "quoted.csv", 'a,"b ""c""",d\r\n"multi\nline",,\re\n\n"open')
    write("csv", "segment.csv", RESULTS.replace("(B),    metrics/mAP50-95(M)", "(M),    metrics/mAP50-95(B)"))
    write("detect", "cvat.xml", CVAT)
    write("detect", "voc.xml", "<?xml version='1.0'?><!-- c --><annotation/>")
    write("detect", "coco.json", '{"images": [], "annotations": []}')
    write("detect", "labelme.json", '{"shapes": [], "images": []}')
    write("detect", "bom.json", b"\xef\xbb\xbf{}")
    write("detect", "python_values.json", '{"images": [NaN], "annotations": [1%s], "\\udfff": Infinity}' % ("0" * 30))
    for i, text in enumerate(["1_000", " -3.5e2 ", "nan", "0x10", "\u0663\u0664", "1,2;3,4;;5,6,7",
                              '{"a": [1, 2.5, "x", null, true, {"a": 1, "a": [false]}], "b": 18446744073709551615}',
                              "line one\r\nline two\x1cthree\u2028four"]):
        write("values", f"value{i}.txt", text)
    for i in range(6):
        header = bytes([i % 3, 20 + i, 24 - i, 1 + i % 2, 128, 40, 40, [32, 60, 250, 255, 8, 100][i],
                        [25, 50, 255, 0, 90, 120][i], 7, 30, 40, 10, 20, 60, 60, 50])
        write("decoders", f"map{i}.bin", header + bytes(rng.randrange(256) for _ in range(300)))


if __name__ == "__main__":
    main()
