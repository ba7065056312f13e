import os
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace

import cv2
import numpy as np
import pytest
import torch

import trevok_infer.model as model_module
from support.heads import ForcedSegMap, ForcedTagLogits, ForcedYolo, save_tag_checkpoint
from support.huge_images import write_huge_claims
from trevok_infer import Results, TrevokModel
from trevok_infer._heads import HEADS, ROUTE_HRNET, ROUTE_TAG, ROUTE_YOLO
from trevok_infer.model import _PREDICT_OVERRIDES

HEAD_ORDER = ["bbox", "polygon", "keypoint", "polyline", "tag"]


def _check_detection(det, width, height):
    kind = det["type"]
    assert isinstance(det["label"], str) and 0.0 <= det["score"] <= 1.0
    if kind == "bbox":
        assert list(det) == ["type", "box", "score", "label"] and len(det["box"]) == 4
        assert all(isinstance(v, float) for v in det["box"])
    elif kind in ("polygon", "polyline"):
        assert all(isinstance(p, tuple) and len(p) == 2 for p in det["points"])
        assert len(det["points"]) >= (3 if kind == "polygon" else 2)
    elif kind == "keypoint":
        assert 0 <= det["x"] < width and 0 <= det["y"] < height
    else:
        assert kind == "tag" and set(det) == {"type", "label", "score"}


def test_every_source_kind_through_every_head(full_model, photos):
    files = sorted(os.listdir(photos))
    first = os.path.join(photos, files[0])
    array = cv2.imread(first)
    small = np.ascontiguousarray(array[:48, :64])

    by_file = full_model.predict(first)
    by_folder = full_model.predict(photos)
    by_array = full_model.predict(array)
    nested = full_model.predict([small, [first, (photos,)], []])

    assert [item[0] for item in nested._items] == ["image", files[0], files[0][:-4] + "_1.jpg"] + files[1:]
    assert [item[1] for item in by_folder._items] == [os.path.join(photos, f) for f in files]
    assert by_file._items[0][:2] == (files[0], first)
    assert by_array._items[0][1] is array and nested._items[0][1] is small
    assert nested._items[0][3] == {"width": 64, "height": 48}
    assert by_folder._items[0][3] == {"width": 96, "height": 64}
    # The same pixels give the same detections however they arrive.
    assert by_file.detections == by_array.detections == by_folder[0] == nested[1] == nested[2]

    kinds_seen = set()
    for dets in by_folder:
        kinds = [d["type"] for d in dets]
        assert kinds == sorted(kinds, key=HEAD_ORDER.index)
        kinds_seen.update(kinds)
        for det in dets:
            _check_detection(det, 96, 64)
    assert kinds_seen == set(HEAD_ORDER)


def test_unknown_override_is_refused_before_the_source_is_read(full_model):
    with pytest.raises(TypeError) as err:
        full_model.predict("/no/such/path", poly_tresh=0.3, conf=1)
    assert str(err.value) == (
        "predict() got unexpected keyword argument(s) ['conf', 'poly_tresh']. Per-call overrides must be one of: "
        + ", ".join(_PREDICT_OVERRIDES)
        + "."
    )


OVERRIDE_EFFECTS = [
    ({"yolo_conf": 0.999}, "bbox", False),
    ({"poly_thresh": 1.0}, "polygon", False),
    ({"poly_min_area": 10**9}, "polygon", False),
    ({"kp_thresh": 1.0}, "keypoint", False),
    ({"polyline_thresh": 1.0}, "polyline", False),
    ({"tag_thresh": 1.0}, "tag", False),
    ({"tag_thresh": 0.0}, "tag", True),
]


def test_overrides_apply_to_their_call_only(full_model, photos):
    image = os.path.join(photos, sorted(os.listdir(photos))[0])
    before = full_model.predict(image).detections
    assert {d["type"] for d in before} == set(HEAD_ORDER)
    for override, kind, present in OVERRIDE_EFFECTS:
        kinds = [d["type"] for d in full_model.predict(image, **override).detections]
        assert (kind in kinds) is present, override
        if present:
            assert kinds.count("tag") == 3
    # None means "the model's value", and nothing of the tuned calls stayed behind.
    assert full_model.predict(image, **{name: None for name in _PREDICT_OVERRIDES}).detections == before


def test_override_values_reach_the_decoders(full_model, photos, monkeypatch):
    seen = {}
    real_polylines, real_polygons = model_module.pp.decode_polylines, model_module.pp.decode_polygons
    # The decoders each head row names.

    def spy_polylines(*args, **kwargs):
        seen["polyline"] = kwargs
        return real_polylines(*args, **kwargs)

    def spy_polygons(*args, **kwargs):
        seen["polygon"] = kwargs
        return real_polygons(*args, **kwargs)

    spies = {"polygon_seg": spy_polygons, "polyline_seg": spy_polylines}
    rows = tuple(replace(h, decoder=spies[h.model_key]) if h.model_key in spies else h for h in HEADS)
    monkeypatch.setattr(model_module, "HEADS", rows)
    full_model.predict(photos, polyline_gap_bridge=0, poly_epsilon=0.05, poly_min_area=7)
    assert seen["polyline"] == {"thresh": 0.5, "gap_bridge": 0}
    assert seen["polygon"] == {"thresh": 0.5, "min_area": 7, "eps_ratio": 0.05}


def test_concurrent_calls_keep_their_settings(full_model, photos):
    settings = [
        {},
        {"yolo_conf": 0.3, "poly_thresh": 0.55, "tag_thresh": 0.1},
        {"yolo_conf": 0.2, "kp_thresh": 0.6, "polyline_gap_bridge": 0},
        {"poly_epsilon": 0.02, "poly_min_area": 20, "polyline_thresh": 0.45},
    ]
    images = os.path.join(photos, sorted(os.listdir(photos))[0])
    alone = [full_model.predict(images, **s).detections for s in settings]
    assert len({repr(a) for a in alone}) == len(settings)  # the settings really differ in effect

    start = threading.Barrier(len(settings) * 2)

    def run(index):
        start.wait()
        return index, full_model.predict(images, **settings[index]).detections

    with ThreadPoolExecutor(len(settings) * 2) as pool:
        outcomes = list(pool.map(run, list(range(len(settings))) * 2))
    for index, detections in outcomes:
        assert detections == alone[index], settings[index]


def test_unreadable_inputs_are_skipped_without_a_number(full_model, photos, tmp_path):
    (tmp_path / "a.jpg").write_bytes(b"")
    (tmp_path / "b.png").write_bytes(b"\x89PNG\r\n\x1a\n broken")
    good = os.path.join(photos, sorted(os.listdir(photos))[0])
    (tmp_path / "c.jpg").write_bytes(open(good, "rb").read())
    # Headers claiming 65500 x 65500 and 20000 x 20000 pixels: refused before decoding.
    write_huge_claims(tmp_path)
    # A name that is not valid UTF-8 used to crash the process inside OpenCV.
    latin = os.path.join(os.fsencode(tmp_path), b"\xe9.jpg")
    with open(latin, "wb") as f:
        f.write(open(good, "rb").read())
    results = full_model.predict([str(tmp_path), str(tmp_path / "a.jpg")])
    assert [item[0] for item in results._items] == ["c.jpg", "\ufffd.jpg"]
    assert results.skipped == [
        (str(tmp_path / "a.jpg"), "empty file"),
        (str(tmp_path / "b.png"), "not a decodable image"),
        (str(tmp_path / "huge.jpg"), "declares 65500x65500 pixels, over the limit of 134217728"),
        (str(tmp_path / "huge.png"), "declares 20000x20000 pixels, over the limit of 134217728"),
        (str(tmp_path / "a.jpg"), "empty file"),
    ]
    out = tmp_path / "out"
    results.save(str(out))
    assert sorted(os.listdir(out / "annotated")) == ["c.jpg", "\ufffd.jpg"]
    empty = full_model.predict([])
    assert isinstance(empty, Results) and len(empty) == 0
    arrays = full_model.predict([np.zeros((16, 16, 3), np.uint8)] * 2)
    assert [item[0] for item in arrays._items] == ["image", "image_1"]


def test_missing_source_ends_the_call(full_model, photos):
    with pytest.raises(FileNotFoundError, match="predict source not found: '/no/such/dir'"):
        full_model.predict([photos, "/no/such/dir"])


def test_per_tag_thresholds_override_tag_thresh(tmp_path):
    save_tag_checkpoint(str(tmp_path / "trevok_tag"), ["always", "never"], 32, seed=3, thresholds=[0.0, 1.0])
    model = TrevokModel(str(tmp_path), device="cpu", tag_thresh=1.0)
    image = np.full((20, 30, 3), 90, np.uint8)
    for tag_thresh in (None, 0.0, 1.0):
        assert [d["label"] for d in model.predict(image, tag_thresh=tag_thresh).detections] == ["always"]


class _Tensor:
    def __init__(self, values):
        self.values = values

    def cpu(self):
        return self

    def tolist(self):
        return list(self.values)

    def __len__(self):
        return len(self.values)


class _Boxes:
    def __init__(self, xyxy, cls, conf):
        self.xyxy, self.cls, self.conf = _Tensor(xyxy), _Tensor(cls), _Tensor(conf)

    def __len__(self):
        return len(self.cls)


class _Masks:
    def __init__(self, xy):
        self.xy = xy

    def __len__(self):
        return len(self.xy)


class _Result:
    def __init__(self, boxes=None, masks=None, orig_shape=(10, 20)):
        self.boxes, self.masks, self.orig_shape = boxes, masks, orig_shape


class _FakeYolo:
    def __init__(self, names, results):
        self.names, self.results, self.calls = names, results, []

    def predict(self, **kwargs):
        self.calls.append(kwargs)
        return self.results


def _bare_model(**heads):
    model = TrevokModel.__new__(TrevokModel)
    model.device = model_module._resolve_device("cpu")
    model.models = heads
    model.color_map = {}
    model._yolo_locks = {k: threading.Lock() for k in heads}
    model._yolo_engines = {k: None for k in heads}  # stand-ins: no network for the engine
    model._num_threads = torch.get_num_threads()
    model._engine_demand = model_module._engine.Demand()
    for name, value in zip(_PREDICT_OVERRIDES, (0.5, 0.002, 100, 0.5, 0.5, 16.0, 0.5, 0.25, 0.45)):
        setattr(model, name, value)
    return model


def test_yolo_boxes_labels_and_call_arguments():
    boxes = _Boxes([[1, 2, 3, 4], [5, 6, 7, 8]], [1, 2], [0.9, 0.4])
    yolo = _FakeYolo({0: "a", 1: "b"}, [_Result(boxes=None), _Result(boxes=boxes)])
    model = _bare_model(bbox=yolo)
    dets = model.predict(np.zeros((10, 20, 3), np.uint8), yolo_conf=0.1).detections
    assert dets == [
        {"type": "bbox", "box": [1.0, 2.0, 3.0, 4.0], "score": 0.9, "label": "b"},
        {"type": "bbox", "box": [5.0, 6.0, 7.0, 8.0], "score": 0.4, "label": "class_2"},
    ]
    assert list(yolo.calls[0])[1:] == ["conf", "iou", "device", "verbose"]
    assert yolo.calls[0]["conf"] == 0.1 and yolo.calls[0]["device"] == "cpu" and yolo.calls[0]["iou"] == 0.45


def test_yolo_polygons_scale_skip_short_outlines_and_default_without_boxes():
    outlines = [np.array([[0, 0], [10, 0]]), np.array([[0, 0], [10, 0], [10, 5]], dtype=np.float32)]
    with_boxes = _Result(_Boxes([[0, 0, 1, 1]] * 2, [0, 1], [0.2, 0.7]), _Masks(outlines), orig_shape=(5, 10))
    without = _Result(_Boxes([], [], []), _Masks(outlines[1:]), orig_shape=(10, 20))
    yolo = _FakeYolo(["x", "y"], [_Result(), with_boxes, without])
    model = _bare_model(polygon=yolo)
    dets = model.predict(np.zeros((10, 20, 3), np.uint8)).detections
    assert dets == [
        {"type": "polygon", "points": [(0.0, 0.0), (20.0, 0.0), (20.0, 10.0)], "score": 0.7, "label": "y"},
        {"type": "polygon", "points": [(0.0, 0.0), (10.0, 0.0), (10.0, 5.0)], "score": 1.0, "label": "x"},
    ]
    assert yolo.calls[0]["retina_masks"] is True and list(yolo.calls[0])[-1] == "verbose"
    empty_names = _bare_model(polygon=_FakeYolo([], [without]))
    assert empty_names.predict(np.zeros((10, 20, 3), np.uint8)).detections[0]["label"] == "class_0"


# A loaded head of each route whose network output holds detections for every decoder of the route.
FORCED_HEADS = {
    ROUTE_YOLO: lambda: ForcedYolo(["car"]),
    ROUTE_HRNET: lambda: (ForcedSegMap(2), ["a", "b"], 64),
    ROUTE_TAG: lambda: (ForcedTagLogits(2), ["sunny", "night"], 64, None),
}


# A second keypoint head, as a new row would add it: it predicts without a line of the model's code.
SECOND_KEYPOINT = replace(next(h for h in HEADS if h.name == "keypoint"), folder="trevok_keypoint2",
                          model_key="keypoint2_seg")


@pytest.mark.parametrize("head", HEADS + (SECOND_KEYPOINT,), ids=lambda h: f"{h.model_key}-{h.route}")
def test_every_row_of_the_head_table_predicts_its_kind(head, monkeypatch):
    """Each row's own network runs and its decoder reads the output: detections of the row's kind, and
    of no other."""
    monkeypatch.setattr(model_module, "HEADS", HEADS + (SECOND_KEYPOINT,))
    model = _bare_model(**{head.model_key: FORCED_HEADS[head.route]()})
    assert model.tasks() == [head.model_key]
    detections = model.predict(np.full((64, 64, 3), 90, np.uint8)).detections
    assert detections and {d["type"] for d in detections} == {head.name}
    for det in detections:
        _check_detection(det, 64, 64)
    if head.route != ROUTE_YOLO:  # (the stand-in YOLO library ignores its confidence setting)
        # Its threshold setting reaches its decoder: at the top nothing passes.
        assert model.predict(np.zeros((64, 64, 3), np.uint8), **{head.threshold: 1.0}).detections == []


def test_a_row_without_a_decoder_is_refused_when_the_table_is_built():
    from trevok_infer._heads import _checked

    keypoint = next(h for h in HEADS if h.name == "keypoint")
    with pytest.raises(ValueError) as err:
        _checked(HEADS + (replace(keypoint, name="keypoint2", decoder=None),))
    assert str(err.value) == "head table: the 'keypoint2' row (hrnet route) names no decoder"
    with pytest.raises(ValueError, match="'keypoint2' row .* names no evaluation runner"):
        _checked((replace(keypoint, name="keypoint2", eval_runner=""),))
    assert _checked(HEADS) == HEADS


def test_a_head_setting_without_a_parameter_is_taken_by_keyword(monkeypatch):
    """A row's own setting is a model attribute and a per-call override without a constructor parameter."""
    monkeypatch.setattr(model_module, "_PREDICT_OVERRIDES", _PREDICT_OVERRIDES + ("kp2_thresh",))
    monkeypatch.setitem(model_module._DEFAULTS, "kp2_thresh", 0.7)
    monkeypatch.setattr(TrevokModel, "_materialize", lambda self, source: source)
    monkeypatch.setattr(TrevokModel, "_load_all", lambda self, root: None)
    assert TrevokModel("run", "cpu").kp2_thresh == 0.7
    assert TrevokModel("run", "cpu", kp2_thresh=0.2).kp2_thresh == 0.2
    with pytest.raises(TypeError, match="unexpected keyword argument 'kp3_thresh'"):
        TrevokModel("run", "cpu", kp3_thresh=0.2)
