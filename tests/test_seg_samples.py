"""Training samples of the segmentation heads: rasterisers, joint augmentation, the dataset.

The native pixel work is checked against the same steps written with cv2 and NumPy.
Where both OpenCV releases (the core's and the cv2 wheel's) compute the same way the
results must be identical; the two differ in bilinear warping (the newer release warps
with finer interpolation weights) and in how a filled shape is clipped at the frame
border, and there the tests state their tolerance.
"""

import os
import pathlib
import pickle

import cv2
import numpy as np
import pytest
import torch

import augment_opencv
from support.huge_images import write_huge_claims
from trevok_engine import _native
from trevok_engine import training_utils as tu
from trevok_engine.trevok_keypoint.train_keypoint_seg import KeypointSegDataset
from trevok_engine.trevok_polygon_seg.train_polygon_seg import PolygonSegDataset
from trevok_engine.trevok_polyline.train_polyline_seg import PolylineSegDataset
from trevok_infer.postprocess import preprocess


def _ref_points(points, S, w, h):
    arr = np.array(points, dtype=np.float32)
    arr[:, 0] = arr[:, 0] * S / w
    arr[:, 1] = arr[:, 1] * S / h
    return arr.astype(np.int32)


def _ref_masks(kind, C, S, items, w, h, knob):
    ref = np.zeros((C, S, S), np.uint8)
    for c, geom in items:
        if kind == "disks":
            x, y = int(round(geom[0] * S / w)), int(round(geom[1] * S / h))
            if 0 <= x < S and 0 <= y < S:
                cv2.circle(ref[c], (x, y), knob, color=1, thickness=-1, lineType=cv2.LINE_8)
        elif kind == "polygons":
            cv2.fillPoly(ref[c], [_ref_points(geom, S, w, h)], color=1)
        else:
            pts = _ref_points(geom, S, w, h).reshape(-1, 1, 2)
            cv2.polylines(ref[c], [pts], isClosed=False, color=1, thickness=knob, lineType=cv2.LINE_8)
    return ref


def _native_masks(kind, C, S, items, w, h, knob):
    if kind == "disks":
        return _native.samples_rasterise_disks(C, S, [(c, x, y) for c, (x, y) in items], w, h, knob)
    if kind == "polygons":
        return _native.samples_rasterise_polygons(C, S, items, w, h)
    return _native.samples_rasterise_polylines(C, S, items, w, h, knob)


def _random_items(rng, kind, C, w, h, mx, my=None):
    """A few entries with coordinates in [-mx, w + mx] x [-my, h + my] (negative margins inset)."""
    my = mx if my is None else my
    n = int(rng.integers(1, 5))
    xy = lambda: (float(rng.uniform(-mx, w + mx)), float(rng.uniform(-my, h + my)))  # noqa: E731
    if kind == "disks":
        return [(int(rng.integers(0, C)), xy()) for _ in range(n)]
    lo = 3 if kind == "polygons" else 2
    return [(int(rng.integers(0, C)), [xy() for _ in range(int(rng.integers(lo, 7)))]) for _ in range(n)]


@pytest.mark.parametrize("kind", ["disks", "polygons", "polylines"])
def test_rasterisers_equal_opencv_steps_inside_the_frame(kind):
    # Disks are exact at the border too; shapes inside the frame are exact.
    rng = np.random.default_rng({"disks": 1, "polygons": 2, "polylines": 3}[kind])
    for _ in range(150):
        S, C = int(rng.integers(32, 80)), int(rng.integers(1, 4))
        w, h = int(rng.integers(20, 400)), int(rng.integers(20, 400))
        knob = int(rng.integers(0 if kind == "disks" else 1, 9))
        if kind == "disks":
            items = _random_items(rng, kind, C, w, h, 10)
        else:  # kept 5 frame pixels from the border: no stroke reaches it
            items = _random_items(rng, kind, C, w, h, -5 * w / S, -5 * h / S)
        got = _native_masks(kind, C, S, items, w, h, knob)
        assert got.dtype == np.uint8 and got.shape == (C, S, S)
        np.testing.assert_array_equal(got, _ref_masks(kind, C, S, items, w, h, knob))


def _edge_ring(m):
    k = np.ones((3, 3), np.uint8)
    return cv2.dilate(m, k) != cv2.erode(m, k, borderType=cv2.BORDER_REPLICATE)


@pytest.mark.parametrize("kind", ["polygons", "polylines"])
def test_shapes_leaving_the_frame_are_clipped(kind):
    """Against the same shape drawn unclipped on a larger canvas: OpenCV clips edges
    that leave the frame at rounded points, so pixels may differ on the region's
    one-pixel edge ring, and at most a dozen pixels elsewhere (measured: up to 10)."""
    rng = np.random.default_rng(4)
    S, pad = 64, 200
    for _ in range(200):
        items = _random_items(rng, kind, 1, S, S, 40)[:1]
        knob = int(rng.integers(1, 6))
        got = _native_masks(kind, 1, S, items, S, S, knob)[0]
        shifted = [(c, [(x + pad, y + pad) for x, y in pts]) for c, pts in items]
        truth = _ref_masks(kind, 1, S + 2 * pad, shifted, S + 2 * pad, S + 2 * pad, knob)[0][pad:pad + S, pad:pad + S]
        off_edge = (got != truth) & ~_edge_ring(truth)
        assert off_edge.sum() <= 12


@pytest.mark.parametrize(
    "kind, geom, expect_cols",
    [
        ("disks", (1023.0, 100.0), []),  # 511.5 rounds to 512: outside, skipped
        ("disks", (1021.0, 100.0), [510]),  # 510.5 rounds to 510
        ("disks", (-1.0, 100.0), [0]),  # -0.5 rounds to 0: drawn at column 0
        ("polygons", [(1023.0, 80.0), (1023.0, 120.0), (1030.0, 120.0)], [511]),  # 1023 -> 511
        ("polygons", [(-3.0, 80.0), (2.0, 80.0), (2.0, 120.0), (-3.0, 120.0)], [0, 1]),  # -1 clipped
        ("polylines", [(-3.0, 100.0), (-3.0, 140.0)], []),  # column -1, thickness 1: nothing inside
    ],
)
def test_rasteriser_coordinates(kind, geom, expect_cols):
    m = _native_masks(kind, 1, 512, [(0, geom)], 1024, 1024, 0 if kind == "disks" else 1)[0]
    assert sorted(set(np.nonzero(m)[1].tolist())) == expect_cols


def test_rasteriser_channels_merge_and_overlap():
    square = [(0.0, 0.0), (10.0, 0.0), (10.0, 10.0), (0.0, 10.0)]
    moved = [(5.0, 5.0), (15.0, 5.0), (15.0, 15.0), (5.0, 15.0)]
    m = _native.samples_rasterise_polygons(2, 16, [(0, square), (0, moved), (1, moved)], 16, 16)
    assert m[0, 7, 7] == 1 and m[1, 7, 7] == 1 and m[1, 2, 2] == 0
    assert m[0].sum() == 11 * 11 * 2 - 6 * 6
    with pytest.raises(ValueError):
        _native.samples_rasterise_disks(1, 16, [(1, 1.0, 1.0)], 16, 16, 2)


# ---------------------------------------------------------------------------
# Augmentation


@pytest.fixture(scope="module")
def sample_pair():
    rng = np.random.default_rng(7)
    S = 64
    img = rng.integers(0, 256, (S, S, 3), dtype=np.uint8)
    mask = (rng.random((2, S, S)) < 0.3).astype(np.uint8)
    return img, mask


@pytest.mark.parametrize(
    "gains, flip, scale",
    [
        (np.array([0.7, 1.2999, 1.0], np.float32), False, None),
        (None, True, None),
        (None, False, 0.8),
        (None, False, 1.17),
        (np.array([1.25, 0.8, 0.95], np.float32), True, 0.93),
    ],
)
def test_augment_equals_cv2_numpy_steps(sample_pair, gains, flip, scale):
    img, mask = sample_pair
    before = img.copy(), mask.copy()
    got = _native.samples_augment(img, mask, 64, gains, flip, None, scale)
    want = augment_opencv.augment(img, mask, 64, gains, flip, None, scale)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(img, before[0])  # inputs are never written
    np.testing.assert_array_equal(mask, before[1])


@pytest.mark.parametrize("angle, scale", [(-13.9, None), (4.2, 1.05), (14.99, 0.82)])
def test_rotation_close_to_cv2(sample_pair, angle, scale):
    """The cv2 wheel warps with finer interpolation weights than the core's OpenCV:
    image values may differ by a few levels and nearest-neighbour ties move a few
    mask pixels (under 1 %)."""
    img, mask = sample_pair
    got = _native.samples_augment(img, mask, 64, None, False, angle, scale)
    want = augment_opencv.augment(img, mask, 64, None, False, angle, scale)
    assert np.abs(got[0].astype(int) - want[0]).max() <= 8
    assert (got[1] != want[1]).mean() < 0.01
    assert set(np.unique(got[1])) <= {0, 1}
    assert got[1][:, 0, 0].tolist() == [0, 0]  # an uncovered corner is background


class _Draws:
    """Stands in for NumPy's global generator: scripted gate values, recorded calls."""

    def __init__(self, gates):
        self.gates = list(gates)
        self.calls = []

    def rand(self):
        self.calls.append("rand")
        return self.gates.pop(0)

    def uniform(self, low, high, size=None):
        self.calls.append(("uniform", low, high, size))
        if size is None:
            return (low + high) / 2 if low != -high else high / 2
        return np.full(size, 1.1)


@pytest.mark.parametrize(
    "aug, gates, calls, unchanged",
    [
        ({}, [], [], True),
        (tu.AUG_POINTS, [0.49, 0.49], ["rand", ("uniform", 0.7, 1.3, 3), "rand", ("uniform", -5.0, 5.0, None)], False),
        (tu.AUG_LINES, [0.5, 0.5], ["rand", "rand"], True),  # a gate value of 0.5 does not pass
        ({"color_jitter": False, "rotate_deg": 0, "hflip": True}, [0.1], ["rand"], False),
        ({"scale_range": (0.8, 1.2)}, [0.3], ["rand"], True),  # the scale gate is 0.3
        ({"scale_range": (0.8, 1.2)}, [0.29], ["rand", ("uniform", 0.8, 1.2, None)], False),
        ({"scale_range": ()}, [], [], True),
        (tu.AUG_POLYGON, [0.9, 0.1, 0.9, 0.9], ["rand", "rand", "rand", "rand"], False),
    ],
)
def test_aug_draw_order_and_gates(monkeypatch, sample_pair, aug, gates, calls, unchanged):
    img, mask = sample_pair
    draws = _Draws(gates)
    monkeypatch.setattr(np.random, "rand", draws.rand)
    monkeypatch.setattr(np.random, "uniform", draws.uniform)
    out_img, out_mask = tu._apply_aug(img, mask, 64, aug)
    assert draws.calls == calls and draws.gates == []
    assert (out_img is img and out_mask is mask) == unchanged
    assert out_img.shape == img.shape and out_mask.shape == mask.shape
    assert set(np.unique(out_mask)) <= {0, 1}


@pytest.mark.parametrize(
    "S, scale, window",
    [
        (640, 0.8, (64, 575)),  # zoom out: the shrunk image fills 64..575
        (512, 0.8, (51, 459)),  # 409 wide: 51 zero lines top/left, 52 bottom/right
        (640, 1.1, None),  # zoom in: rows and columns 32..671 of the enlarged image
        (640, 641 / 640, None),  # new side 641: the crop drops the last row and column
    ],
)
def test_scale_crop_and_pad_offsets(S, scale, window):
    img = np.full((S, S, 3), 200, np.uint8)
    img[::7] = 30
    mask = np.ones((1, S, S), np.uint8)
    got_img, got_mask = _native.samples_augment(img, mask, S, None, False, None, scale)
    want = augment_opencv.augment(img, mask, S, None, False, None, scale)
    np.testing.assert_array_equal(got_img, want[0])
    np.testing.assert_array_equal(got_mask, want[1])
    if window:
        lo, hi = window
        rows = np.nonzero(got_mask[0].any(axis=1))[0]
        assert (rows[0], rows[-1]) == (lo, hi) and got_img[lo - 1].max() == 0 and got_img[hi + 1].max() == 0
    else:
        assert got_mask.all()


def test_flip_moves_mask_pixels_to_the_mirrored_column():
    img = np.zeros((8, 8, 3), np.uint8)
    mask = np.zeros((2, 8, 8), np.uint8)
    mask[1, 3, 1] = 1
    _, out = _native.samples_augment(img, mask, 8, None, True, None, None)
    assert out[1, 3, 6] == 1 and out.sum() == 1


# ---------------------------------------------------------------------------
# Datasets


def _write(folder, name, img):
    path = os.path.join(folder, name)
    cv2.imwrite(path, img)
    return path


@pytest.fixture(scope="module")
def image_folder(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("seg_images"))
    rng = np.random.default_rng(3)
    _write(folder, "wide.png", rng.integers(0, 256, (200, 400, 3), dtype=np.uint8))
    _write(folder, "grey.png", rng.integers(0, 256, (50, 60), dtype=np.uint8))
    _write(folder, "deep.png", rng.integers(0, 65535, (40, 30, 3), dtype=np.uint16))
    open(os.path.join(folder, "empty.png"), "wb").close()
    write_huge_claims(pathlib.Path(folder))
    return folder


def _kp(label, x=10.0, y=10.0):
    return {"label": label, "x": x, "y": y}


def test_dataset_keeps_only_images_with_a_known_label(image_folder):
    images = [
        {"name": "wide.png", "keypoints": [_kp("other"), _kp("nose")]},
        {"name": "grey.png", "keypoints": [_kp("other")]},
        {"name": "deep.png"},
        {"name": "missing.png", "keypoints": [_kp("tail"), {"x": 1}]},  # the test stops at the first known label
    ]
    ds = KeypointSegDataset(images, image_folder, 32, ["nose", "tail"], 2, False)
    assert [r["name"] for r in ds.samples] == ["wide.png", "missing.png"] and len(ds) == 2
    assert ds.samples[0] is images[0]
    assert len(KeypointSegDataset([], image_folder, 32, ["nose"], 2, False)) == 0
    assert len(KeypointSegDataset(images[:3], image_folder, 32, [], 2, False)) == 0
    assert len(tu.SegDatasetBase(images[:3], image_folder, 32, ["nose"], False, None)) == 0
    with pytest.raises(KeyError):
        KeypointSegDataset([{"name": "x", "keypoints": [{"x": 1}]}], image_folder, 32, ["nose"], 2, False)
    with pytest.raises(NotImplementedError):
        tu.SegDatasetBase([], image_folder, 32, ["nose"], False, None)._rasterize_masks([], 1, 1, 32)


@pytest.mark.parametrize("name", ["empty.png", "missing.png", ".", "huge.jpg", "huge.png"])
def test_unreadable_images_fail_with_their_path(image_folder, name):
    ds = PolygonSegDataset([{"name": name, "polygons": [{"label": "a", "points": [(0, 0), (1, 0), (1, 1)]}]}],
                           image_folder, 16, ["a"], False)
    with pytest.raises(FileNotFoundError, match="^unreadable image: " + os.path.join(image_folder, name).replace(".", r"\.") + "$"):
        ds[0]


def test_unaugmented_item_equals_inference_input(image_folder):
    """Training and prediction see the same pixels: the item is what `preprocess` gives."""
    seen = {}

    class Probe(KeypointSegDataset):
        def _rasterize_masks(self, keypoints, orig_w, orig_h, S):
            seen["size"] = (orig_w, orig_h, S)
            return super()._rasterize_masks(keypoints, orig_w, orig_h, S)

    ds = Probe([{"name": "wide.png", "keypoints": [_kp("nose", 200.0, 100.0)]}], image_folder, 48, ["nose"], 3, False)
    x, m = ds[0]
    assert seen["size"] == (400, 200, 48)  # stretched, not letterboxed
    bgr = cv2.imread(os.path.join(image_folder, "wide.png"))
    assert torch.equal(x, preprocess(bgr, 48, "cpu")[0])
    assert x.dtype == torch.float32 and x.shape == (3, 48, 48) and x.is_contiguous()
    assert m.dtype == torch.float32 and m.shape == (1, 48, 48) and set(m.unique().tolist()) == {0.0, 1.0}
    assert m[0, 24, 24] == 1.0


@pytest.mark.parametrize("name", ["grey.png", "deep.png"])
def test_grey_and_16_bit_files_decode_as_colour(image_folder, name):
    ds = PolylineSegDataset([{"name": name, "polylines": [{"label": "l", "points": [(0, 0), (5, 5)]}]}],
                            image_folder, 16, ["l"], 1, False)
    x, m = ds[0]
    assert x.shape == (3, 16, 16) and m.shape == (1, 16, 16)


def test_non_utf8_file_name_is_read(image_folder, tmp_path):
    name = os.fsdecode(b"caf\xe9.png")  # not valid UTF-8: only the byte form names it
    src = os.path.join(image_folder, "grey.png")
    with open(src, "rb") as f, open(os.path.join(str(tmp_path), name), "wb") as g:
        g.write(f.read())
    ds = PolylineSegDataset([{"name": name, "polylines": [{"label": "l", "points": [(0, 0), (5, 5)]}]}],
                            str(tmp_path), 16, ["l"], 1, False)
    assert ds[0][0].shape == (3, 16, 16)


def test_repeated_class_draws_on_its_last_position_and_aug_defaults(image_folder, monkeypatch):
    ds = KeypointSegDataset([{"name": "wide.png", "keypoints": [_kp("a", 200.0, 100.0)]}], image_folder, 32,
                            ["a", "b", "a"], 2, True, aug=None)
    assert ds.aug == {} and ds.class_idx == {"a": 2, "b": 1}
    seen = []
    monkeypatch.setattr(tu, "_apply_aug", lambda img, mask, S, aug: (seen.append(aug), (img, mask))[1])
    _, m = ds[0]
    assert seen == [{}]
    assert m[0].sum() == 0 and m[1].sum() == 0 and m[2].sum() > 0
    assert KeypointSegDataset([], "", 8, ["a"], 2, True).aug is tu.AUG_POINTS
    assert PolygonSegDataset([], "", 8, ["a"], True).aug is tu.AUG_POLYGON
    assert PolylineSegDataset([], "", 8, ["a"], 3, True).aug is tu.AUG_LINES


def test_dataset_pickles_for_loader_workers(image_folder):
    ds = PolygonSegDataset([{"name": "wide.png", "polygons": [{"label": "a", "points": [(0, 0), (300, 0), (300, 150)]}]}],
                           image_folder, 24, ["a"], False)
    copy = pickle.loads(pickle.dumps(ds))
    assert torch.equal(copy[0][0], ds[0][0]) and torch.equal(copy[0][1], ds[0][1])


def test_far_vertex_from_a_dataset_file_trains_like_any_shape(image_folder, tmp_path):
    # Past the int32 range a vertex comes to -2**31; drawn uncut, each sample took seconds.
    from trevok_engine.trevok_data.loaders import load_dataset

    ann = tmp_path / "ann.json"
    ann.write_text('{"images": [{"id": 1, "file_name": "wide.png", "width": 400, "height": 200}], '
                   '"categories": [{"id": 1, "name": "a"}], "annotations": [{"image_id": 1, "category_id": 1, '
                   '"segmentation": [[1e12, 1, 5, 5, 1, -1e12]]}]}')
    images, labels = load_dataset(str(ann), image_folder, log_fn=lambda _line: None)
    for ds in (PolygonSegDataset(images, image_folder, 64, labels, False),
               PolylineSegDataset([{**images[0], "polylines": images[0]["polygons"]}], image_folder, 64, labels, 3,
                                  False)):
        mask = ds[0][1][0]
        assert mask[1, 0] == 1  # the one vertex inside, (5, 5), lands on column 0, row 1
