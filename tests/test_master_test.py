import csv
import json
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest
import torch

from dataclasses import replace

from support.heads import ForcedSegMap, ForcedTagLogits, ForcedYolo, POLYLINE_CLASSES, TAG_NAMES, write_images
from support.heads import YoloBoxes as _Boxes, YoloMasks as _Masks, YoloResult as _Result
from support.huge_images import write_huge_claims
from trevok_engine import master_test as mt
from trevok_infer import _native as infer_native
from trevok_infer import cli as infer_cli
from trevok_infer import export

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEAD_PATHS = {
    "BBOX_MODEL_PATH": ("trevok_bb", "train", "weights", "best.pt"),
    "POLYGON_MODEL_PATH": ("trevok_polygon", "train", "weights", "best.pt"),
    "POLYGON_SEG_PATH": ("trevok_polygon", "best_polygon_seg.pt"),
    "KEYPOINT_SEG_PATH": ("trevok_keypoint", "best_seg.pt"),
    "POLYLINE_SEG_PATH": ("trevok_polyline", "best_seg.pt"),
    "TAG_MODEL_PATH": ("trevok_tag", "best.pt"),
    "TAG_NAMES_PATH": ("trevok_tag", "tag_names.json"),
}


def _program(args, cwd, **env):
    full_env = dict(os.environ, PYTHONPATH=REPO + os.pathsep + os.environ.get("PYTHONPATH", ""), **env)
    return subprocess.run([sys.executable, *args], cwd=cwd, env=full_env, capture_output=True, text=True,
                          encoding="utf-8")


@pytest.fixture
def settings(monkeypatch):
    """Every setting main replaces is restored after the test; heads point nowhere."""
    for name in ("IMAGES_DIR", "OUTPUT_DIR", "CLASS_COLOR_MAP", *HEAD_PATHS):
        monkeypatch.setattr(mt, name, getattr(mt, name))
    monkeypatch.delenv("TREVOK_BUNDLE", raising=False)
    monkeypatch.setattr(mt.cfg, "DEVICE", "cpu")
    monkeypatch.setattr(mt.cfg, "INPUT_SIZE", 64)

    def point_at(root, heads=tuple(HEAD_PATHS)):
        for name in HEAD_PATHS:
            path = os.path.join(root, *HEAD_PATHS[name]) if name in heads else os.path.join(root, "missing", name)
            monkeypatch.setattr(mt, name, path)

    return point_at


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """Three photos, one file that is no image, two whose headers claim a huge size, and
    names only some extensions match."""
    folder = tmp_path_factory.mktemp("eval_images")
    write_images(str(folder), 2, 96, 64)
    write_images(str(folder / "sub"), 1, 96, 64)  # sub-folders are not searched
    cv2.imwrite(str(folder / "UPPER.JPG"), np.full((48, 80, 3), 120, np.uint8))
    (folder / "broken.png").write_bytes(b"not an image")
    write_huge_claims(folder)
    (folder / "skipped.tif").write_bytes(b"tif is not listed")
    (folder / ".hidden.jpg").write_bytes(b"hidden")
    return str(folder)


def _stats(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


# ---- settings, listing ---------------------------------------------------------------


def test_settings_come_from_the_environment_at_load(tmp_path):
    src = (
        "import os, trevok_engine.master_test as m\n"
        "os.environ['TEST_IMG_DIR'] = 'later'\n"
        "print(repr(m.IMAGES_DIR), m.OUTPUT_DIR, m.BBOX_SCORE_THRESH == m.POLY_SCORE_THRESH == 0.25)\n"
        "print(m.BBOX_MODEL_PATH)\n"
        "print(sorted(m.IMAGE_EXTS), len(m._PALETTE), m.CLASS_COLOR_MAP)\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("IMG_DIR", "SAVE_DIR", "TEST_OUTPUT_DIR")}
    env.update(TEST_IMG_DIR="", PYTHONPATH=REPO + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run([sys.executable, "-c", src], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    root = os.path.join(str(tmp_path), "trevok_output")
    assert done.stdout.splitlines() == [
        f"'' {os.path.join(root, 'test_output')} True",
        os.path.join(root, "trevok_bb", "train", "weights", "best.pt"),
        "['.bmp', '.jpeg', '.jpg', '.png', '.tiff'] 15 {}",
    ]


def test_image_listing_ignores_case_dots_subfolders_and_tif(images):
    names = [os.path.basename(p) for p in mt._images.list_images(images, mt.IMAGE_EXTS)]
    assert names == ["UPPER.JPG", "broken.png", "huge.jpg", "huge.png", "img_000.jpg", "img_001.jpg"]


def test_image_files_with_names_that_are_no_utf8(tmp_path):
    # OpenCV's own reader crashes the process on such a name; the bytes path does not.
    ok, data = cv2.imencode(".png", np.full((5, 6, 3), 7, np.uint8))
    with open(os.fsencode(str(tmp_path)) + b"/caf\xe9.png", "wb") as f:
        f.write(data.tobytes())
    (path,) = mt._images.list_images(str(tmp_path), mt.IMAGE_EXTS)
    image = mt._images.read_bgr(path)
    assert image.shape == (5, 6, 3)
    assert mt._images.write_image(path[:-4] + "_out.png", image)
    assert sorted(os.listdir(os.fsencode(str(tmp_path)))) == [b"caf\xe9.png", b"caf\xe9_out.png"]
    assert mt._images.read_bgr(str(tmp_path / "missing.png")) is None


def test_color_map_cycles_and_is_replaced_whole(settings):
    names = [f"c{i}" for i in range(16)]
    mt.build_color_map(names)
    assert mt.get_color("c15") == mt.get_color("c0") == (0, 229, 160)
    mt.build_color_map(["c3"])
    assert mt.get_color("c3") == (0, 229, 160) and mt.get_color("c4") == (200, 200, 200)


# ---- loaders -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "loader, head, trainer",
    [
        (mt.load_keypoint_seg, "Keypoint-seg", "train_keypoint_seg"),
        (mt.load_polygon_seg, "Polygon-seg", "train_polygon_seg"),
        (mt.load_polyline_seg, "Polyline-seg", "train_polyline_seg"),
    ],
)
def test_seg_loaders_refuse_checkpoints_without_config_or_weights(tmp_path, loader, head, trainer):
    for i, ckpt in enumerate(({"state_dict": {}}, {"config": {}})):
        path = str(tmp_path / f"c{i}.pt")
        torch.save(ckpt, path)
        with pytest.raises(RuntimeError) as err:
            loader(path, torch.device("cpu"))
        assert str(err.value) == (
            f"{head} checkpoint at {path} is missing 'config' or 'state_dict' — was it saved by {trainer}?"
        )


def test_loaders_read_what_training_writes(run_folder, tmp_path):
    from support.heads import save_tag_checkpoint

    root, results = run_folder
    cpu = torch.device("cpu")
    net, classes, size = mt.load_polyline_seg(results["polyline"], cpu)
    assert (classes, size, net.training) == (POLYLINE_CLASSES, 64, False)
    tag = mt.load_tag_model(results["tag"], len(TAG_NAMES), cpu)
    assert len(tag) == 2 and (tag.thresholds, tag.network.training) == (None, False)
    assert mt._load_tag_head(results["tag"], len(TAG_NAMES), cpu)[1] == 64
    bare_path = save_tag_checkpoint(str(tmp_path / "bare"), TAG_NAMES, 64, seed=4, bare=True)
    bare, bare_size = mt._load_tag_head(bare_path, 3, cpu)
    assert (bare.thresholds, bare_size) == (None, None)
    short = save_tag_checkpoint(str(tmp_path / "short"), TAG_NAMES, 48, seed=4, thresholds=[0.9, 0.1])
    loaded, loaded_size = mt._load_tag_head(short, 3, cpu)
    assert (loaded.thresholds, loaded_size) == ([0.9, 0.1], 48)
    assert mt._checked_thresholds(loaded.thresholds, TAG_NAMES) == (
        None,
        "    ! per-tag thresholds: the checkpoint holds 2 for 3 tags — every tag uses TAG_THRESH (0.5)",
    )
    assert mt._checked_thresholds([0.9, 0.1, 0.2], TAG_NAMES) == ([0.9, 0.1, 0.2], None)
    assert mt.model_exists(root) and not mt.model_exists(None) and not mt.model_exists(os.path.join(root, "nope"))


# ---- head runners --------------------------------------------------------------------


class _FixedLogits(torch.nn.Module):
    def __init__(self, probs):
        super().__init__()
        self.logits = torch.logit(torch.tensor([probs], dtype=torch.float32))
        self.seen = []

    def forward(self, x):
        self.seen.append(tuple(x.shape))
        return self.logits


@pytest.mark.parametrize(
    "probs, thresholds, want",
    [
        ([0.5, 0.5], [0.9, 0.1], ["b"]),
        ([0.5, 0.5], None, []),  # equal to TAG_THRESH is not reported
        ([0.6, 0.4], None, ["a"]),
        ([0.5, 0.5], 0.1, []),  # a single number is no per-tag list
        ([0.7], [], None),  # an empty list is per-tag mode: the first tag has no threshold
    ],
)
def test_run_tags_thresholds(images, probs, thresholds, want):
    net = _FixedLogits(probs)
    img = os.path.join(images, "img_000.jpg")
    names = ["a", "b"][: len(probs)]
    if want is None:
        with pytest.raises(IndexError):
            mt.run_tags(net, img, names, "cpu", thresholds=thresholds)
        return
    got = mt.run_tags(net, img, names, "cpu", thresholds=thresholds)
    assert [d["label"] for d in got] == want
    assert all(list(d) == ["type", "label", "score"] for d in got)


def test_run_tags_feeds_the_checkpoint_input_size(images, settings):
    net = _FixedLogits([0.9])
    img = os.path.join(images, "img_000.jpg")
    mt.run_tags(net, img, ["a"], "cpu", input_size=48)
    mt.run_tags(net, img, ["a"], "cpu")
    assert net.seen == [(1, 3, 48, 48), (1, 3, 64, 64)]
    assert mt.run_tags(net, os.path.join(images, "broken.png"), ["a"], "cpu") == []


class _Yolo:
    def __init__(self, results):
        self.results, self.calls = results, []

    def predict(self, **kwargs):
        self.calls.append(kwargs)
        return self.results


def test_yolo_runners_decode_the_library_results(settings):
    boxes = _Boxes([[1.5, 2, 30, 40, 0.9, 0], [5, 5, 9, 9, 0.3, 7]])
    model = _Yolo([_Result(None), _Result(boxes)])
    got = mt.run_bbox(model, "img.jpg", 64, 96, ["car", "person"], "cpu")
    assert got == [
        {"type": "bbox", "box": [1.5, 2.0, 30.0, 40.0], "score": pytest.approx(0.9), "label": "car"},
        {"type": "bbox", "box": [5.0, 5.0, 9.0, 9.0], "score": pytest.approx(0.3), "label": "class_7"},
    ]
    assert model.calls[0] == dict(source="img.jpg", imgsz=64, conf=0.25, iou=0.45, device="cpu", verbose=False)
    assert got == mt.pp.decode_yolo_boxes(model.results, ["car", "person"])  # prediction's reader

    square = [(0, 0), (10, 0), (10, 10), (0, 10)]
    masks = _Masks([square, [(0, 0), (5, 5)], [(0, 0), (4, 0), (4, 4)]])
    polys = mt.run_polygon(_Yolo([_Result(_Boxes([[0, 0, 1, 1, 0.8, 1]] * 3), masks, (32, 48))]), "i", 64, 96,
                           ["field", "car"], "cpu")
    assert [(p["label"], p["_diag_n_vertices"]) for p in polys] == [("car", 4), ("car", 3)]
    assert polys[0]["points"] == [(0.0, 0.0), (20.0, 0.0), (20.0, 20.0), (0.0, 20.0)]  # rescaled by 2
    assert polys[0]["_diag_area_pct"] == pytest.approx(100 * 400 / (64 * 96))
    no_boxes = mt.run_polygon(_Yolo([_Result(_Boxes([]), _Masks([square]))]), "i", 0, 0, [], "cpu")
    assert (no_boxes[0]["score"], no_boxes[0]["label"]) == (1.0, "class_0")
    assert no_boxes[0]["_diag_area_pct"] == 0.0  # image area 0 divides by 1.0


# ---- every row of the head table ------------------------------------------------------

# A second keypoint head, as a new row adds it: its own name and folder, the keypoint runner and kind.
SECOND_KEYPOINT = replace(next(h for h in mt.HEADS if h.name == "keypoint"), name="keypoint2",
                          folder="trevok_keypoint2", model_key="keypoint2_seg")
KIND = {"keypoint2": "keypoint"}


def _forced_loaders(monkeypatch):
    """Every loader gives a head whose network output holds detections for its route's decoders."""
    monkeypatch.setattr(mt, "load_yolo", lambda path, restricted=True: ForcedYolo(["car"]))
    for row in mt.HEADS:
        if row.route == mt.ROUTE_HRNET:
            monkeypatch.setattr(mt, row.eval_loader,
                                lambda path, device: mt.LoadedSegHead(ForcedSegMap(2), ["a", "b"], 64))
    monkeypatch.setattr(mt, "_load_tag_head", lambda path, n, device: (mt.LoadedTagHead(ForcedTagLogits(n), None), 64))


@pytest.mark.parametrize("row", mt.HEADS + (SECOND_KEYPOINT,), ids=lambda h: f"{h.name}-{h.route}")
def test_every_row_of_the_head_table_is_loaded_and_evaluated(settings, images, tmp_path, monkeypatch, capsys, row):
    """The loading and the per-image loop walk the table: each row's files alone give its head, whose runner
    and decoder find detections of its kind in every readable image."""
    monkeypatch.setattr(mt, "HEADS", mt.HEADS + (SECOND_KEYPOINT,))
    monkeypatch.setattr(mt, "HEAD_NAMES", mt.HEAD_NAMES + ("keypoint2",))
    root = tmp_path / "run"
    settings(str(root), heads=())
    monkeypatch.setattr(mt, "KEYPOINT2_SEG_PATH", str(root / "missing" / "keypoint2"), raising=False)
    for name, in_run_folder in mt._row_paths(row):
        path = root / os.path.relpath(in_run_folder, mt.cfg.SAVE_DIR)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(["sunny", "night"]))
        monkeypatch.setattr(mt, name, str(path), raising=False)
    _forced_loaders(monkeypatch)
    out = tmp_path / "out"
    assert mt.main(["--images", images, "--output", str(out)]) == 0
    printed = capsys.readouterr().out
    assert f"  ✓ {row.name.capitalize() + ' model':<16}: " in printed
    kind = KIND.get(row.name, row.name)
    stats = _stats(out / "per_image_stats.csv")
    assert len(stats) == 3
    for image in stats:
        assert int(image[kind]) > 0 and int(image["total"]) == int(image[kind]), image

RED, BLUE, GREEN = (0, 0, 255), (255, 0, 0), (0, 255, 0)


def _label(img, text, x, y, color):
    # Label text is drawn by the core on both sides: OpenCV-Python 5 renders the
    # Hershey font with other glyphs and metrics than the core's OpenCV 4.6. The
    # expected text is drawn from a score that rounds without a tie ("car 28%": 0.28).
    label, percent = text.rsplit(" ", 1)
    infer_native.draw_score_label(img, label, int(percent[:-1]) / 100, x, y, color)


def _ref_box(img, det, text):
    x1, y1, x2, y2 = (int(v) for v in det["box"])
    cv2.rectangle(img, (x1, y1), (x2, y2), RED, 2)
    _label(img, text, x1, y1, RED)


# Their x mean is 103 exactly; a plain running sum gives 102.99999999999999.
MEAN_POINTS = [(x, 40.0 + 20 * (i % 2)) for i, x in enumerate([51.3, 135.9, 155.8, 78.2, 188.1, 82.4, 29.3])]

DRAW_ROWS = [
    # (name, detections, reference drawing with cv2 calls, switches off)
    ("box truncated toward zero, label moved down", [{"type": "bbox", "box": [10.9, -0.5, 40.2, 30.7], "score": 0.285,
                                                      "label": "car"}],
     lambda img: _ref_box(img, {"box": [10, 0, 40, 30]}, "car 28%"), ()),
    ("score rounding", [{"type": "bbox", "box": [5, 40, 30, 60], "score": s, "label": "car"} for s in (0.125, 0.875, 1.0)],
     lambda img: [_ref_box(img, {"box": [5, 40, 30, 60]}, t) for t in ("car 12%", "car 88%", "car 100%")], ()),
    ("polygon labelled at the vertex mean", [{"type": "polygon", "points": [(0, 0), (3, 0), (3, 3)], "score": 0.5,
                                              "label": "car"}],
     lambda img: _ref_polygon(img, [(0, 0), (3, 0), (3, 3)], (2, 1)), ()),
    ("float outline mean", [{"type": "polygon", "points": [(20.7, 30.2), (60.9, 30.2), (60.9, 70.9), (20.7, 70.9)],
                             "score": 0.5, "label": "car"}],
     lambda img: _ref_polygon(img, [(20, 30), (60, 30), (60, 70), (20, 70)], (40, 50)), ()),
    ("compensated vertex mean", [{"type": "polygon", "points": MEAN_POINTS, "score": 0.5, "label": "car"}],
     lambda img: _ref_polygon(img, [(int(x), int(y)) for x, y in MEAN_POINTS], (103, 48)), ()),
    ("masks off keep polygon labels only", [{"type": "polygon", "points": [(20, 30), (60, 30), (60, 70)], "score": 0.5,
                                             "label": "car"}],
     lambda img: _label(img, "car 50%", 46, 43, RED), ("DRAW_MASKS",)),
    ("keypoint ring and polyline", [{"type": "keypoint", "x": 12.9, "y": 7.2, "score": 1.0, "label": "row"},
                                    {"type": "polyline", "points": [(50, 60), (90, 100), (120, 70)], "score": 0.5,
                                     "label": "row"}],
     lambda img: _ref_lines(img), ()),
    ("all layers off, other types ignored", [{"type": "bbox", "box": [1, 1, 9, 9], "score": 1.0, "label": "car"},
                                             {"type": "tag", "label": "car", "score": 1.0},
                                             {"type": "segment", "label": "car", "score": 1.0}],
     lambda img: None, ("DRAW_MASKS", "DRAW_BOXES", "DRAW_POLYLINES", "DRAW_KEYPOINTS", "DRAW_TAGS")),
]


def _ref_polygon(img, pts, anchor):
    overlay = img.copy()
    cv2.fillPoly(overlay, [np.array(pts, np.int32)], RED)
    img[:] = cv2.addWeighted(overlay, 0.4, img, 0.6, 0)
    cv2.polylines(img, [np.array(pts, np.int32)], True, RED, 1)
    _label(img, "car 50%", anchor[0], anchor[1], RED)


def _ref_lines(img):
    pts = [(50, 60), (90, 100), (120, 70)]  # polylines are drawn before keypoints
    for a, b in zip(pts, pts[1:]):
        cv2.line(img, a, b, BLUE, 2)
    for p in pts:
        cv2.circle(img, p, 3, BLUE, -1)
    _label(img, "row 50%", 50, 60, BLUE)
    cv2.circle(img, (12, 7), 5, BLUE, -1)
    cv2.circle(img, (12, 7), 6, (0, 0, 0), 1)


@pytest.mark.parametrize("name, preds, reference, off", DRAW_ROWS, ids=[r[0] for r in DRAW_ROWS])
def test_draw_predictions_matches_cv2_calls(settings, monkeypatch, name, preds, reference, off):
    for switch in off:
        monkeypatch.setattr(mt, switch, False)
    mt.build_color_map(["car", "row"])
    mt.CLASS_COLOR_MAP = {"car": RED, "row": BLUE}
    image = np.full((120, 200, 3), 90, np.uint8)
    before = image.copy()
    out = mt.draw_predictions(image, preds)
    want = image.copy()
    reference(want)
    assert np.array_equal(image, before)
    assert np.array_equal(out, want)


def test_label_anchor_differs_from_inference_drawing(settings):
    # Inference drawing sums the vertices plainly and lands one pixel left of this one.
    mt.CLASS_COLOR_MAP = {"car": RED}
    preds = [{"type": "polygon", "points": MEAN_POINTS, "score": 0.5, "label": "car"}]
    image = np.full((120, 200, 3), 90, np.uint8)
    plain = mt._draw.annotate(image, preds, mt.CLASS_COLOR_MAP)
    assert not np.array_equal(plain, mt.draw_predictions(image, preds))
    want = image.copy()
    _ref_polygon(want, [(int(x), int(y)) for x, y in MEAN_POINTS], (102, 48))
    assert np.array_equal(plain, want)


# ---- main flow -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def bundle_run(signed_bundle, signing_keys, images, tmp_path_factory):
    """The program over the images with the signed bundle, as a user starts it."""
    out = str(tmp_path_factory.mktemp("eval_bundle") / "out")
    done = _program(
        ["-m", "trevok_engine.master_test", "--images", images, "--output", out, "--verify-key", signing_keys[1]],
        cwd=str(tmp_path_factory.mktemp("eval_cwd")),
        TREVOK_BUNDLE=f"  {signed_bundle} ",
        DEVICE="cpu",
        INPUT_SIZE="64",
    )
    return done, out


def test_bundle_run_writes_every_file(bundle_run, images):
    from pycocotools.coco import COCO

    done, out = bundle_run
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "  Model bundle : " in done.stdout and os.path.join(out, "_model") not in done.stdout
    assert "  Skipping unreadable: broken.png (not a decodable image)" in lines
    assert "  Skipping unreadable: huge.jpg (declares 65500x65500 pixels, over the limit of 134217728)" in lines
    assert "  Skipping unreadable: huge.png (declares 20000x20000 pixels, over the limit of 134217728)" in lines
    assert sorted(os.listdir(os.path.join(out, "annotated"))) == ["UPPER.JPG", "img_000.jpg", "img_001.jpg"]
    assert not os.path.exists(os.path.join(out, "_model"))
    with open(os.path.join(out, "summary_report.txt"), encoding="utf-8") as f:
        used = [line[7:] for line in f.read().splitlines()[9:15] if line.startswith("    ✓  ")]
    assert used in (["bbox", "polygon", "keypoint_seg", "polyline_seg", "tag"],
                    ["bbox", "polygon_seg", "keypoint_seg", "polyline_seg", "tag"])

    root = ET.parse(os.path.join(out, "predictions_cvat.xml")).getroot()
    assert [i.get("name") for i in root.iter("image")] == ["UPPER.JPG", "img_000.jpg", "img_001.jpg"]
    with open(os.path.join(out, "predictions_coco.json"), encoding="utf-8") as f:
        coco = json.load(f)
    with open(os.path.join(out, "predictions_cvat.xml"), encoding="utf-8") as f:
        xml_text = f.read()
    images_meta = {i["file_name"]: {"width": i["width"], "height": i["height"]} for i in coco["images"]}
    assert images_meta["UPPER.JPG"] == {"width": 80, "height": 48}
    api = COCO(os.path.join(out, "predictions_coco.json"))
    assert len(api.getImgIds()) == 3 and len(api.getAnnIds()) == len(coco["annotations"]) > 0

    stats = _stats(os.path.join(out, "per_image_stats.csv"))
    assert [r["image"] for r in stats] == ["UPPER.JPG", "img_000.jpg", "img_001.jpg"]
    assert sum(int(r["total"]) for r in stats) == len(coco["annotations"])
    assert sum(int(r["tag"]) for r in stats) == xml_text.count("<tag ")
    for name in ("per_image_stats.csv", "polygon_diagnostic.csv"):
        with open(os.path.join(out, name), "rb") as f:
            raw = f.read()
        assert raw.count(b"\r\n") == raw.count(b"\n") >= 1
    assert lines[-2:] == ["═" * 55, ""]


def test_trust_refusal_writes_nothing(settings, images, tmp_path, monkeypatch, capsys, signed_bundle):
    monkeypatch.setenv("TREVOK_BUNDLE", signed_bundle)
    out = tmp_path / "out"
    assert mt.main(["--images", images, "--output", str(out)]) == 1
    assert capsys.readouterr().err.strip() == infer_cli._REFUSAL
    assert not out.exists()


def test_stale_model_folder_is_never_used(settings, images, tmp_path, monkeypatch, capsys, run_folder, signing_keys):
    from trevok_infer.bundle import write_bundle

    run = tmp_path / "run"
    shutil.copytree(os.path.dirname(run_folder[1]["tag"]), run / "trevok_tag")
    partial = write_bundle(str(run), {"tag": str(run / "trevok_tag" / "best.pt")}, sign_key=signing_keys[0],
                           log_fn=lambda line: None)
    out = tmp_path / "out"
    stale = out / "_model" / "trevok_bb" / "train" / "weights"
    stale.mkdir(parents=True)
    (stale / "best.pt").write_bytes(b"planted: loading this would fail")
    monkeypatch.setenv("TREVOK_BUNDLE", partial)
    assert mt.main(["--images", images, "--output", str(out), "--require-signature"]) == 0
    printed = capsys.readouterr().out
    assert "  ✗ Bbox model      : not found — skipped" in printed
    tag_line = next(line for line in printed.splitlines() if line.startswith("  ✓ Tag model       : "))
    model_dir = tag_line.split(" : ")[1].split(os.sep + "trevok_tag")[0]
    assert model_dir.startswith(os.path.join(mt.tempfile.gettempdir(), "trevok_eval_model_"))
    assert not os.path.exists(model_dir)  # removed at the end, and the run folder paths are back
    assert mt.TAG_MODEL_PATH == os.path.join(mt.cfg.TAG_SAVE_DIR, "best.pt")
    assert infer_cli._UNSIGNED_WARNING not in capsys.readouterr().err

    assert mt.main(["--images", images, "--output", str(out), "--allow-unsigned"]) == 0
    assert capsys.readouterr().err.startswith(infer_cli._UNSIGNED_WARNING)


@pytest.mark.parametrize(
    "case, want_err",
    [
        ("missing", "  ERROR: images folder not found: "),
        ("annotated", "  ERROR: the images folder is the output's annotated folder: "),
        ("no_images", "  ERROR: no images with extensions ['.bmp', '.jpeg', '.jpg', '.png', '.tiff'] found in: "),
    ],
)
def test_refused_folders(settings, tmp_path, capsys, case, want_err):
    out = tmp_path / "out"
    folder = {"missing": tmp_path / "nope", "annotated": out / "annotated", "no_images": tmp_path / "empty"}[case]
    if case != "missing":
        folder.mkdir(parents=True)
        (folder / "a.tif").write_bytes(b"x")
    assert mt.main(["--images", str(folder), "--output", str(out)]) == 1
    assert capsys.readouterr().err.startswith(want_err)
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert written == ({"missing": [], "annotated": ["out/annotated/a.tif"], "no_images": ["empty/a.tif"]}[case])


def test_no_models_found_is_a_failure(settings, images, tmp_path, capsys):
    settings(str(tmp_path), heads=())
    assert mt.main(["--images", images, "--output", str(tmp_path / "out")]) == 1
    assert (f"\n  ERROR: No models found. Check paths in USER SETTINGS. No trained head in the run folder "
            f"SAVE_DIR={mt.cfg.SAVE_DIR!r}: set SAVE_DIR to a training run's folder or TREVOK_BUNDLE to its "
            "bundle.\n") in capsys.readouterr().out
    assert not (tmp_path / "out" / "summary_report.txt").exists()


def test_bundle_failing_its_check_creates_no_output(settings, images, tmp_path, monkeypatch, capsys):
    (tmp_path / "junk.pt").write_bytes(b"not a bundle")
    monkeypatch.setenv("TREVOK_BUNDLE", str(tmp_path / "junk.pt"))
    assert mt.main(["--images", images, "--output", str(tmp_path / "out"), "--allow-unsigned"]) == 1
    assert "is not a trevok bundle" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


@pytest.mark.skipif(sys.platform != "linux", reason="file names are bytes on Linux only")
def test_file_name_that_is_not_utf8(settings, tmp_path, monkeypatch):
    folder = tmp_path / "imgs"
    folder.mkdir()
    raw = os.path.join(os.fsencode(folder), b"caf\xe9.jpg")
    with open(raw, "wb") as f:
        f.write(cv2.imencode(".jpg", np.full((32, 48, 3), 90, np.uint8))[1].tobytes())
    settings(str(tmp_path / "run"), heads=("POLYGON_SEG_PATH",))
    seg = tmp_path / "run" / "trevok_polygon"
    seg.mkdir(parents=True)
    (seg / "best_polygon_seg.pt").write_bytes(b"")
    _fake_polygon_head(monkeypatch, {"caf\udce9.jpg": [_poly("road", 0.5, 10.0, 3)]})
    out = tmp_path / "out"
    assert mt.main(["--images", str(folder), "--output", str(out)]) == 0
    with open(out / "polygon_diagnostic.csv", encoding="utf-8") as f:
        assert f.read().splitlines()[1] == "caf\ufffd.jpg,road,0.5000,3,10.00,0"
    assert os.listdir(os.fsencode(out / "annotated")) == [b"caf\xe9.jpg"]


def _fake_polygon_head(monkeypatch, per_image):
    """The HRNet polygon route with a runner that returns `per_image[file name]`."""
    monkeypatch.setattr(mt.cfg, "POLYGON_USE_SEG", True)
    monkeypatch.setattr(mt, "load_polygon_seg", lambda path, device: mt.LoadedSegHead(object(), ["road", "sky"], 64))
    monkeypatch.setattr(
        mt, "run_polygon_seg", lambda model, classes, size, path, h, w, device: per_image.get(os.path.basename(path), [])
    )


def _poly(label, score, area=None, n=None):
    det = {"type": "polygon", "points": [(0, 0), (10, 0), (10, 5)], "score": score, "label": label}
    if area is not None:
        det.update(_diag_area_pct=area, _diag_n_vertices=n)
    return det


def test_polygon_diagnostics_report_and_huge_flag(settings, images, tmp_path, monkeypatch, capsys):
    settings(str(tmp_path / "run"), heads=("POLYGON_SEG_PATH",))
    seg = tmp_path / "run" / "trevok_polygon"
    seg.mkdir(parents=True)
    (seg / "best_polygon_seg.pt").write_bytes(b"")
    _fake_polygon_head(monkeypatch, {
        "img_000.jpg": [_poly("road", 0.87654, 29.996, 12), _poly("a,b", 0.5, 30.0, 3), _poly("Sky", 0.25)],
        "img_001.jpg": [_poly("road", 1.0, 88.04, 4)],
    })
    clock = iter([100.0, 183.9])
    monkeypatch.setattr(mt, "_clock", lambda: next(clock))
    monkeypatch.setattr(mt, "_date_text", lambda: "2026-03-04 05:06")
    out = tmp_path / "out"
    assert mt.main(["--images", images, "--output", str(out)]) == 0
    printed = capsys.readouterr().out.splitlines()
    assert "    ! huge polygon(s) in img_000.jpg: a,b(30.0%)" in printed
    assert "    ! huge polygon(s) in img_001.jpg: road(88.0%)" in printed
    assert f"  {'img_000.jpg':<35} bbox:0 poly:3 kp:0 pl:0 tag:0" in printed
    assert f"  {'UPPER.JPG':<35} bbox:0 poly:0 kp:0 pl:0 tag:0" in printed

    with open(out / "polygon_diagnostic.csv", "rb") as f:
        assert f.read().decode("utf-8").split("\r\n") == [
            "image,label,score,n_vertices,area_pct,suspicious",
            "img_000.jpg,road,0.8765,12,30.00,0",
            'img_000.jpg,"a,b",0.5000,3,30.00,1',
            "img_000.jpg,Sky,0.2500,0,0.00,0",
            "img_001.jpg,road,1.0000,4,88.04,1",
            "",
        ]
    with open(out / "summary_report.txt", encoding="utf-8") as f:
        report = f.read().splitlines()
    assert report[3] == "  Date         : 2026-03-04 05:06"
    assert report[10:12] == ["    ✗  polygon", "    ✓  polygon_seg"]
    assert report[17:20] == ["    Images processed : 3", "    Total detections : 4", "    Avg per image    : 1.3"]
    assert report[28:34] == [
        "  Polygon diagnostic (per class):",
        "    class                 count  mean_area%  max_area%  mean_verts     n>30%",
        "    Sky                       1        0.00       0.00         0.0         0",
        "    a,b                       1       30.00      30.00         3.0         1",
        "    road                      2       59.02      88.04         8.0         1",
        "",
    ]
    assert report[34:36] == ["  Total time       : 0:01:23", "  Avg per image    : 13.98s"]  # 83.9 s over the 6 image files found
    assert report[38] == f"    Annotated images : {out}/annotated/"
    coco = json.loads((out / "predictions_coco.json").read_text(encoding="utf-8"))
    # Labels outside the class list get categories of their own, after the class list's.
    assert [c["name"] for c in coco["categories"]] == ["road", "sky", "a,b", "Sky"]
    assert [a["category_id"] for a in coco["annotations"]] == [1, 3, 4, 1]
    cvat = (out / "predictions_cvat.xml").read_text(encoding="utf-8")
    assert cvat == export.to_cvat(
        {"UPPER.JPG": [], "img_000.jpg": [_poly("road", 0.87654), _poly("a,b", 0.5), _poly("Sky", 0.25)],
         "img_001.jpg": [_poly("road", 1.0)]},
        {"UPPER.JPG": {"width": 80, "height": 48}, "img_000.jpg": {"width": 96, "height": 64},
         "img_001.jpg": {"width": 96, "height": 64}},
    )


def test_failed_writes_are_warned_counted_and_fail_the_run(settings, images, tmp_path, monkeypatch, capsys):
    settings(str(tmp_path / "run"), heads=("POLYGON_SEG_PATH",))
    seg = tmp_path / "run" / "trevok_polygon"
    seg.mkdir(parents=True)
    (seg / "best_polygon_seg.pt").write_bytes(b"")
    _fake_polygon_head(monkeypatch, {})
    real_write = mt._images.write_image
    monkeypatch.setattr(mt._images, "write_image", lambda path, img: "img_0" not in path and real_write(path, img))
    out = tmp_path / "out"
    assert mt.main(["--images", images, "--output", str(out)]) == 0
    captured = capsys.readouterr()
    assert captured.err.count("  WARNING: could not write annotated image: ") == 2
    assert os.path.join(str(out), "annotated", "img_000.jpg") in captured.err
    assert "  Failed writes    : 2" in captured.out
    assert "    Failed writes    : 2" in (out / "summary_report.txt").read_text(encoding="utf-8")

    monkeypatch.setattr(mt._images, "write_image", lambda path, img: False)
    assert mt.main(["--images", images, "--output", str(out)]) == 1
    assert "  ERROR: no image could be read and annotated." in capsys.readouterr().err
    assert (out / "summary_report.txt").exists()


def test_help_and_usage_errors(capsys):
    with pytest.raises(SystemExit) as done:
        mt.main(["--help"])
    assert done.value.code == 0
    assert "--verify-key KEY" in capsys.readouterr().out
    with pytest.raises(SystemExit) as done:
        mt.main(["--bogus"])
    assert done.value.code == 2


# ---- outputs survive failures ----------------------------------------------------------

# The evaluation with one fake polygon head, run as its own process under a file-size limit.
_LIMITED_RUN = """
import resource, signal, sys
import trevok_engine.master_test as mt
images, out, seg, limit = sys.argv[1:5]
for name in mt._MODEL_PATH_NAMES:
    setattr(mt, name, seg + ".missing")
mt.POLYGON_SEG_PATH = seg
mt.cfg.POLYGON_USE_SEG, mt.cfg.DEVICE = True, "cpu"
mt.load_polygon_seg = lambda path, device: mt.LoadedSegHead(object(), ["road"], 64)
poly = {"type": "polygon", "points": [(0, 0), (10, 0), (10, 5)], "score": 0.5, "label": "road"}
mt.run_polygon_seg = lambda *args: [dict(poly), dict(poly, label="road " + sys.argv[5])]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), resource.RLIM_INFINITY))
sys.exit(mt.main(["--images", images, "--output", out]))
"""


def _outputs(out):
    return {str(p.relative_to(out)): p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}


def test_a_full_disk_leaves_every_earlier_output_whole(images, tmp_path):
    seg = tmp_path / "best_polygon_seg.pt"
    seg.write_bytes(b"")
    out = tmp_path / "out"

    def evaluate(limit, label):
        return _program(["-c", _LIMITED_RUN, images, str(out), str(seg), str(limit), label], cwd=str(tmp_path))

    first = evaluate(1 << 30, "first")
    assert first.returncode == 0, first.stderr
    before = _outputs(out)
    assert len(before) == 8 and all(before.values())
    second = evaluate(64, "second, longer than the first")
    assert second.returncode == 1
    last = second.stderr.splitlines()[-1]
    assert last.startswith("error: ") and "predictions_cvat.xml was not written: " in last
    assert "File too large" in last and "Traceback" not in second.stderr
    assert _outputs(out) == before  # no partial file either


def test_an_output_that_cannot_be_built_keeps_its_earlier_file(settings, images, tmp_path, monkeypatch, capsys):
    settings(str(tmp_path / "run"), heads=("POLYGON_SEG_PATH",))
    seg = tmp_path / "run" / "trevok_polygon"
    seg.mkdir(parents=True)
    (seg / "best_polygon_seg.pt").write_bytes(b"")
    _fake_polygon_head(monkeypatch, {"img_000.jpg": [_poly("bad\x01tag", 0.5)]})
    out = tmp_path / "out"
    out.mkdir()
    (out / "predictions_cvat.xml").write_bytes(b"<earlier/>")
    assert mt.main(["--images", images, "--output", str(out)]) == 1
    err = capsys.readouterr().err
    assert err == (f"error: {out / 'predictions_cvat.xml'} was not written: label 'bad\\x01tag' holds U+0001, "
                   "which XML 1.0 cannot hold\n")
    assert (out / "predictions_cvat.xml").read_bytes() == b"<earlier/>"
    coco = json.loads((out / "predictions_coco.json").read_text(encoding="utf-8"))
    assert [c["name"] for c in coco["categories"]] == ["road", "sky", "bad\x01tag"]
    assert (out / "summary_report.txt").exists()
    assert not list(out.glob(".*.partial"))
    monkeypatch.setenv("TREVOK_DEBUG", "1")
    with pytest.raises(RuntimeError, match="predictions_cvat.xml was not written"):
        mt.main(["--images", images, "--output", str(out)])
