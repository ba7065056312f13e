import cv2
import numpy as np
import pytest

from trevok_infer import _native, draw
from trevok_infer.draw import _PALETTE, _draw_label, annotate, color_map_for

GREY = 100


def canvas(h=120, w=160):
    return np.full((h, w, 3), GREY, np.uint8)


def px(img, x, y):
    return tuple(int(v) for v in img[y, x])


def blended(color, under=GREY):
    return tuple(int(v) for v in np.round(0.4 * np.array(color, float) + 0.6 * under))


def det(kind, label="a", score=0.5, **geometry):
    return {"type": kind, **geometry, "score": score, "label": label}


def test_constants_are_the_core_style():
    assert (draw.MASK_ALPHA, draw.BOX_THICKNESS, draw.KP_RADIUS, draw.POLY_THICKNESS, draw.FONT_SCALE,
            draw.LABEL_THICKNESS, draw._MISSING_COLOR) == (0.4, 2, 5, 2, 0.5, 1, (200, 200, 200))
    assert _native.draw_style() == {name: getattr(draw, name) for name in
                                    ("MASK_ALPHA", "BOX_THICKNESS", "KP_RADIUS", "POLY_THICKNESS",
                                     "FONT_SCALE", "LABEL_THICKNESS")} | {"MISSING_COLOR": draw._MISSING_COLOR}
    assert len(_PALETTE) == 15 and _PALETTE[0] == (0, 229, 160) and _PALETTE[14] == (155, 89, 182)


def test_color_map_is_first_seen_order_over_the_palette():
    cmap = color_map_for(["car", "tree", "car"])
    assert list(cmap.items()) == [("car", (0, 229, 160)), ("tree", (0, 153, 255))]
    labels = [f"l{i}" for i in range(17)]
    cmap = color_map_for(labels)
    assert cmap["l15"] == _PALETTE[0] and cmap["l16"] == _PALETTE[1]


def test_empty_list_returns_an_equal_new_image():
    img = np.random.default_rng(1).integers(0, 256, (40, 50, 3), dtype=np.uint8)
    before = img.copy()
    out = annotate(img, [])
    assert out is not img and np.array_equal(out, img) and np.array_equal(img, before)


def test_fills_blend_once_and_later_polygons_hold_the_overlay():
    img = np.random.default_rng(2).integers(0, 256, (120, 160, 3), dtype=np.uint8)
    before = img.copy()
    first = det("polygon", "p", points=[(10, 10), (90, 10), (90, 90), (10, 90)])
    second = det("polygon", "q", points=[(50, 50), (150, 50), (150, 110), (50, 110)])
    cmap = {"p": (255, 0, 0), "q": (0, 0, 255)}
    out = annotate(img, [first, second], cmap)
    assert np.array_equal(img, before)
    for x, y, color in [(30, 70, cmap["p"]), (70, 70, cmap["q"]), (120, 100, cmap["q"])]:
        assert px(out, x, y) == tuple(int(v) for v in cv2.addWeighted(
            np.array([[color]], np.uint8), 0.4, img[y:y + 1, x:x + 1], 0.6, 0)[0, 0])
    assert px(out, 10, 40) == cmap["p"]  # outline at thickness 1, opaque
    assert px(out, 9, 40) == px(img, 9, 40)
    assert px(out, 155, 5) == px(img, 155, 5)


def test_box_colours_come_from_the_map():
    boxes = [det("bbox", "car", box=[20, 40, 60, 100]), det("tag", "sky"), det("bbox", "tree", box=[80, 40, 150, 100])]
    out = annotate(canvas(), boxes)
    # "sky" takes the second slot although tags draw no box.
    assert px(out, 20, 70) == _PALETTE[0] and px(out, 80, 70) == _PALETTE[2]
    assert px(out, 40, 70) == (GREY,) * 3
    out = annotate(canvas(), boxes, {"car": (1, 2, 3)})
    assert px(out, 20, 70) == (1, 2, 3) and px(out, 80, 70) == (200, 200, 200)
    out = annotate(canvas(), boxes, {})
    assert px(out, 20, 70) == (200, 200, 200)


def test_coordinates_truncate_toward_zero():
    out = annotate(canvas(), [det("keypoint", x=10.9, y=20.9), det("keypoint", x=-3.7, y=60)], {"a": (0, 0, 255)})
    assert px(out, 15, 20) == (0, 0, 255) and px(out, 16, 20) == (0, 0, 0)  # centre (10, 20)
    assert px(out, 2, 60) == (0, 0, 255) and px(out, 3, 60) == (0, 0, 0)  # centre (-3, 60)


def test_score_label_is_drawn_in_place():
    img = np.full((200, 200, 3), 255, np.uint8)
    assert _draw_label(img, "cat", 0.875, 50, 100, (10, 20, 30)) is None
    assert px(img, 50, 100) == (10, 20, 30) and px(img, 50, 101) == (255, 255, 255)
    (tw, th), _ = cv2.getTextSize("cat 88%", cv2.FONT_HERSHEY_SIMPLEX, 0.5, 1)
    inside = img[100 - th - 6:101, 50:55 + tw]
    assert (inside.max(axis=2) < 30).any()  # black text over the box


def test_tag_banners_stack_down_the_left_edge():
    out = annotate(canvas(200, 200), [det("tag", "t1"), det("tag", "t2"), det("tag", "t3")],
                   {"t1": (255, 0, 0), "t2": (0, 255, 0), "t3": (0, 0, 255)})
    # Banner k spans rows y_k - th - 4 .. y_k + 2 with y_k = 20 + k * (th + 8): one free row between.
    assert px(out, 8, 22) == (255, 0, 0) and px(out, 8, 23) == (GREY,) * 3 and px(out, 8, 24) == (0, 255, 0)
    assert px(out, 7, 22) == (GREY,) * 3


def test_polylines_and_empty_shapes():
    img = canvas()
    out = annotate(img, [det("polyline", points=[(30, 60)])], {"a": (0, 0, 255)})
    assert px(out, 33, 60) == (0, 0, 255) and px(out, 34, 62) == (GREY,) * 3  # one dot of radius 3
    assert px(out, 30, 59) == (0, 0, 255)  # its label box ends at the point
    for empty in (det("polyline", points=[]), det("polygon", points=[])):
        assert np.array_equal(annotate(img, [empty]), img)
    no_score = {"type": "keypoint", "x": 5, "y": 5, "label": "a"}
    assert not np.array_equal(annotate(img, [no_score]), img)
    assert np.array_equal(annotate(img, [det("segment", x=5, y=5)]), img)


@pytest.mark.parametrize(
    "preds, error",
    [
        ([{"label": "a"}], KeyError),
        ([{"type": "tag", "score": 1.0}], KeyError),
        ([det("bbox")], KeyError),
        ([{"type": "bbox", "box": [1, 2, 3, 4], "label": "a"}], KeyError),
        ([det("bbox", box=[1, 2, 3])], ValueError),
        ([det("polyline", points=[(1, 2, 3)])], ValueError),
        ([det("polygon", points=[(1, 2), (3, float("nan")), (5, 6)])], ValueError),
        ([det("keypoint", x="5", y=1)], TypeError),
        ([det("keypoint", x=1e12, y=1)], ValueError),
    ],
)
def test_refused_records(preds, error):
    img = canvas()
    with pytest.raises(error):
        annotate(img, preds)
    assert (img == GREY).all()


def test_empty_images_get_nothing_drawn():
    for shape in [(0, 0, 3), (0, 10, 3)]:
        out = annotate(np.zeros(shape, np.uint8), [det("bbox", box=[0, 0, 3, 3]), det("tag")])
        assert out.shape == shape


def test_refused_images():
    with pytest.raises(ValueError):
        annotate(np.zeros((10, 10, 5), np.uint8), [])
    with pytest.raises(TypeError, match="8-bit"):
        annotate(np.zeros((10, 10, 3), np.float32), [])
    for view in (np.zeros((10, 10, 3), np.uint8)[:, ::2], np.zeros((10, 10, 3), np.uint8)[:, :, ::2]):
        with pytest.raises(ValueError, match="row by row"):
            _draw_label(view, "a", 1.0, 0, 0, (1, 2, 3))
    # A padded row stride is fine: the label lands in the caller's own array.
    wide = np.zeros((30, 60, 3), np.uint8)
    _draw_label(wide[:, 5:55], "a", 1.0, 0, 29, (9, 9, 9))
    assert tuple(wide[29, 5]) == (9, 9, 9)
    gray = annotate(np.zeros((20, 20), np.uint8), [det("keypoint", x=10, y=10)], {"a": (255,)})
    assert gray[10, 10] == 255


def scene(rng, width, height, n):
    """n detections of every kind at random places; all but polygons may cross the border."""
    kinds = ("polygon", "bbox", "polyline", "keypoint", "tag")
    out = []
    for i in range(n):
        kind, label, score = kinds[i % len(kinds)], f"l{rng.integers(4)}", float(rng.random())
        cx, cy = rng.uniform(-10, width + 10), rng.uniform(-10, height + 10)
        if kind == "polygon":
            r, k = rng.uniform(5, 40), int(rng.integers(3, 12))
            cx, cy = np.clip(cx, r + 1, width - r - 2), np.clip(cy, r + 1, height - r - 2)
            pts = [(float(int(cx + r * np.cos(2 * np.pi * j / k))), float(int(cy + r * np.sin(2 * np.pi * j / k))))
                   for j in range(k)]
            out.append(det(kind, label, score, points=pts))
        elif kind == "bbox":
            w, h = rng.uniform(5, 60, 2)
            out.append(det(kind, label, score, box=[cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2]))
        elif kind == "polyline":
            pts = [(float(int(cx + 9 * j)), float(int(cy + rng.uniform(-8, 8)))) for j in range(rng.integers(1, 8))]
            out.append(det(kind, label, score, points=pts))
        elif kind == "keypoint":
            out.append(det(kind, label, score, x=float(cx), y=float(cy)))
        else:
            out.append(det(kind, label, score))
    return out


def text_mask(shape, texts):
    """Every pixel a label or tag banner may cover under either OpenCV release."""
    mask = np.zeros(shape[:2], bool)
    widest = 0
    for x, y, text in texts:
        (tw, _), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.5, 1)
        width = int(1.3 * tw) + 10  # the core's 4.6 glyphs run up to a fifth wider
        if x is None:
            widest = max(widest, width)
            continue
        bottom = max(y, 22) + 1
        mask[max(bottom - 25, 0):max(bottom, 0), max(x - 1, 0):max(x + width, 0)] = True
    tags = sum(1 for x, _, _ in texts if x is None)
    if tags:
        mask[:24 * tags + 4, :8 + widest] = True
    return mask


def test_shapes_match_opencv_python_pixel_for_pixel_outside_the_text():
    # The core draws with Debian's OpenCV 4.6, the tests' cv2 is the PyPI wheel of another
    # release. Fills, blending, outlines, boxes, lines and circles agree exactly. Text does
    # not: OpenCV 5 measures Hershey text anew (cv2.getTextSize gives 56 x 14 for "cat 88%",
    # 4.6 gives a box 66 wide and 12 high) and draws it without anti-aliasing, so labels and
    # tag banners are masked here; their placement is checked on the core alone above.
    # OpenCV 5 also fills a polygon that crosses the image border differently along the
    # clipped edges (4.6 fills the same pixels whatever the image size), so polygons stay inside.
    import draw_opencv

    rng = np.random.default_rng(7)
    for _ in range(6):
        img = rng.integers(0, 256, (240, 320, 3), dtype=np.uint8)
        preds = scene(rng, 320, 240, 15)
        texts = []
        want = draw_opencv.annotate(img, preds, texts=texts)
        got = annotate(img, preds)
        differ = (got != want).any(axis=2) & ~text_mask(img.shape, texts)
        assert not differ.any(), np.argwhere(differ)[:5]
        assert (~text_mask(img.shape, texts)).mean() > 0.6  # most of the image is compared
