import os

import pytest
from PIL import Image

from support.approx import close
from support.huge_images import write_huge_claims
from support.synthetic_dataset import write_synthetic_dataset
from trevok_engine.trevok_data.loaders import _load_yolo, _yolo_label_path

W, H = 100, 50


def _img(path, size=(W, H)):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    Image.new("RGB", size).save(path)


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


@pytest.fixture(params=["C", "Python"])
def yaml_parser(request, monkeypatch):
    """data.yaml read by PyYAML's C parser, then by its pure-Python one (PyYAML built without
    libyaml); returns (the parser's loader class, the loader classes that read a description)."""
    import yaml

    base = yaml.CSafeLoader if request.param == "C" else yaml.SafeLoader
    used = []

    class Recording(base):
        def __init__(self, stream):
            used.append(base)
            super().__init__(stream)

    if request.param == "C":
        monkeypatch.setattr(yaml, "CSafeLoader", Recording)
    else:
        monkeypatch.delattr(yaml, "CSafeLoader")
        monkeypatch.setattr(yaml, "SafeLoader", Recording)
    return base, used


def _load(path, img_dir=None):
    log = []
    images, labels = _load_yolo(str(path), img_dir, log.append)
    return images, labels, log


@pytest.mark.parametrize(
    "line, bboxes, polygons, skipped",
    [
        ("0 0.5 0.5 0.2 0.4", [("zero", 40.0, 15.0, 60.0, 35.0)], [], None),
        ("1 0.1 0.1 0.9 0.1 0.5 0.9", [], [("one", [(10.0, 5.0), (90.0, 5.0), (50.0, 45.0)])], None),
        ("0\t0.5  0.5\x0c0.2 0.4\r\n", [("zero", 40.0, 15.0, 60.0, 35.0)], [], None),
        ("1.7 0.5 0.5 0.2 0.4", [("one", 40.0, 15.0, 60.0, 35.0)], [], None),
        ("-0.5 0.5 0.5 0.2 0.4", [("zero", 40.0, 15.0, 60.0, 35.0)], [], None),
        # Slightly outside [0, 1] is clamped; a box may still reach past the edge.
        ("0 -0.005 0.5 0.2 0.4", [("zero", -10.0, 15.0, 10.0, 35.0)], [], None),
        ("0 1.01 0.5 0.2 0.4", [("zero", 90.0, 15.0, 110.0, 35.0)], [], None),
        ("0 -0.02 0.5 0.2 0.4", [], [], "label lines with out-of-range (non-normalized?) coordinates"),
        ("0 0.5 0.5 0.2 1.5", [], [], "label lines with out-of-range (non-normalized?) coordinates"),
        ("0 0.5 0.5 0.2", [], [], "label lines with unsupported layout (YOLO pose?)"),
        ("0 0.1 0.1 0.2 0.2 0.3", [], [], "label lines with unsupported layout (YOLO pose?)"),
        ("0 0.1 0.1 0.2 0.2 0.3 0.3 0.4", [], [], "label lines with unsupported layout (YOLO pose?)"),
        ("0", [], [], "label lines with unsupported layout (YOLO pose?)"),
        ("2 0.5 0.5 0.2 0.4", [], [], "label lines with unknown class id"),
        ("-1 0.5 0.5 0.2 0.4", [], [], "label lines with unknown class id"),
        ("x 0.5 0.5 0.2 0.4", [], [], "unparseable label lines"),
        ("0 0.5 0.5 0.2 abc", [], [], "unparseable label lines"),
        ("inf 0.5 0.5 0.2 0.4", [], [], "unparseable label lines"),
        # Non-finite coordinates cannot be placed on the image.
        ("0 nan 0.5 0.2 0.4", [], [], "unparseable label lines"),
        ("0 0.5 inf 0.2 0.4", [], [], "unparseable label lines"),
        ("0 0.5 0.5 -inf 0.4", [], [], "unparseable label lines"),
        ("\ufeff0 0.5 0.5 0.2 0.4", [], [], "unparseable label lines"),
        ("   \n\n", [], [], None),
    ],
)
def test_label_lines(tmp_path, line, bboxes, polygons, skipped):
    _img(str(tmp_path / "images" / "a.png"))
    _write(str(tmp_path / "labels" / "a.txt"), line)
    _write(str(tmp_path / "classes.txt"), "zero\none\n")
    images, labels, log = _load(tmp_path)
    (im,) = images
    assert close([(b["label"], b["xtl"], b["ytl"], b["xbr"], b["ybr"]) for b in im["bboxes"]], bboxes)
    assert close([(p["label"], p["points"]) for p in im["polygons"]], polygons)
    assert im["polylines"] == im["keypoints"] == im["tags"] == []
    assert log == ([f"  ! skipped 1 {skipped}"] if skipped else [])
    assert labels == sorted({lb for lb, *_ in bboxes + polygons})


def test_folder_layout_with_classes_txt(tmp_path):
    _img(str(tmp_path / "images" / "b.png"), (40, 20))
    _img(str(tmp_path / "images" / "sub" / "a.jpg"), (10, 10))
    _img(str(tmp_path / "images" / "c.png"))
    _write(str(tmp_path / "images" / "notes.md"), "not an image")
    _write(str(tmp_path / "labels" / "b.txt"), "1 0.5 0.5 1 1\n")
    _write(str(tmp_path / "labels" / "sub" / "a.txt"), "0 0.5 0.5 0.2 0.2\n1 0.5 0.5 0.2 0.2")
    _write(str(tmp_path / "classes.txt"), "cat\n\ndog\nunused\n")
    images, labels, log = _load(tmp_path, str(tmp_path / "images"))
    assert [(im["id"], im["name"], im["width"], im["height"]) for im in images] == [
        ("0", "b.png", 40, 20), ("1", "c.png", W, H), ("2", os.path.join("sub", "a.jpg"), 10, 10)]
    assert list(images[0]) == ["id", "name", "width", "height", "bboxes", "polygons", "polylines", "keypoints", "tags"]
    # The blank line leaves class 1 without a name.
    assert images[0]["bboxes"] == [] and images[2]["bboxes"][0]["label"] == "cat"
    assert labels == ["cat"]
    assert log == ["  ! skipped 1 images without a label file", "  ! skipped 2 label lines with unknown class id"]


def test_unreadable_image_uses_up_its_id_and_names_stay_absolute(tmp_path):
    for n in "abc":
        _img(str(tmp_path / "images" / f"{n}.png"))
    (tmp_path / "images" / "b.png").write_bytes(b"not a png")
    _write(str(tmp_path / "classes.txt"), "x\n")
    images, _, log = _load(tmp_path)
    assert [im["id"] for im in images] == ["0", "2"]
    assert images[0]["name"] == str(tmp_path / "images" / "a.png")
    assert log == ["  ! skipped 2 images without a label file", "  ! skipped 1 unreadable images"]
    # An image folder that does not hold the image keeps the name absolute.
    images, _, _ = _load(tmp_path, str(tmp_path / "other"))
    assert images[0]["name"] == str(tmp_path / "images" / "a.png")


def test_description_sources_and_list_files(tmp_path):
    data = tmp_path / "data"
    for n in ("a", "b", "c"):
        _img(str(data / "imgs" / f"{n}.png"))
    _write(str(data / "lists" / "val.txt"), "imgs/b.png\n\n  imgs/c.png  \n" + str(data / "imgs" / "a.png") + "\n")
    _write(str(data / "lists" / "UP.TXT"), "imgs/a.png\n")
    _write(str(tmp_path / "cfg" / "data.yaml"),
           "path: ../data\ntrain: [imgs, missing]\nval: lists/val.txt\ntest: lists/UP.TXT\nnames: [cat, dog]\nnc: 7\n")
    images, labels, log = _load(tmp_path / "cfg" / "data.yaml")
    # Every image once; list lines resolve against the data root, not the list's folder.
    assert [os.path.basename(im["name"]) for im in images] == ["a.png", "b.png", "c.png"]
    assert log[:2] == [f"  ! YOLO split path not found, skipped: {data / 'missing'}",
                       f"  ! YOLO split path not found, skipped: {data / 'lists' / 'UP.TXT'}"]
    assert log[2] == "  ! skipped 3 images without a label file"


def test_entries_one_folder_up_are_retried_beside_the_yaml(tmp_path):
    # As export tools write it: data.yaml beside train/ and valid/, entries starting with ../
    _img(str(tmp_path / "train" / "images" / "a.png"))
    _write(str(tmp_path / "train" / "labels" / "a.txt"), "0 0.5 0.5 0.2 0.4\n")
    _img(str(tmp_path / "valid" / "images" / "b.png"))
    _write(str(tmp_path / "valid" / "labels" / "b.txt"), "0 0.5 0.5 0.2 0.4\n")
    _write(str(tmp_path / "data.yaml"), "train: ../train/images\nval: ../valid/images\ntest: ../none/images\nnames: [cat]\n")
    images, labels, log = _load(tmp_path / "data.yaml")
    assert [os.path.basename(im["name"]) for im in images] == ["a.png", "b.png"]
    assert [len(im["bboxes"]) for im in images] == [1, 1] and labels == ["cat"]
    assert log == [f"  ! YOLO split path not found, skipped: {tmp_path / 'none' / 'images'}"]


def test_names_mapping_and_pose_marker(tmp_path, yaml_parser):
    _img(str(tmp_path / "images" / "a.png"))
    _write(str(tmp_path / "labels" / "a.txt"),
           "3 0.5 0.5 0.2 0.4\n3 0.5 0.5 0.2 0.4 0.5 0.5 2\n7 0.1 0.1 0.5 0.1 0.5 0.5\n")
    _write(str(tmp_path / "data.yaml"), "names: {3: person, '7': thing}\nkpt_shape: [1, 3]\n")
    images, labels, log = _load(tmp_path)
    assert [b["label"] for b in images[0]["bboxes"]] == ["person"]
    assert images[0]["polygons"] == []
    assert log == ["  ! skipped 2 label lines with unsupported layout (YOLO pose)"]
    base, used = yaml_parser
    assert used == [base]  # the C parser wherever the installed PyYAML has it


@pytest.mark.parametrize(
    "files, message",
    [
        ({"data.yaml": "names: {one: a}\n"}, "YOLO dataset: non-integer class id in 'names' of {root}/data.yaml"),
        ({"images/a.png": None}, "YOLO dataset: no class names found — need 'names' in data.yaml or a classes.txt."),
        ({"images/a.png": None, "classes.txt": "\n  \n"}, "YOLO dataset: no class names found"),
        ({"data.yaml": "names: [a]\ntrain: [x, \"it's\"]\n"},
         "YOLO dataset: no images found under ['{root}/x', \"{root}/it's\"]"),
        ({"data.yaml": "just text\n"}, "YOLO dataset description must be a mapping: {root}/data.yaml"),
        ({"data.yaml": "- names\n- train\n"}, "YOLO dataset description must be a mapping: {root}/data.yaml"),
        # the C and the pure-Python parser word a few faults each their own way
        ({"data.yaml": "names: [a\n"}, ("YOLO dataset description is not valid YAML: {root}/data.yaml: expected ',' or ']'",
                                        "YOLO dataset description is not valid YAML: {root}/data.yaml: did not find "
                                        "expected ',' or ']' (line 2, column 1)")),
        ({"data.yaml": "names: {[1]: a}\n"}, "YOLO dataset description is not valid YAML: {root}/data.yaml: found unhashable key"),
        ({"data.yaml": b"names: [\xff]\n"}, "YOLO dataset description is not valid YAML: {root}/data.yaml: 'utf-8' codec"),
        ({"data.yaml": "names: [" + "9" * 5000 + "]\n"}, "YOLO dataset description is not valid YAML: {root}/data.yaml: "
         "Exceeds the limit"),
        ({"data.yaml": "names: " + "[" * 5000 + "]" * 5000 + "\n"},
         ("YOLO dataset description is not valid YAML: {root}/data.yaml: nested too deeply",
          "YOLO dataset description is not valid YAML: {root}/data.yaml: exceeded maximum nesting depth")),
        ({"data.yaml": "names: [a]\n" + "#" * (1 << 24)},
         "YOLO dataset description holds more than 16777216 characters: {root}/data.yaml"),
        ({"data.yaml": "names: [[a, b]]\n"}, "YOLO dataset: 'names' in {root}/data.yaml must be a list of names or a "
         "mapping of class ids to names"),
        ({"data.yaml": "names: {0: {a: b}}\n"}, "YOLO dataset: 'names' in {root}/data.yaml must be a list of names"),
        ({"data.yaml": "names: [a]\ntrain: [x, [y]]\n"}, "YOLO dataset: 'train' in {root}/data.yaml must be a path or a list"),
        ({"data.yaml": "names: [a]\nval: {x: y}\n"}, "YOLO dataset: 'val' in {root}/data.yaml must be a path or a list"),
        ({"data.yaml": "names: [a]\npath: [x]\n"}, "YOLO dataset: 'path' in {root}/data.yaml must be a path"),
        ({"notes.txt": "x"}, None),
    ],
)
def test_dataset_errors(tmp_path, yaml_parser, files, message):
    for rel, content in files.items():
        if content is None:
            _img(str(tmp_path / rel))
        elif isinstance(content, bytes):
            (tmp_path / rel).write_bytes(content)
        else:
            _write(str(tmp_path / rel), content)
    if message is None:  # an existing file that is no description
        with pytest.raises(ValueError, match="^YOLO dataset path not found: "):
            _load(tmp_path / "notes.txt")
        with pytest.raises(ValueError, match="^YOLO dataset path not found: "):
            _load(tmp_path / "nope")
        return
    with pytest.raises(ValueError) as err:
        _load(tmp_path)
    alternatives = message if isinstance(message, tuple) else (message,)
    assert any(str(err.value).startswith(m.format(root=tmp_path)) for m in alternatives), str(err.value)


# Nested aliases: each level holds the one before nine times, so `names` stands for 9**9
# lists; written as text (as `str` of it would) it comes to gigabytes.
_LAUGHS = "".join(f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]\n" for i in range(1, 10))


@pytest.mark.parametrize("body, key", [
    ("names: *l9\n", "names"),
    ("names: {0: *l9}\n", "names"),
    ("names: [a]\ntrain: *l9\n", "train"),
    ("names: [a]\ntest: [*l9]\n", "test"),
    ("names: [a]\npath: *l9\n", "path"),
])
def test_alias_bombs_are_refused_in_one_line(tmp_path, body, key):
    _write(str(tmp_path / "data.yaml"), "l0: &l0 [x]\n" + _LAUGHS + body)
    with pytest.raises(ValueError, match=f"^YOLO dataset: '{key}' in .*data.yaml must be "):
        _load(tmp_path)


def test_repeated_long_names_are_bounded(tmp_path):
    # One alias of a 4 KiB text, repeated: each costs three bytes, each converts to 4 KiB.
    body = "t: &t " + "a" * 4096 + "\nnames: [" + ", ".join(["*t"] * 5000) + "]\n"
    _write(str(tmp_path / "data.yaml"), body)
    with pytest.raises(ValueError, match=r"^YOLO dataset: 'names' in .*data.yaml holds more than 16777216 characters$"):
        _load(tmp_path)


def test_label_file_search(tmp_path):
    # images/ -> labels/ swaps only the innermost "images" folder.
    nested = tmp_path / "images" / "x" / "images" / "a.png"
    _write(str(tmp_path / "images" / "x" / "labels" / "a.txt"), "")
    _write(str(tmp_path / "labels" / "x" / "images" / "a.txt"), "")
    assert _yolo_label_path(str(nested), [str(tmp_path)], allow_flat=True) == str(tmp_path / "images" / "x" / "labels" / "a.txt")
    # A stem that is itself "images" looks for labels.txt beside it.
    _write(str(tmp_path / "p" / "labels.txt"), "")
    assert _yolo_label_path(str(tmp_path / "p" / "images.jpg"), [], allow_flat=False) == str(tmp_path / "p" / "labels.txt")
    # The flat fallback only when allowed, roots in order.
    _write(str(tmp_path / "r1" / "labels" / "q.txt"), "")
    _write(str(tmp_path / "r2" / "labels" / "q.txt"), "")
    roots = [str(tmp_path / "r2"), str(tmp_path / "r1")]
    assert _yolo_label_path(str(tmp_path / "s" / "q.png"), roots, allow_flat=True) == str(tmp_path / "r2" / "labels" / "q.txt")
    assert _yolo_label_path(str(tmp_path / "s" / "q.png"), roots, allow_flat=False) is None


def test_repeated_stems_do_not_take_flat_labels(tmp_path):
    _img(str(tmp_path / "one" / "a.png"))
    _img(str(tmp_path / "two" / "a.png"))
    _img(str(tmp_path / "two" / "b.png"))
    _write(str(tmp_path / "labels" / "a.txt"), "0 0.5 0.5 0.2 0.2")
    _write(str(tmp_path / "labels" / "b.txt"), "0 0.5 0.5 0.2 0.2")
    _write(str(tmp_path / "classes.txt"), "x\n")
    images, _, log = _load(tmp_path)
    assert [len(im["bboxes"]) for im in images] == [0, 0, 1]
    assert log == ["  ! skipped 2 images without a label file"]


def test_synthetic_dataset_reads_back(tmp_path):
    ds = write_synthetic_dataset(str(tmp_path), n_images=5)
    images, labels, log = _load(ds.paths["yolo"], ds.images_dir)
    assert log == []
    expected = ds.expected("yolo")
    assert [(im["id"], im["name"], im["width"], im["height"]) for im in images] == [
        (e["id"], e["name"], e["width"], e["height"]) for e in expected]
    assert close(images, expected)
    assert labels == sorted({d["label"] for e in expected for k in ("bboxes", "polygons") for d in e[k]})


def test_special_image_files_are_unreadable_images(tmp_path):
    _img(str(tmp_path / "images" / "a.png"))
    os.mkfifo(tmp_path / "images" / "b.png")
    os.symlink("/dev/zero", tmp_path / "images" / "c.png")
    _write(str(tmp_path / "classes.txt"), "zero\n")
    images, _, log = _load(tmp_path)
    assert [im["id"] for im in images] == ["0"]
    assert "  ! skipped 2 unreadable images" in log


def test_images_claiming_huge_sizes_are_skipped_with_their_reason(tmp_path):
    _img(str(tmp_path / "images" / "a.png"))
    names = write_huge_claims(tmp_path / "images")
    for name in ["a.png", *names]:
        _write(str(tmp_path / "labels" / (os.path.splitext(name)[0] + ".txt")), "0 0.5 0.5 0.2 0.2")
    _write(str(tmp_path / "classes.txt"), "x\n")
    images, _, log = _load(tmp_path)
    assert [im["id"] for im in images] == ["0"]
    assert log == ["  ! skipped 2 images over the pixel limit"]
