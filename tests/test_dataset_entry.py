"""The dataset entry point, its shared helpers and format detection."""

import errno
import json
import os

import pytest

from support.synthetic_dataset import write_synthetic_dataset
from trevok_engine.trevok_data import loaders
from trevok_engine.trevok_data.loaders import (ALL_FORMATS, _IMAGE_EXTS, _LOADERS, _collect_labels, _empty_image,
                                               _name_for, _report_skipped, _sniff_json, _sniff_xml, detect_format,
                                               load_dataset)

CVAT = '<?xml version="1.0"?><annotations><image id="1" name="a.jpg" width="4" height="3"/></annotations>'
VOC = "<annotation><filename>a.jpg</filename></annotation>"
COCO = json.dumps({"images": [], "annotations": []})
LABELME = json.dumps({"shapes": []})


def write(folder, name, text, mode="w"):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        f.write(text)
    return path


def test_constants_and_table():
    assert ALL_FORMATS == ["cvat", "coco", "yolo", "voc", "labelme"]
    assert _IMAGE_EXTS == {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp"}
    assert list(_LOADERS) == ALL_FORMATS and all(callable(f) for f in _LOADERS.values())
    assert _LOADERS["cvat"] is loaders._load_cvat and _LOADERS["coco"] is loaders._load_coco


def test_format_argument(tmp_path):
    xml = write(tmp_path, "a.xml", CVAT)
    for fmt in ["  CVAT ", "cvat", None, "", "   "]:
        images, labels = load_dataset(xml, fmt=fmt)
        assert [im["id"] for im in images] == ["1"] and labels == []
    with pytest.raises(ValueError) as e:
        load_dataset(xml, fmt="Cocox")
    assert str(e.value) == ("Unknown dataset format 'cocox' — expected one of "
                            "['cvat', 'coco', 'yolo', 'voc', 'labelme']")
    for empty in ["", None]:
        with pytest.raises(ValueError, match="^load_dataset: empty dataset path$"):
            load_dataset(empty)
    with pytest.raises(AttributeError):
        load_dataset(xml, fmt=5)


def test_forced_format_does_not_look_at_the_path(tmp_path):
    write(tmp_path, "Annotations/a.xml", VOC)
    write(tmp_path, "b.xml", VOC)
    with pytest.raises(ValueError, match=f"^CVAT: no CVAT .xml found in {tmp_path}$"):
        load_dataset(str(tmp_path), fmt="cvat")


def test_loader_called_with_positional_arguments(monkeypatch, tmp_path):
    calls = []
    monkeypatch.setitem(_LOADERS, "coco", lambda *a, **k: calls.append((a, k)) or ([], []))
    log = print
    assert load_dataset("x.json", img_dir="imgs", fmt="coco", log_fn=log) == ([], [])
    assert calls == [(("x.json", "imgs", log), {})]


def test_empty_image_and_collect_labels():
    rec = _empty_image(3, "x.jpg", 640.7, "480")
    assert list(rec) == ["id", "name", "width", "height", "bboxes", "polygons", "polylines", "keypoints", "tags"]
    assert (rec["id"], rec["width"], rec["height"]) == ("3", 640, 480)
    with pytest.raises(ValueError):
        _empty_image(0, "x", "640.5", 1)
    a = _empty_image(0, "a", 0, 0)
    a["bboxes"].append({"label": "bus"})
    a["tags"].append({"label": "Car"})
    a["keypoints"].append({"label": "bus"})
    assert _collect_labels([a, _empty_image(1, "b", 0, 0)]) == ["Car", "bus"]
    with pytest.raises(KeyError):
        _collect_labels([{"bboxes": []}])


def test_name_for(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    imgs = tmp_path / "data"
    assert _name_for(str(imgs / "sub" / "a.jpg"), str(imgs)) == os.path.join("sub", "a.jpg")
    assert _name_for("data/sub/a.jpg", "data") == os.path.join("sub", "a.jpg")
    assert _name_for(str(tmp_path / "other" / "a.jpg"), str(imgs)) == str(tmp_path / "other" / "a.jpg")
    assert _name_for(str(imgs / "..a.jpg"), str(imgs)) == str(imgs / "..a.jpg")
    assert _name_for("rel/a.jpg", None) == str(tmp_path / "rel" / "a.jpg")
    assert _name_for("rel/a.jpg", "") == str(tmp_path / "rel" / "a.jpg")


def test_report_skipped_orders_by_reason():
    lines = []
    _report_skipped({"unreadable images": 2, "images without a label file": 5}, lines.append)
    assert lines == ["  ! skipped 5 images without a label file", "  ! skipped 2 unreadable images"]
    _report_skipped({}, lines.append)
    assert len(lines) == 2


@pytest.mark.parametrize("name, content, expected", [
    ("a.YML", "anything", "yolo"),
    ("d.yaml", "", "yolo"),
    ("a.xml", CVAT, "cvat"),
    ("a.xml", VOC, "voc"),
    ("broken.xml", "<annotations><image></annotations>", "cvat"),
    ("decl.xml", '<?xml version="1.0"?>\n<!-- c --><?pi x?><!DOCTYPE annotations [<!ENTITY a "b">]>\n<annotations/>',
     "cvat"),
    ("dtd_pi.xml", '<!DOCTYPE annotations [<?pi it\'s ]> ?><!ENTITY a "b">]><annotations/>', "cvat"),
    ("case.xml", "<Annotations/>", None),
    ("ns.xml", '<annotations xmlns="http://x"/>', None),
    ("prefix.xml", '<n:annotations xmlns:n="http://x"/>', None),
    ("empty.xml", "", None),
    ("text.xml", "hello <annotations/>", None),
    ("late_decl.xml", ' <?xml version="1.0"?><annotations/>', None),
    ("a.json", COCO, "coco"),
    ("a.json", LABELME, "labelme"),
    ("both.json", json.dumps({"shapes": 1, "images": [], "annotations": []}), "labelme"),
    ("half.json", json.dumps({"images": []}), None),
    ("list.json", "[]", None),
])
def test_detect_format_of_a_file(tmp_path, name, content, expected):
    path = write(tmp_path, name, content)
    if expected:
        assert detect_format(path) == expected
    else:
        with pytest.raises(ValueError) as e:
            detect_format(path)
        assert str(e.value) == (
            f"Unrecognized dataset file: {path}\nExpected a CVAT XML (<annotations> root), COCO JSON "
            "(images+annotations keys), LabelMe JSON (shapes key), Pascal VOC XML (<annotation> root), "
            "or a YOLO data.yaml.")


@pytest.mark.parametrize("name, content, position", [
    ("empty.json", "", "line 1 column 1 (Expecting value)"),
    ("bad.json", '{"images": [],\n "annotations": [}', "line 2 column 18 (Expecting value)"),
    ("BOM.JSON", "\ufeff{}", "line 1 column 1 (Unexpected UTF-8 BOM (decode using utf-8-sig))"),
])
def test_broken_json_file_is_reported_with_its_position(tmp_path, name, content, position):
    path = write(tmp_path, name, content)
    with pytest.raises(ValueError) as e:
        detect_format(path)
    assert str(e.value) == f"{path}: not valid JSON at {position}"


def test_repeated_image_names_are_reported_once(tmp_path):
    doc = {"images": [{"id": i, "file_name": n} for i, n in enumerate(["a.jpg", "b.jpg", "a.jpg", "a.jpg", "b.jpg", "c"])],
           "annotations": []}
    path = write(tmp_path, "c.json", json.dumps(doc))
    log = []
    loaders.load_dataset(path, log_fn=log.append)
    assert log == ["  ! 2 image name(s) repeat in this dataset: 'a.jpg', 'b.jpg'"]


def test_sniffers_on_encodings(tmp_path):
    assert _sniff_xml(write(tmp_path, "u16.xml", CVAT.replace('"?>', '" encoding="utf-16"?>').encode("utf-16"),
                            "wb")) == "cvat"
    assert _sniff_xml(write(tmp_path, "bom.xml", b"\xef\xbb\xbf" + VOC.encode(), "wb")) == "voc"
    assert _sniff_json(write(tmp_path, "bom.json", b"\xef\xbb\xbf" + COCO.encode(), "wb")) is None
    assert _sniff_json(write(tmp_path, "u16.json", COCO.encode("utf-16"), "wb")) is None
    assert _sniff_json(write(tmp_path, "latin.json", '{"shapes": "\xe9"}'.encode("latin-1"), "wb")) is None
    with pytest.raises(FileNotFoundError):
        _sniff_xml(str(tmp_path / "missing.xml"))


@pytest.mark.parametrize("files, expected", [
    ({"data.yml": "", "a.xml": CVAT}, "yolo"),
    ({"images/x.jpg": "", "labels/x.txt": "", "a.json": LABELME}, "yolo"),
    ({"Annotations/notes.xml": "not voc"}, "voc"),
    ({"Annotations/a.json": LABELME, "b.json": LABELME}, "labelme"),
    ({"a.xml": "<other/>", "b.xml": CVAT}, "cvat"),
    ({"a.xml": VOC, "b.xml": CVAT}, "voc"),
    ({"a.xml": "<other/>", "c.json": COCO}, "coco"),
    ({".hidden.xml": CVAT, "a.json": LABELME}, "labelme"),
    ({"a.jpg": "", "b.png": ""}, None),
])
def test_detect_format_of_a_folder(tmp_path, files, expected):
    for name, content in files.items():
        write(tmp_path, name, content)
    if expected:
        assert detect_format(str(tmp_path)) == expected
    else:
        with pytest.raises(ValueError) as e:
            detect_format(str(tmp_path))
        assert str(e.value) == (
            f"Unrecognized dataset directory: {tmp_path}\nExpected a YOLO layout (data.yaml, or images/ + "
            "labels/), a folder of Pascal VOC XMLs, or a folder of LabelMe JSONs.")


def test_detect_format_missing_paths_and_unreadable_entries(tmp_path):
    for path in [str(tmp_path / "nope"), ""]:
        with pytest.raises(FileNotFoundError) as e:
            detect_format(path)
        assert str(e.value) == f"Dataset path not found: {path}" and e.value.errno == errno.ENOENT
    os.mkdir(tmp_path / "x.xml")
    with pytest.raises(IsADirectoryError):
        detect_format(str(tmp_path))


@pytest.mark.parametrize("special", ["fifo", "dev_zero"])
@pytest.mark.parametrize("fmt, name", [("cvat", "a.xml"), ("coco", "a.json"), ("voc", "a.xml"), ("labelme", "a.json")])
def test_special_files_are_refused_at_once(tmp_path, special, fmt, name):
    """A FIFO would block the reader, /dev/zero would fill memory: both are no dataset file."""
    import signal

    path = tmp_path / name
    if special == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
    old = signal.signal(signal.SIGALRM, lambda *_: None)  # a read that waits is interrupted
    signal.alarm(20)
    try:
        # VOC and LabelMe take a file only when it is a regular one, else a folder.
        for target in (tmp_path, path) if fmt in ("cvat", "coco") else (tmp_path,):
            with pytest.raises(OSError) as e:
                load_dataset(str(target), fmt=fmt, log_fn=lambda _: None)
            assert (e.value.errno, e.value.strerror, e.value.filename) == (22, "not a regular file", str(path))
        with pytest.raises(OSError, match="not a regular file"):
            detect_format(str(tmp_path))
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("fmt, message", [
    ("cvat", "CVAT: no CVAT .xml found in "),
    ("coco", "COCO: no COCO .json found in "),
    (None, "Unrecognized dataset directory: "),
])
def test_a_folder_name_that_is_not_utf8_is_read_and_named(tmp_path, fmt, message):
    folder = os.path.join(os.fsencode(str(tmp_path)), b"set\xff")
    os.mkdir(folder)
    with pytest.raises(ValueError) as refused:
        loaders.load_dataset(os.fsdecode(folder), None, fmt, print)
    assert str(refused.value).startswith(f"{message}{tmp_path}/set\ufffd")
    synthetic = write_synthetic_dataset(str(tmp_path / "data"), n_images=2, image_size=(16, 12))
    with open(synthetic.paths["coco"], "rb") as src, open(os.path.join(folder, b"a\xfe.json"), "wb") as dst:
        dst.write(src.read())
    images, labels = loaders.load_dataset(os.fsdecode(folder), None, "coco", print)
    assert len(images) == 2 and labels
