"""Skeletonisation, tracing, simplification, stitching and the polyline decoder."""

import math

import numpy as np
import pytest

from trevok_infer import postprocess as pp


def image(pixels, shape=(12, 12)):
    img = np.zeros(shape, np.uint8)
    for x, y in pixels:
        img[y, x] = 255
    return img


def hline(x0, x1, y):
    return [(x, y) for x in range(x0, x1 + 1)]


RING = [(2, 1), (3, 1), (4, 1), (5, 2), (5, 3), (5, 4), (4, 5), (3, 5), (2, 5), (1, 4), (1, 3), (1, 2)]
T_SHAPE = hline(1, 9, 5) + [(5, y) for y in range(6, 10)]
T_CHAINS = [hline(1, 4, 5), [(9, 5), (8, 5), (7, 5), (6, 5)], [(5, 9), (5, 8), (5, 7), (5, 6)], [(5, 5)]]


@pytest.mark.parametrize(
    "pixels, min_len, chains",
    [
        ([], 0, []),
        (hline(2, 9, 3), 0, [hline(2, 9, 3)]),
        ([(1, 1), (5, 5), (6, 5)], 0, [[(5, 5), (6, 5)], [(1, 1)]]),
        ([(1, 1), (5, 5), (6, 5)], 5, []),
        (RING, 0, [RING]),
        (T_SHAPE, 0, T_CHAINS),
    ],
    ids=["empty", "segment", "pass1-first", "min-len", "ring", "T"],
)
def test_trace_polylines(pixels, min_len, chains):
    assert pp.trace_polylines(image(pixels), min_len=min_len) == chains


def test_trace_default_min_len_and_any_positive_value():
    img = image(hline(2, 9, 3)).astype(np.float32) / 255  # any value > 0 is skeleton
    assert pp.trace_polylines(img) == [hline(2, 9, 3)]
    assert pp.trace_polylines(image(hline(2, 5, 3))) == []  # 4 pixels < MIN_CHAIN_LEN
    with pytest.raises(ValueError):
        pp.trace_polylines(np.zeros((3, 3, 3), np.uint8))


def test_simplify_chain(monkeypatch):
    short = [(0, 0), (5, 5)]
    assert pp.simplify_chain(short) is short
    assert pp.simplify_chain(hline(0, 7, 2)) == [(0, 2), (7, 2)]
    bent = [(0, 0), (1, 1), (2, 2), (3, 3), (4, 3), (5, 3), (6, 3), (7, 3)]
    assert pp.simplify_chain(bent) == [(0, 0), (3, 3), (7, 3)]
    monkeypatch.setattr(pp, "DP_EPSILON", 5.0)  # read at every call
    assert pp.simplify_chain(bent) == [(0, 0), (7, 3)]
    monkeypatch.setattr(pp, "DP_EPSILON", float("nan"))
    with pytest.raises(ValueError, match="DP_EPSILON"):
        pp.simplify_chain(bent)


def test_simplify_chain_matches_opencv_python_on_traced_curves():
    # The core simplifies with Debian's OpenCV 4.6, the tests' cv2 is the PyPI wheel of
    # another release. 4.6 measures a point's distance to the chord's line, OpenCV 5 to the
    # chord segment: they agree on skeleton chains of drawn curves (checked exactly here)
    # and part only where a chain runs back past the end of a chord (pinned below).
    import cv2

    def wheel(chain):
        approx = cv2.approxPolyDP(np.array(chain, np.int32).reshape(-1, 1, 2), pp.DP_EPSILON, False)
        return [tuple(int(v) for v in p) for p in approx.reshape(-1, 2)]

    rng = np.random.default_rng(11)
    compared = 0
    for _ in range(80):
        mask = np.zeros((96, 96), np.uint8)
        corners = rng.integers(4, 92, (int(rng.integers(2, 6)), 2)).astype(np.int32)
        cv2.polylines(mask, [corners], False, 255, int(rng.integers(2, 6)))
        for chain in pp.trace_polylines(pp.skeletonize(mask), 3):
            if len(chain) >= 3:
                assert [tuple(p) for p in pp.simplify_chain(chain)] == wheel(chain), chain
                compared += 1
    assert compared > 300
    back = [(2, 0), (4, -1), (3, 1), (1, 0)]  # both inner points lie 1 from the line, beyond its end
    assert pp.simplify_chain(back) == [(2, 0), (1, 0)]
    assert wheel(back) == (back if int(cv2.__version__.split(".")[0]) >= 5 else [(2, 0), (1, 0)])


@pytest.mark.parametrize(
    "chain, at_tail, expected",
    [
        ([(3, 3)], False, (0.0, 0.0)),
        (hline(0, 9, 0), False, (-1.0, 0.0)),
        (hline(0, 9, 0), True, (1.0, 0.0)),
        ([(0, 0), (1, 1), (2, 2)], False, (-0.7071067811865475, -0.7071067811865475)),
        ([(0, 0), (1, 0), (0, 0)], False, (0.0, 0.0)),
    ],
)
def test_endpoint_tangent(chain, at_tail, expected):
    assert pp._endpoint_tangent(chain, at_tail) == expected


A = hline(0, 9, 0)
B = hline(15, 24, 0)
C = hline(25, 34, 0)


def test_stitch_returns_input_itself_when_nothing_to_do():
    for chains, gap in [([A, B], 0), ([A, B], -3.0), ([A], 16.0), ([], 16.0)]:
        assert pp.stitch_chains(chains, gap) is chains


@pytest.mark.parametrize(
    "chains, gap, max_turn, paths",
    [
        ([A, B], 16, 35.0, [A + B]),
        ([A, B[::-1]], 16, 35.0, [A + B]),
        ([A, B], 5, 35.0, [A, B]),
        ([A, C], 16.0, 35.0, [A + C]),
        ([A, C], 15.999, 35.0, [A, C]),
        ([A, C], math.inf, 35.0, [A + C]),
        ([A, [(12, y) for y in range(1, 11)]], 16, 35.0, [A, [(12, y) for y in range(1, 11)]]),
        ([[(0, 0), (4, 0)], [(4, 3), (0, 3)]], 16, 180.0, [[(4, 0), (0, 0), (0, 3), (4, 3)]]),
        ([[(0, 0)], [(1, 0), (2, 0)]], 16, 35.0, [[(0, 0)], [(1, 0), (2, 0)]]),
        (T_CHAINS, 16, 35.0, [hline(1, 4, 5) + hline(6, 9, 5), T_CHAINS[2], [(5, 5)]]),
        # ends without direction join only when the gate lets any turn through
        ([[(0, 0), (1, 0), (0, 0)], [(3, 0), (4, 0), (3, 0)]], 16, 35.0,
         [[(0, 0), (1, 0), (0, 0)], [(3, 0), (4, 0), (3, 0)]]),
        ([[(0, 0), (1, 0), (0, 0)], [(3, 0), (4, 0), (3, 0)]], 16, 100.0,
         [[(0, 0), (1, 0), (0, 0), (3, 0), (4, 0), (3, 0)]]),
    ],
    ids=["join", "join-reversed", "gap-too-small", "gap-exact", "gap-short", "gap-inf", "turn-refused",
         "ring-and-tie", "one-pixel", "T", "no-direction-35", "no-direction-100"],
)
def test_stitch_chains(chains, gap, max_turn, paths):
    out = pp.stitch_chains(chains, gap, max_turn)
    assert out == paths
    assert all(p is not c for p in out for c in chains)


def test_stitch_bad_values():
    with pytest.raises(ValueError, match="gap_bridge"):
        pp.stitch_chains([A, B], float("nan"))
    with pytest.raises(ValueError, match="max_turn_deg"):
        pp.stitch_chains([A, B], 16.0, float("inf"))
    with pytest.raises(IndexError):
        pp.stitch_chains([A, []], 16.0)


def test_skeletonize_backends(monkeypatch):
    line = np.zeros((9, 12), np.uint8)
    line[4, 1:11] = 255
    blob = np.zeros((20, 20), np.uint8)
    blob[5:15, 3:17] = 255
    monkeypatch.setattr(pp, "_SKELETONIZE_BACKEND", None)
    for mask in (np.zeros((7, 7), np.uint8), line):
        out = pp.skeletonize(mask)
        assert out.dtype == np.uint8 and out.shape == mask.shape
        assert np.array_equal(out, mask)  # nothing, and a one-pixel line, survive unchanged
    assert pp._SKELETONIZE_BACKEND == "ximgproc"
    thin = pp.skeletonize(blob)
    assert set(np.unique(thin)) == {0, 255} and 0 < (thin > 0).sum() < 20

    # Without the contrib module the choice falls to scikit-image, once.
    monkeypatch.setattr(pp, "_cv_contrib", object())
    monkeypatch.setattr(pp, "_SKELETONIZE_BACKEND", None)
    assert np.array_equal(pp.skeletonize(line), line)
    assert pp._SKELETONIZE_BACKEND == "skimage"
    assert (pp.skeletonize(blob) > 0).sum() > 0


def test_skeletonize_neither_backend(monkeypatch):
    import builtins

    real_import = builtins.__import__

    def no_skimage(name, *args, **kwargs):
        if name.startswith("skimage"):
            raise ImportError("no skimage here")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(pp, "_cv_contrib", object())
    monkeypatch.setattr(pp, "_SKELETONIZE_BACKEND", None)
    monkeypatch.setattr(builtins, "__import__", no_skimage)
    probs = np.zeros((1, 9, 9), np.float32)
    assert pp.decode_polylines(probs, ["a"], 9, 9) == []  # nothing to thin: no library needed
    probs[0, 4, 1:8] = 0.9
    for _ in range(2):  # probed again at every call
        with pytest.raises(ImportError) as err:
            pp.decode_polylines(probs, ["a"], 9, 9)
        assert str(err.value) == (
            "Neither cv2.ximgproc nor scikit-image is available.\n"
            "Install one of: opencv-contrib-python | scikit-image"
        )
        assert isinstance(err.value.__cause__, ImportError)
    assert pp._SKELETONIZE_BACKEND is None


def line_map(segments, shape=(24, 64), value=0.9):
    probs = np.zeros((1,) + shape, np.float32)
    for x0, x1, y in segments:
        probs[0, y, x0:x1 + 1] = value
    return probs


@pytest.fixture(params=["ximgproc", "skimage"])
def backend(request, monkeypatch):
    if request.param == "skimage":
        monkeypatch.setattr(pp, "_cv_contrib", object())
    monkeypatch.setattr(pp, "_SKELETONIZE_BACKEND", None)
    return request.param


def test_decode_polylines_lengths_and_points(backend):
    assert pp.decode_polylines(line_map([(10, 13, 5)]), ["road"], 24, 64) == []
    dets = pp.decode_polylines(line_map([(10, 14, 5)]), ["road"], 24, 64)
    assert dets == [{"type": "polyline", "points": [(10.0, 5.0), (14.0, 5.0)],
                     "score": pytest.approx(0.9), "label": "road"}]
    assert list(dets[0]) == ["type", "points", "score", "label"]
    assert all(type(v) is float for p in dets[0]["points"] for v in p)
    assert type(dets[0]["score"]) is float


def test_decode_polylines_gap_bridge(backend):
    probs = line_map([(2, 21, 8), (32, 51, 8)])  # facing ends 10 pixels apart
    joined = pp.decode_polylines(probs, ["a"], 24, 64)
    assert [d["points"] for d in joined] == [[(2.0, 8.0), (51.0, 8.0)]]
    apart = pp.decode_polylines(probs, ["a"], 24, 64, gap_bridge=0)
    assert [d["points"] for d in apart] == [[(2.0, 8.0), (21.0, 8.0)], [(32.0, 8.0), (51.0, 8.0)]]


def test_decode_polylines_score_thresh_and_classes():
    probs = line_map([(4, 12, 3)], value=0.6)
    probs[0, 3, 4] = 0.9
    probs[0, 3, 12] = 0.7
    dets = pp.decode_polylines(probs, ["a"], 24, 64)
    assert dets[0]["score"] == pytest.approx(0.8)  # vertices only: the ends
    assert pp.decode_polylines(probs, ["a"], 24, 64, thresh=0.6) == []  # equal is background
    two = np.concatenate([probs, probs])
    assert [d["label"] for d in pp.decode_polylines(two, ["a", "b"], 24, 64)] == ["a", "b"]
    assert pp.decode_polylines(two, [], 24, 64) == []
    with pytest.raises(IndexError, match="index 2 is out of bounds for axis 0 with size 2"):
        pp.decode_polylines(two, ["a", "b", "c"], 24, 64)
    with pytest.raises(ValueError, match="gap_bridge"):
        pp.decode_polylines(probs, ["a"], 24, 64, gap_bridge=float("nan"))
    assert pp.decode_polylines(probs, ["a"], 24, 64, thresh=float("nan")) == []


def test_polylines_thick_lines_both_backends_agree_in_shape(monkeypatch):
    probs = np.zeros((1, 40, 80), np.float32)
    probs[0, 18:23, 5:75] = 0.8  # a 5-pixel-thick bar
    monkeypatch.setattr(pp, "_SKELETONIZE_BACKEND", None)
    a = pp.decode_polylines(probs, ["a"], 40, 80)
    monkeypatch.setattr(pp, "_cv_contrib", object())
    monkeypatch.setattr(pp, "_SKELETONIZE_BACKEND", None)
    b = pp.decode_polylines(probs, ["a"], 40, 80)
    for dets in (a, b):
        assert len(dets) == 1 and len(dets[0]["points"]) >= 2
        (x0, y0), (x1, y1) = dets[0]["points"][0], dets[0]["points"][-1]
        assert abs(y0 - 20) <= 1 and abs(y1 - 20) <= 1 and abs(x1 - x0) > 55


def test_concurrent_calls_agree_and_dtypes_read_alike():
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(0)
    probs = rng.random((2, 96, 128)).astype(np.float32)
    want = pp.decode_polylines(probs, ["a", "b"], 96, 128)
    assert len(want) > 10
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda _: pp.decode_polylines(probs, ["a", "b"], 96, 128), range(8)))
    assert all(g == want for g in got)
    wide = pp.decode_polylines(probs.astype(np.float64), ["a", "b"], 96, 128)
    assert [(d["points"], d["label"]) for d in wide] == [(d["points"], d["label"]) for d in want]
    assert [d["score"] for d in wide] == pytest.approx([d["score"] for d in want], rel=1e-6)


def test_polyline_defaults_are_the_core_settings():
    import inspect

    from trevok_infer.model import TrevokModel

    got = (pp.MIN_CHAIN_LEN, pp.DP_EPSILON, pp.POLYLINE_GAP_BRIDGE, pp.POLYLINE_MAX_TURN_DEG,
           pp.POLYLINE_TANGENT_PIXELS)
    assert got == (5, 1.5, 16.0, 35.0, 5) and [type(v) for v in got] == [int, float, float, float, int]
    assert inspect.signature(pp.decode_polylines).parameters["gap_bridge"].default == pp.POLYLINE_GAP_BRIDGE
    assert inspect.signature(TrevokModel).parameters["polyline_gap_bridge"].default == pp.POLYLINE_GAP_BRIDGE
