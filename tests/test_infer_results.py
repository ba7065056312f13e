import json
import os
import shutil
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

from trevok_infer import Results, TrevokModel

BOX = {"type": "bbox", "box": [1.0, 1.0, 6.0, 5.0], "score": 0.9, "label": "car"}
TAG = {"type": "tag", "label": "nacht-ä", "score": 0.7}


def _image(path, value):
    img = np.full((12, 16, 3), value, np.uint8)
    assert cv2.imwrite(str(path), img)
    return str(path)


def _results(items):
    return Results(items, {"car": (0, 0, 255)}, ["car", "nacht-ä"])


@pytest.fixture
def two_items(tmp_path):
    path = _image(tmp_path / "a.png", 50)
    array = np.full((8, 10, 3), 200, np.uint8)
    return [
        ("a.png", path, [BOX], {"width": 16, "height": 12}),
        ("image", array, [TAG], {"width": 10, "height": 8}),
    ]


def test_sequence_views(two_items):
    one = _results(two_items[:1])
    assert one.detections is two_items[0][2]
    assert one[0] is next(iter(one)) is one.detections
    both = _results(two_items)
    assert len(both) == 2 and bool(both)
    assert both.detections == [[BOX], [TAG]] and both.detections[1] is two_items[1][2]
    assert both[-1] is two_items[1][2]
    with pytest.raises(IndexError):
        both[2]
    # A slice gives what an index gives, for each image in it.
    assert both[0:5] == both[:] == [[BOX], [TAG]] and both[0:2][1] is two_items[1][2]
    assert both[1:] == [[TAG]] and both[5:] == []


def test_empty_results(tmp_path):
    empty = _results([])
    assert len(empty) == 0 and not empty
    assert list(empty) == [] and empty.detections == [] and empty.annotated() == []
    with pytest.raises(IndexError):
        empty.plot()
    out = tmp_path / "deep" / "out"
    assert empty.save(str(out)) == str(out)
    assert os.listdir(out / "annotated") == []
    assert json.loads((out / "predictions_coco.json").read_text(encoding="utf-8"))["images"] == []
    ET.parse(out / "predictions_cvat.xml")


def test_plot_draws_a_copy_and_rereads_files(two_items, tmp_path):
    results = _results(two_items)
    array = two_items[1][1]
    original = array.copy()
    drawn = results.plot(-1)
    assert drawn is not array and np.array_equal(array, original)
    array[:] = 9  # the caller's later pixels are what gets drawn
    assert results.plot(1).shape == array.shape
    first = results.plot()
    assert first.shape == (12, 16, 3) and not np.array_equal(first, np.full_like(first, 50))
    os.remove(two_items[0][1])
    with pytest.raises(FileNotFoundError) as err:
        results.plot(0)
    assert str(err.value) == (
        f"source image for 'a.png' is no longer readable at {two_items[0][1]!r} (moved/deleted since predict?)"
    )
    assert results.plot(1) is not None
    out = tmp_path / "out"
    with pytest.raises(FileNotFoundError):
        results.save(str(out))
    assert not (out / "predictions_cvat.xml").exists() and not (out / "predictions_coco.json").exists()


def test_exports_with_and_without_a_path(two_items, tmp_path):
    results = _results(two_items)
    assert results.to_cvat("") == results.to_cvat(None) == results.to_cvat()
    coco = results.to_coco()
    path = tmp_path / "c.json"
    assert results.to_coco(str(path)) == coco
    text = path.read_text(encoding="utf-8")
    assert "nacht-ä" in text and "\\u" not in text and text.startswith('{\n  "')
    assert json.loads(text) == coco
    xml_path = tmp_path / "c.xml"
    assert results.to_cvat(str(xml_path)) == xml_path.read_text(encoding="utf-8")
    # A failed write names the file asked for, not the temporary one beside it.
    for export, name in ((results.to_cvat, "c.xml"), (results.to_coco, "c.json")):
        target = str(tmp_path / "missing" / name)
        with pytest.raises(FileNotFoundError) as err:
            export(target)
        assert err.value.filename == target and str(err.value).endswith(f": {target!r}")
    assert sorted(os.listdir(tmp_path)) == ["a.png", "c.json", "c.xml"]


def test_save_keeps_every_image_apart_and_replaces_old_files(tmp_path):
    photos = tmp_path / "photos"
    photos.mkdir()
    items = [
        ("a.jpg", _image(photos / "a.jpg", 10), [BOX], {"width": 16, "height": 12}),
        ("a.png", _image(photos / "a.png", 20), [], {"width": 16, "height": 12}),
        ("a_1.jpg", _image(photos / "a_1.jpg", 30), [TAG], {"width": 16, "height": 12}),
        ("image", np.zeros((4, 4, 3), np.uint8), [], {"width": 4, "height": 4}),
    ]
    out = tmp_path / "out"
    (out / "annotated").mkdir(parents=True)
    (out / "annotated" / "a.jpg").write_bytes(b"old")
    (out / "annotated" / "keep.txt").write_text("x")
    _results(items).save(str(out))
    assert sorted(os.listdir(out / "annotated")) == ["a.jpg", "a_1.jpg", "a_1_1.jpg", "image.jpg", "keep.txt"]
    means = [cv2.imread(str(out / "annotated" / n)).mean() for n in ("a_1.jpg", "a_1_1.jpg")]
    assert means[0] == pytest.approx(20, abs=2) and means[1] > 25
    coco = json.loads((out / "predictions_coco.json").read_text(encoding="utf-8"))
    assert [im["file_name"] for im in coco["images"]] == ["a.jpg", "a.png", "a_1.jpg", "image"]


def test_failed_image_write_raises_naming_the_path(two_items, tmp_path):
    out = tmp_path / "out"
    blocker = out / "annotated" / "a.jpg"
    blocker.mkdir(parents=True)  # a folder where the JPEG should go
    with pytest.raises(OSError) as err:
        _results(two_items).save(str(out))
    assert str(blocker) in str(err.value)
    assert not (out / "predictions_coco.json").exists()


def test_save_leaves_no_half_written_file(two_items, tmp_path, monkeypatch):
    out = tmp_path / "out"
    out.mkdir()
    (out / "predictions_coco.json").write_text("old")
    import trevok_infer.model as model_module

    def broken(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(model_module.json, "dumps", broken)
    with pytest.raises(OSError, match="disk full"):
        _results(two_items).save(str(out))
    assert (out / "predictions_coco.json").read_text() == "old"
    assert sorted(os.listdir(out)) == ["annotated", "predictions_coco.json", "predictions_cvat.xml"]
    assert not [n for n in os.listdir(out / "annotated") if n.endswith(".partial")]


def test_bundle_predict_save_round_trip(signed_bundle, signing_keys, photos, tmp_path):
    model = TrevokModel(signed_bundle, device="cpu", verify_key=signing_keys[1])
    results = model.predict([photos, os.path.join(photos, sorted(os.listdir(photos))[0])])
    del model  # results outlive the model and its unpack folder
    out = str(tmp_path / "pred")
    assert results.save(out) == out
    names = [item[0] for item in results._items]
    assert sorted(os.listdir(os.path.join(out, "annotated"))) == sorted(n[:-4] + ".jpg" for n in names)
    for name in os.listdir(os.path.join(out, "annotated")):
        assert cv2.imread(os.path.join(out, "annotated", name)) is not None
    coco = json.load(open(os.path.join(out, "predictions_coco.json"), encoding="utf-8"))
    assert [im["file_name"] for im in coco["images"]] == names
    assert len(coco["annotations"]) == sum(len(d) for d in results) > 0
    cvat = ET.parse(os.path.join(out, "predictions_cvat.xml")).getroot()
    assert [im.get("name") for im in cvat.iter("image")] == names
    shutil.rmtree(out)
