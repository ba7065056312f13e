"""COCO reading: image entries, annotation rules, skip counts, file choice."""

import gc
import json
import os

import pytest
from PIL import Image

from trevok_engine.trevok_data.loaders import _coco_annotation, _empty_image, _load_coco, detect_format, load_dataset

NON_NUMERIC = "annotations with non-numeric values"
UNUSABLE = "annotations with unusable geometry"
RLE = "RLE segmentations (bbox used instead when present)"


def load(tmp_path, doc, img_dir=None, name="c.json"):
    path = os.path.join(tmp_path, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
    lines = []
    images, labels = _load_coco(path, img_dir, lines.append)
    return images, labels, lines


def one(tmp_path, ann, cats=None):
    """Entries of one annotation on image 1 and the skip report."""
    doc = {"images": [{"id": 1, "file_name": "a.jpg", "width": 10, "height": 10}],
           "categories": cats if cats is not None else [{"id": 1, "name": "car"}],
           "annotations": [{"image_id": 1, "category_id": 1, **ann}]}
    images, _, lines = load(tmp_path, doc)
    im = images[0]
    got = {k: im[k] for k in ("bboxes", "polygons", "polylines", "keypoints", "tags") if im[k]}
    return got, lines


def box(x1, y1, x2, y2, label="car"):
    return {"label": label, "xtl": x1, "ytl": y1, "xbr": x2, "ybr": y2}


def skip(n, reason):
    return f"  ! skipped {n} {reason}"


@pytest.mark.parametrize("ann, entries, lines", [
    ({"bbox": [10, 20, 30, 40]}, {"bboxes": [box(10.0, 20.0, 40.0, 60.0)]}, []),
    ({"bbox": [10, 20, 0, 40]}, {}, [skip(1, UNUSABLE)]),
    ({"bbox": [1, 2, 3, 4, 5]}, {}, [skip(1, UNUSABLE)]),
    ({"bbox": "1234"}, {"bboxes": [box(1.0, 2.0, 4.0, 6.0)]}, []),
    ({"segmentation": [[0, 0, 4, 0, 4, 4, 0, 4]], "bbox": [0, 0, 10, 10]},
     {"polygons": [{"label": "car", "points": [(0.0, 0.0), (4.0, 0.0), (4.0, 4.0), (0.0, 4.0)]}],
      "bboxes": [box(0.0, 0.0, 10.0, 10.0)]}, []),
    ({"segmentation": [[1, 2, 3, 4, 5, 6, 7]]},
     {"polygons": [{"label": "car", "points": [(1.0, 2.0), (3.0, 4.0), (5.0, 6.0)]}]}, []),
    ({"segmentation": [[1, 1, 5, 1, 5, 5, None]]},  # an unpaired last value is never read
     {"polygons": [{"label": "car", "points": [(1.0, 1.0), (5.0, 1.0), (5.0, 5.0)]}]}, []),
    ({"shape_type": "polyline", "segmentation": [[1, 1, 5, 1, "x"]]},
     {"polylines": [{"label": "car", "points": [(1.0, 1.0), (5.0, 1.0)]}]}, []),
    ({"segmentation": [[1, 2, 3, 4]]}, {}, [skip(1, UNUSABLE)]),
    ({"segmentation": [[1, 2, 3, 4, 5, 6], 7]},
     {"polygons": [{"label": "car", "points": [(1.0, 2.0), (3.0, 4.0), (5.0, 6.0)]}]}, []),
    ({"segmentation": {"counts": "x", "size": [1, 1]}, "bbox": [1, 1, 2, 2]},
     {"bboxes": [box(1.0, 1.0, 3.0, 3.0)]}, [skip(1, RLE)]),
    ({"segmentation": {"counts": "x"}}, {}, [skip(1, RLE), skip(1, UNUSABLE)]),
    ({"iscrowd": 1, "bbox": [1, 1, 2, 2]}, {}, [skip(1, "iscrowd (RLE) annotations")]),
    ({"iscrowd": True, "shape_type": "tag"}, {}, [skip(1, "iscrowd (RLE) annotations")]),
    ({"iscrowd": 0, "bbox": [1, 1, 2, 2]}, {"bboxes": [box(1.0, 1.0, 3.0, 3.0)]}, []),
    ({"shape_type": "tag", "bbox": [1, 1, 2, 2]}, {"tags": [{"label": "car"}]}, []),
    ({"shape_type": "polyline", "segmentation": [[0, 0, 10, 10], [5, 5]], "bbox": [1, 1, 2, 2]},
     {"polylines": [{"label": "car", "points": [(0.0, 0.0), (10.0, 10.0)]}]}, []),
    ({"shape_type": "Polyline", "segmentation": [[0, 0, 10, 10]]}, {}, [skip(1, UNUSABLE)]),
    ({"keypoints": [1, 2, 2, 3, 4]}, {"keypoints": [{"label": "car", "x": 1.0, "y": 2.0}]}, []),
    ({"keypoints": [1, 2, 0]}, {}, [skip(1, UNUSABLE)]),
    ({}, {"tags": [{"label": "car"}]}, []),
    ({"bbox": ["a", 1, 1, 1], "keypoints": [5, 6, 2]},
     {"keypoints": [{"label": "car", "x": 5.0, "y": 6.0}]}, [skip(1, NON_NUMERIC)]),
    ({"bbox": 5}, {}, [skip(1, NON_NUMERIC)]),
    ({"segmentation": [[1, None, 3, 4, 5, 6]]}, {}, [skip(1, NON_NUMERIC)]),
    ({"bbox": [" 1", "2.5", True, "1e1"]}, {"bboxes": [box(1.0, 2.5, 2.0, 12.5)]}, []),
])
def test_annotation_rules(tmp_path, ann, entries, lines):
    assert one(tmp_path, ann) == (entries, lines)


def test_keypoint_names_and_visibility(tmp_path):
    cats = [{"id": 1, "name": "face", "keypoints": ["nose", "eye", "ear"]}]
    got, _ = one(tmp_path, {"keypoints": [10, 20, 2, 0, 0, 0, 30, 40, 1]}, cats)
    assert got == {"keypoints": [{"label": "nose", "x": 10.0, "y": 20.0}, {"label": "ear", "x": 30.0, "y": 40.0}]}
    cats = [{"id": 1, "name": "face", "keypoints": ["a", "b"]}]
    got, _ = one(tmp_path, {"keypoints": [1, 1, 2, 2, 2, 2, 3, 3, 2, 4, 4, 2]}, cats)
    assert [k["label"] for k in got["keypoints"]] == ["a", "b", "face", "face"]


def test_category_labels(tmp_path):
    assert one(tmp_path, {"category_id": 9, "bbox": [0, 0, 1, 1]})[0]["bboxes"][0]["label"] == "9"
    assert one(tmp_path, {"category_id": 2.5}, cats=[])[0] == {"tags": [{"label": "2.5"}]}
    cats = [{"id": 1, "name": "old"}, {"id": 1.0, "name": "new"}, {"id": 2}]
    assert one(tmp_path, {}, cats)[0] == {"tags": [{"label": "new"}]}
    assert one(tmp_path, {"category_id": 2}, cats)[0] == {"tags": [{"label": "2"}]}
    assert one(tmp_path, {"category_id": True}, cats)[0] == {"tags": [{"label": "new"}]}
    assert one(tmp_path, {}, [{"id": 1, "name": ["x", None, 1.0, {"k": True}]}])[0] == {
        "tags": [{"label": "['x', None, 1.0, {'k': True}]"}]}


def test_image_entries_ids_and_tags(tmp_path):
    doc = {
        "images": [
            {"id": 3, "file_name": "x.jpg", "width": 640, "height": 480,
             "tags": ["night", {"label": "rain"}, {"label": ""}, "", {"other": 1}]},
            {"id": 5, "file_name": "y.jpg", "width": 640.7, "height": "48"},
            {"id": 5, "file_name": "dup.jpg"},
            {"file_name": "noid.jpg"},
            {"file_name": "noid2.jpg"},
            {"id": 6, "file_name": ""},
            {"id": 7.0, "file_name": "seven.jpg"},
        ],
        "annotations": [
            {"image_id": 5, "category_id": 1},
            {"image_id": "5", "category_id": 1},
            {"category_id": 2},
            {"image_id": 7, "category_id": 3},
            {"image_id": 3},
            {"image_id": 3, "category_id": None},
            {"image_id": [3], "category_id": 1},
        ],
    }
    images, labels, lines = load(tmp_path, doc)
    assert [(im["id"], im["name"], im["width"], im["height"]) for im in images] == [
        ("3", "x.jpg", 640, 480), ("5", "y.jpg", 640, 48), ("2", "noid.jpg", 0, 0), ("7.0", "seven.jpg", 0, 0)]
    assert images[0]["tags"] == [{"label": "night"}, {"label": "rain"}]
    assert images[1]["tags"] == [{"label": "1"}]
    assert images[2]["tags"] == [{"label": "2"}]
    assert images[3]["tags"] == [{"label": "3"}]
    assert labels == ["1", "2", "3", "night", "rain"]
    assert lines == [skip(1, NON_NUMERIC), skip(1, "annotations with unknown image_id"),
                     skip(2, "annotations without category_id"), skip(2, "image entries with duplicate id (first kept)"),
                     skip(1, "image entries without file_name")]


def test_repeated_keys_count_once_as_in_a_dict(tmp_path):
    # json.load keeps one key of each name: len() and iteration see it once.
    raw = ('{"images": [{"id": 1, "file_name": "a.jpg", "tags": {"night": 1, "night": 0, "rain": 1}}],'
           ' "categories": [{"id": 1, "name": "car"}],'
           ' "annotations": [{"image_id": 1, "category_id": 1, "keypoints": {"a": 1, "a": 2, "a": 3}},'
           ' {"image_id": 1, "category_id": 1, "bbox": {"a": 1, "b": 2, "b": 3, "c": 4}}]}')
    images, _, lines = load(tmp_path, raw)
    assert images[0]["tags"] == [{"label": "night"}, {"label": "rain"}]
    assert lines == [skip(2, UNUSABLE)]


def test_many_annotations_in_any_image_order(tmp_path):
    # Enough annotations that the reader hands entries over in several batches while it reads,
    # over a megabyte of them so that they are parsed in runs, the categories coming after them.
    n_images, n_anns = 40, 5000
    note = "n" * 200
    images = [{"id": i, "file_name": f"{i}.jpg", "tags": ["t"] if i % 3 == 0 else []} for i in range(n_images)]
    anns, expected = [], {i: {"polygons": [], "bboxes": [], "tags": [{"label": "t"}] if i % 3 == 0 else []}
                          for i in range(n_images)}
    for a in range(n_anns):
        im, label = (a * 7919) % n_images, "late" if a > 4000 else "car"
        cat = 2 if label == "late" else 1
        if a % 997 == 0:  # a value that is not a number keeps what the annotation added before it
            anns.append({"image_id": im, "category_id": cat, "segmentation": [[0, 0, 1, 0, 1, 1]], "bbox": [0, "x", 1, 1]})
            expected[im]["polygons"].append({"label": label, "points": [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0)]})
            continue
        anns.append({"image_id": im, "category_id": cat, "segmentation": [[a, 0, 1, a, 2, 2]], "bbox": [a, 0, 2, 3],
                     "note": note})
        expected[im]["polygons"].append({"label": label, "points": [(float(a), 0.0), (1.0, float(a)), (2.0, 2.0)]})
        expected[im]["bboxes"].append({"label": label, "xtl": float(a), "ytl": 0.0, "xbr": a + 2.0, "ybr": 3.0})
    doc = {"images": images, "annotations": anns, "categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "late"}]}
    assert len(json.dumps(doc)) > 1 << 20
    records, labels, lines = load(tmp_path, doc)
    assert [r["id"] for r in records] == [str(i) for i in range(n_images)]
    assert [{k: r[k] for k in ("polygons", "bboxes", "tags")} for r in records] == [expected[i] for i in range(n_images)]
    assert labels == ["car", "late", "t"]
    assert lines == [skip(6, NON_NUMERIC)]
    # Polygon entries and their points cannot form cycles: the collector is spared them.
    entry = records[1]["polygons"][0]
    assert not gc.is_tracked(entry) and not gc.is_tracked(entry["points"]) and gc.is_tracked(records[1])
    with pytest.raises(TypeError, match="an annotation is not an object"):
        load(tmp_path, {**doc, "annotations": anns + [7]}, name="bad.json")
    raw = json.dumps({**doc, "annotations": anns + [7] + anns[:2000] + ["BROKEN"]}).replace('"BROKEN"', "{]")
    with pytest.raises(json.JSONDecodeError):  # a syntax error further on still comes first
        load(tmp_path, raw, name="worse.json")


def test_size_read_from_the_image_only_when_missing(tmp_path):
    Image.new("RGB", (33, 22)).save(tmp_path / "real.png")
    doc = {"images": [{"id": 1, "file_name": "real.png", "width": 0, "height": 480},
                      {"id": 2, "file_name": "gone.png", "width": 0, "height": 480},
                      {"id": 3, "file_name": "real.png", "width": 640, "height": 480},
                      {"id": 4, "file_name": "real.png", "width": "abc"},
                      {"id": 5, "file_name": str(tmp_path / "real.png")}],
           "annotations": []}
    images, _, _ = load(tmp_path, doc, img_dir=str(tmp_path))
    assert [(im["width"], im["height"]) for im in images] == [(33, 22), (0, 480), (640, 480), (33, 22), (33, 22)]
    images, _, _ = load(tmp_path, {"images": doc["images"][:3], "annotations": []}, img_dir="")
    assert [(im["width"], im["height"]) for im in images] == [(0, 480), (0, 480), (640, 480)]
    with pytest.raises(ValueError, match="invalid literal for int"):
        load(tmp_path, {"images": [{"id": 1, "file_name": "gone.png", "width": "abc"}]}, img_dir=str(tmp_path))
    with pytest.raises(ValueError, match="invalid literal for int"):
        load(tmp_path, {"images": [{"id": 1, "file_name": "a", "width": "640.5", "height": 1}]})


def test_size_callback_errors_mean_no_size_but_interrupts_end_the_read(tmp_path):
    from trevok_engine import _native

    path = tmp_path / "c.json"
    path.write_text(json.dumps({"images": [{"id": 1, "file_name": "a.png"}], "annotations": []}))

    def broken(name):
        raise OSError("unreadable")

    for size_of in (broken, lambda name: (1,), lambda name: ("w", "h")):
        images, _, skipped = _native.coco_read(str(path), size_of)
        assert (images[0]["width"], images[0]["height"]) == (0, 0) and skipped == {}

    def interrupted(name):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _native.coco_read(str(path), interrupted)


def test_skip_report_sorts_upper_case_first(tmp_path):
    doc = {"images": [{"id": 1, "file_name": "a.jpg"}],
           "annotations": [{"image_id": 1, "category_id": 1, "segmentation": {"counts": []}, "bbox": [0, 0, 1, 1]},
                           {"image_id": 1, "category_id": 1, "bbox": [0, 0, 0, 0]}]}
    assert load(tmp_path, doc)[2] == [skip(1, RLE), skip(1, UNUSABLE)]


def test_file_choice_in_a_folder(tmp_path):
    (tmp_path / "a.json").write_text(json.dumps({"shapes": []}))
    (tmp_path / "b.json").write_text(json.dumps({"images": [{"id": 1, "file_name": "b.jpg"}], "annotations": []}))
    (tmp_path / "c.json").write_text("{broken")
    images, _ = load_dataset(str(tmp_path), fmt="coco", log_fn=lambda line: pytest.fail(line))
    assert [im["name"] for im in images] == ["b.jpg"]
    # Several COCO files: the first is read, and the log says which and how many others were not.
    for name in ("d.json", "e.json"):
        (tmp_path / name).write_text(json.dumps({"images": [{"id": 1, "file_name": name}], "annotations": []}))
    log = []
    images, _ = load_dataset(str(tmp_path), fmt="coco", log_fn=log.append)
    assert [im["name"] for im in images] == ["b.jpg"]
    assert log == [f"  ! COCO: read {tmp_path / 'b.json'}; passed over 2 other COCO file(s) in {tmp_path}"]
    only = tmp_path / "only"
    only.mkdir()
    (only / "a.json").write_text(json.dumps({"shapes": []}))
    with pytest.raises(ValueError, match=f"^COCO: no COCO .json found in {only}$"):
        _load_coco(str(only), None, print)


@pytest.mark.parametrize("raw, error", [
    ('{"images": [}', json.JSONDecodeError),
    ('\ufeff{"images": [], "annotations": []}', json.JSONDecodeError),
    ('[]', TypeError),
    ('{"images": null}', TypeError),
    ('{"images": [5]}', TypeError),
    ('{"images": [{"id": [1], "file_name": "a"}]}', TypeError),
    ('{"images": [{"file_name": "a", "width": NaN}], "annotations": []}', ValueError),
    ('{"images": [{"file_name": "a", "tags": 1%s}], "annotations": []}' % ("0" * 29), TypeError),
    ('{"images": [], "annotations": [], NaN: 1}', json.JSONDecodeError),
    ('{"images": [], "annotations": [], "x": -nan}', json.JSONDecodeError),
    ('{"images": [], "annotations": [], "x": 1%s}' % ("0" * 4300), ValueError),  # the interpreter's digit limit
])
def test_unreadable_documents(tmp_path, raw, error):
    with pytest.raises(error):
        load(tmp_path, raw)


def test_values_only_python_json_reads(tmp_path):
    # NaN, infinities, long integers and lone surrogates, in keys the reader uses and in keys it does not.
    big = "1" + "0" * 29
    raw = ('{"images": [{"id": %(b)s, "file_name": "\\ud800a.jpg", "width": 10, "height": 10, "area": NaN},'
           ' {"id": NaN, "file_name": "n.jpg"}, {"id": NaN, "file_name": "same_nan.jpg"}],'
           ' "categories": [{"id": %(b)s, "name": "\\udc00car"}, {"id": 1, "name": -Infinity}],'
           ' "annotations": [{"image_id": %(b)s, "category_id": %(b)s, "bbox": [1, 2, 3, 4], "area": Infinity},'
           ' {"image_id": NaN, "category_id": 1, "bbox": [1, NaN, 1e400, 2]},'
           ' {"image_id": NaN, "category_id": %(b)s, "keypoints": [5, 6, Infinity], "bbox": NaN},'
           ' {"image_id": NaN, "category_id": 7, "segmentation": [[1, 1, 5, 1, 5, 5, NaN]]}],'
           ' "x": [-Infinity, -%(b)s, "\\udfff", 1E+999]}') % {"b": big}
    json.loads(raw)
    images, labels, lines = load(tmp_path, raw)
    nan, inf = float("nan"), float("inf")
    first = {"id": big, "name": "\ud800a.jpg", "width": 10, "height": 10,
             "bboxes": [box(1.0, 2.0, 4.0, 6.0, "\udc00car")], "polygons": [], "polylines": [], "keypoints": [], "tags": []}
    second = {"id": "nan", "name": "n.jpg", "width": 0, "height": 0, "bboxes": [box(1.0, nan, inf, nan, "-inf")],
              "polygons": [{"label": "7", "points": [(1.0, 1.0), (5.0, 1.0), (5.0, 5.0)]}], "polylines": [],
              "keypoints": [{"label": "\udc00car", "x": 5.0, "y": 6.0}], "tags": []}
    # NaN ids are one object to json, so the second NaN image is a duplicate; NaN is no sequence.
    assert repr(images) == repr([first, second])
    assert labels == ["-inf", "7", "\udc00car"]
    assert lines == [skip(1, NON_NUMERIC), skip(1, "image entries with duplicate id (first kept)")]
    assert detect_format(str(tmp_path / "c.json")) == "coco"
    assert load_dataset(str(tmp_path), fmt="")[0][0]["name"] == "\ud800a.jpg"  # the folder's COCO file is found


def test_bad_utf8_and_missing_file(tmp_path):
    (tmp_path / "bad.json").write_bytes(b'{"images": [{"file_name": "\xff"}], "annotations": []}')
    with pytest.raises(UnicodeDecodeError):
        _load_coco(str(tmp_path / "bad.json"), None, print)
    with pytest.raises(FileNotFoundError):
        _load_coco(str(tmp_path / "missing.json"), None, print)


def test_coco_annotation_on_python_records():
    image = _empty_image(1, "a.jpg", 10, 10)
    images_by_id = {1: image}
    cats = {1: {"id": 1, "name": "car", "keypoints": ["nose"]}}
    skipped = {}
    _coco_annotation({"image_id": 1.0, "category_id": 1, "bbox": [1, 2, 3, 4], "keypoints": [5, 6, 2]},
                     images_by_id, cats, skipped)
    assert image["bboxes"] == [box(1.0, 2.0, 4.0, 6.0)]
    assert image["keypoints"] == [{"label": "nose", "x": 5.0, "y": 6.0}]
    _coco_annotation({"image_id": 2, "category_id": 1}, images_by_id, cats, skipped)
    _coco_annotation({"image_id": 1, "category_id": 1, "segmentation": {"counts": 1}}, images_by_id, cats, skipped)
    assert skipped == {"annotations with unknown image_id": 1, RLE: 1, UNUSABLE: 1}
    with pytest.raises(ValueError):
        _coco_annotation({"image_id": 1, "category_id": 7, "keypoints": [1, 1, 2], "bbox": ["x", 1, 1, 1]},
                         images_by_id, cats, skipped)
    assert image["keypoints"][-1] == {"label": "7", "x": 1.0, "y": 1.0}
