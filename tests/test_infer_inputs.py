import os

import cv2
import numpy as np
import pytest

from support.huge_images import jpeg_claiming, png_claiming
from trevok_infer.model import _annotated_names, _imread, _iter_sources, _read_image, _text_name, _uniquify


def _png(path, value=128, shape=(8, 10)):
    img = np.full(shape + (3,), value, np.uint8)
    img[0, 0] = (1, 2, 3)
    assert cv2.imwrite(str(path), img)
    return img


def _names(source):
    return [(name, None if image is None else image.shape, path) for name, image, path, _ in _iter_sources(source)]


def test_folder_scan_order_filters_and_laziness(tmp_path):
    _png(tmp_path / "b.png")
    _png(tmp_path / "A.JPG")
    (tmp_path / "c.txt").write_text("not an image")
    (tmp_path / ".png").write_bytes((tmp_path / "b.png").read_bytes())
    (tmp_path / "d.jpg").mkdir()
    _png(tmp_path / "d.jpg" / "inner.png")
    folder = str(tmp_path)
    assert _names(folder) == [
        ("A.JPG", (8, 10, 3), os.path.join(folder, "A.JPG")),
        ("b.png", (8, 10, 3), os.path.join(folder, "b.png")),
    ]
    walk = _iter_sources(folder)
    os.remove(tmp_path / "b.png")  # nothing is listed or read before the first request
    assert [t[0] for t in walk] == ["A.JPG"]


def test_nested_lists_walk_depth_first(tmp_path):
    sub = tmp_path / "sub"
    sub.mkdir()
    _png(sub / "x.png")
    _png(sub / "y.bmp")
    single = str(tmp_path / "single.tif")
    _png(single)
    arr = np.zeros((4, 5, 3), np.uint8)
    triples = list(_iter_sources([arr, [single, (str(sub),)], [], [[]]]))
    assert [t[0] for t in triples] == ["image", "single.tif", "x.png", "y.bmp"]
    assert triples[0][1] is arr and triples[0][2] is None
    assert triples[1][2] == single


def test_direct_file_is_read_whatever_its_extension(tmp_path):
    txt = tmp_path / "notes.txt"
    txt.write_text("hello")
    empty = tmp_path / "empty.jpg"
    empty.write_bytes(b"")
    disguised = tmp_path / "photo.dat"
    _png(tmp_path / "p.png")
    disguised.write_bytes((tmp_path / "p.png").read_bytes())
    assert _names([str(txt), str(empty), str(disguised)]) == [
        ("notes.txt", None, str(txt)),
        ("empty.jpg", None, str(empty)),
        ("photo.dat", (8, 10, 3), str(disguised)),
    ]
    reasons = [t[3] for t in _iter_sources([str(txt), str(empty), str(disguised)])]
    assert reasons == ["not a decodable image", "empty file", None]


def test_path_objects_are_read_as_their_text(tmp_path):
    _png(tmp_path / "exists.png")
    assert _names(tmp_path / "exists.png") == [("exists.png", (8, 10, 3), str(tmp_path / "exists.png"))]
    assert _names([tmp_path]) == [("exists.png", (8, 10, 3), str(tmp_path / "exists.png"))]


@pytest.mark.parametrize("make", [lambda p: str(p / "missing.jpg"), lambda p: b"x.png", lambda p: 7])
def test_unresolvable_sources_raise_not_found(tmp_path, make):
    _png(tmp_path / "exists.png")
    source = make(tmp_path)
    with pytest.raises(FileNotFoundError) as err:
        list(_iter_sources(source))
    assert str(err.value) == f"predict source not found: {source!r}"


def test_bad_list_element_raises_after_earlier_elements(tmp_path):
    arr = np.zeros((2, 2, 3), np.uint8)
    walk = _iter_sources([arr, str(tmp_path / "nope.png")])
    assert next(walk)[0] == "image"
    with pytest.raises(FileNotFoundError):
        next(walk)


def test_imread_decodes_bytes_whatever_the_file_name(tmp_path, monkeypatch):
    plain = tmp_path / "plain.png"
    expected = _png(plain, value=77)
    odd = tmp_path / "Ünïcødé_文件夹"
    odd.mkdir()
    (odd / "f.png").write_bytes(plain.read_bytes())
    assert np.array_equal(_imread(str(odd / "f.png")), expected)
    # A name that is not valid UTF-8 (Latin-1 here) used to crash OpenCV's own path reader.
    latin = os.path.join(os.fsencode(tmp_path), b"\xe9t\xe9.png")
    with open(latin, "wb") as f:
        f.write(plain.read_bytes())
    import trevok_infer.model as model_module

    def refuse(*args, **kwargs):
        raise AssertionError("OpenCV must not be handed a path")

    monkeypatch.setattr(model_module.cv2, "imread", refuse)
    monkeypatch.setattr(model_module.cv2, "imwrite", refuse)
    assert np.array_equal(_imread(str(odd / "f.png")), expected)
    [(name, image, path, reason)] = _iter_sources([os.fsdecode(latin)])
    assert np.array_equal(image, expected) and reason is None
    assert _text_name(name) == "\ufffdt\ufffd.png" and _text_name("\ud800.png") == "?.png"
    assert _imread(str(tmp_path / "gone.png")) is None
    (tmp_path / "garbage.png").write_bytes(b"\x89PNG not really")
    assert _imread(str(tmp_path / "garbage.png")) is None


def test_a_size_beyond_the_decoders_limits_is_a_reason_not_an_error(tmp_path, monkeypatch):
    (tmp_path / "big.jpg").write_bytes(jpeg_claiming(65500, 65500))
    (tmp_path / "big.png").write_bytes(png_claiming(20000, 20000))
    assert _read_image(str(tmp_path / "big.jpg")) == (None, "declares 65500x65500 pixels, over the limit of 134217728")
    assert _read_image(str(tmp_path / "big.png")) == (None, "declares 20000x20000 pixels, over the limit of 134217728")
    # A format whose size the core does not read ahead meets OpenCV's own limit: still a reason.
    import trevok_infer.model as model_module

    monkeypatch.setattr(model_module._native, "image_over_pixel_limit", lambda data: None)
    image, reason = _read_image(str(tmp_path / "big.jpg"))
    assert image is None and reason.startswith("not a decodable image (OpenCV: ")


@pytest.mark.parametrize(
    "raw, unique",
    [
        (["a.jpg", "a.jpg", "a.jpg"], ["a.jpg", "a_1.jpg", "a_2.jpg"]),
        (["image", "image", "image"], ["image", "image_1", "image_2"]),
        (["a.jpg", "a.jpg", "b", "b"], ["a.jpg", "a_1.jpg", "b", "b_1"]),
        (["A.jpg", "a.jpg"], ["A.jpg", "a.jpg"]),
        # Generated names count as taken: no two inputs ever share a name.
        (["a.jpg", "a.jpg", "a_1.jpg"], ["a.jpg", "a_1.jpg", "a_1_1.jpg"]),
        (["a_1.jpg", "a.jpg", "a.jpg", "a.jpg"], ["a_1.jpg", "a.jpg", "a_2.jpg", "a_3.jpg"]),
        (["image_1", "image", "image", "image_1"], ["image_1", "image", "image_2", "image_1_1"]),
        ([".png", ".png", "x.tar.gz", "x.tar.gz"], [".png", ".png_1", "x.tar.gz", "x.tar_1.gz"]),
    ],
)
def test_uniquify(raw, unique):
    seen = {}
    got = [_uniquify(name, seen) for name in raw]
    assert got == unique
    assert len(set(got)) == len(got)


@pytest.mark.parametrize(
    "names, files",
    [
        (["photo.png", "a.b.jpeg", "image", "image_1", ".hidden"], ["photo.jpg", "a.b.jpg", "image.jpg", "image_1.jpg", ".hidden.jpg"]),
        (["a.jpg", "a.png", "a_1.jpg"], ["a.jpg", "a_1.jpg", "a_1_1.jpg"]),
        (["A.jpg", "a.png"], ["A.jpg", "a_1.jpg"]),
    ],
)
def test_annotated_file_names_are_distinct(names, files):
    assert list(_annotated_names(names)) == files


class _Stream:
    def __init__(self, tty):
        self.tty, self.text = tty, ""

    def isatty(self):
        return self.tty

    def write(self, text):
        self.text += text

    def flush(self):
        pass


@pytest.mark.parametrize("tty", [True, False])
def test_folder_progress_bar_only_on_a_terminal(tmp_path, monkeypatch, tty):
    for name in ("a.png", "b.png", "c.png"):
        _png(tmp_path / name)
    stream = _Stream(tty)
    monkeypatch.setattr("sys.stderr", stream)
    assert len(list(_iter_sources(str(tmp_path)))) == 3
    assert ("/3 " in stream.text and "image" in stream.text) if tty else stream.text == ""
