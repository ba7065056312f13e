"""One synthetic dataset written in all five formats reads back as the same image list."""

import math

import pytest

from support.synthetic_dataset import FORMAT_KINDS, LIST_KEYS, write_synthetic_dataset
from trevok_engine.trevok_data.loaders import ALL_FORMATS, detect_format, load_dataset


def same_value(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, float) and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    return a == b


@pytest.fixture(scope="module", params=[0, 1])
def dataset(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"synthetic{request.param}")
    return write_synthetic_dataset(str(root), n_images=5, image_size=(80, 60), seed=request.param)


@pytest.mark.parametrize("fmt", ALL_FORMATS)
def test_every_format_reads_back_the_same_images(dataset, fmt):
    path = dataset.paths[fmt]
    assert detect_format(path) == fmt
    lines = []
    # Every reader is built: one that raises (NotImplementedError included) fails here.
    images, labels = load_dataset(path, img_dir=dataset.images_dir, log_fn=lines.append)
    want = dataset.expected(fmt)
    assert len(images) == len(want)
    for got, exp in zip(images, want):
        assert same_value(got, exp), (fmt, got, exp)
    kinds = FORMAT_KINDS[fmt]
    assert labels == sorted({e["label"] for r in want for key in LIST_KEYS if key in kinds for e in r[key]})
    assert lines == []


def test_generator_is_deterministic(tmp_path):
    a = write_synthetic_dataset(str(tmp_path / "a"), n_images=3, image_size=(40, 30), seed=5)
    b = write_synthetic_dataset(str(tmp_path / "b"), n_images=3, image_size=(40, 30), seed=5)
    assert a.records == b.records
    for fmt in ("cvat", "coco"):
        with open(a.paths[fmt], "rb") as fa, open(b.paths[fmt], "rb") as fb:
            assert fa.read() == fb.read()
    with open(tmp_path / "a" / "images" / "img_000.png", "rb") as fa, \
            open(tmp_path / "b" / "images" / "img_000.png", "rb") as fb:
        assert fa.read() == fb.read()
    assert all(a.records[0][key] for key in LIST_KEYS)
