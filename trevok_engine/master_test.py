"""Evaluation runner: every trained head of a run folder, or of a bundle, over a folder of images.

    python -m trevok_engine.master_test --images DIR --output OUT
    TREVOK_BUNDLE=trevok_model.pt python -m trevok_engine.master_test --images DIR --verify-key KEY.pub

Writes annotated copies of the images, predictions_cvat.xml, predictions_coco.json,
per_image_stats.csv, polygon_diagnostic.csv and summary_report.txt into the output
folder. The settings below are taken from the run configuration once, when the module
is loaded; `main` replaces the folders (options) and the model paths (bundle).
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from datetime import datetime
from typing import NamedTuple

import numpy as np
import torch
import torchvision.transforms.functional as TF
import xml.dom.minidom
import xml.etree.ElementTree as ET
from PIL import Image

from trevok_engine import config as cfg
from trevok_infer import _engine
from trevok_infer import postprocess as pp
from trevok_engine import _images, _native
from trevok_infer import draw as _draw
from trevok_infer import export as _export
from trevok_infer._errors import USER_ERRORS, error_line, run_reporting_errors
from trevok_infer._files import write_text_whole
from trevok_infer.model import _text_name
from trevok_infer._heads import HEAD_NAMES, HEADS, ROUTE_HRNET, ROUTE_TAG, ROUTE_YOLO, head_row
from trevok_infer._heads import class_label as _class_label, yolo_class_names as _names_list

# ---- settings ------------------------------------------------------------------------

IMAGES_DIR = os.environ.get("TEST_IMG_DIR") or cfg.IMG_DIR
OUTPUT_DIR = os.environ.get("TEST_OUTPUT_DIR") or os.path.join(cfg.SAVE_DIR, "test_output")



def _in_run_folder(name, route, sidecar=False):
    row = head_row(name, route)
    return os.path.join(getattr(cfg, row.save_dir_knob), row.sidecar if sidecar else row.best)


BBOX_MODEL_PATH = _in_run_folder("bbox", ROUTE_YOLO)
POLYGON_MODEL_PATH = _in_run_folder("polygon", ROUTE_YOLO)
POLYGON_SEG_PATH = _in_run_folder("polygon", ROUTE_HRNET)
KEYPOINT_SEG_PATH = _in_run_folder("keypoint", ROUTE_HRNET)
POLYLINE_SEG_PATH = _in_run_folder("polyline", ROUTE_HRNET)
TAG_MODEL_PATH = _in_run_folder("tag", ROUTE_TAG)
TAG_NAMES_PATH = _in_run_folder("tag", ROUTE_TAG, sidecar=True)

BBOX_SCORE_THRESH = cfg.YOLO_SCORE_THRESH
POLY_SCORE_THRESH = cfg.YOLO_SCORE_THRESH
KP_SEG_THRESH = cfg.KP_SEG_THRESH
KP_SEG_NMS_MIN_DIST = cfg.KP_SEG_NMS_MIN_DIST
POLY_SEG_THRESH = cfg.POLY_SEG_THRESH
TAG_THRESH = cfg.TAG_SCORE_THRESH
POLYGON_HUGE_AREA_PCT = 30.0

DRAW_BOXES = True
DRAW_MASKS = True
DRAW_KEYPOINTS = True
DRAW_POLYLINES = True
DRAW_TAGS = True
# Sizes of drawn detections: the core's drawing style, as prediction draws them.
MASK_ALPHA = _draw.MASK_ALPHA
BOX_THICKNESS = _draw.BOX_THICKNESS
KP_RADIUS = _draw.KP_RADIUS
POLY_THICKNESS = _draw.POLY_THICKNESS
FONT_SCALE = _draw.FONT_SCALE
LABEL_THICKNESS = _draw.LABEL_THICKNESS

IMAGE_EXTS = {".jpg", ".jpeg", ".png", ".bmp", ".tiff"}

_PALETTE = list(_draw._PALETTE)  # the inference palette: 15 (blue, green, red) colours
CLASS_COLOR_MAP = {}

_TYPES = HEAD_NAMES
_MODEL_PATH_NAMES = (
    "BBOX_MODEL_PATH", "POLYGON_MODEL_PATH", "POLYGON_SEG_PATH", "KEYPOINT_SEG_PATH", "POLYLINE_SEG_PATH",
    "TAG_MODEL_PATH", "TAG_NAMES_PATH",
)


class LoadedSegHead(NamedTuple):
    network: torch.nn.Module
    classes: list
    input_size: int


class LoadedTagHead(NamedTuple):
    network: torch.nn.Module
    thresholds: object  # one per tag, or None


# Wall clock and local date of the run, kept apart so a test can fix them.
_clock = time.time


def _date_text():
    return datetime.now().strftime("%Y-%m-%d %H:%M")


# ---- colours and drawing -------------------------------------------------------------


def build_color_map(class_names):
    """Give each class the palette colour of its position (cycling after the last)."""
    global CLASS_COLOR_MAP
    CLASS_COLOR_MAP = {name: _PALETTE[i % len(_PALETTE)] for i, name in enumerate(class_names)}


def get_color(class_name):
    return CLASS_COLOR_MAP.get(class_name, _draw._MISSING_COLOR)


def _style():
    """The drawing settings as they stand now."""
    return {
        "MASK_ALPHA": MASK_ALPHA,
        "BOX_THICKNESS": BOX_THICKNESS,
        "KP_RADIUS": KP_RADIUS,
        "POLY_THICKNESS": POLY_THICKNESS,
        "FONT_SCALE": FONT_SCALE,
        "LABEL_THICKNESS": LABEL_THICKNESS,
        "DRAW_MASKS": DRAW_MASKS,
        "DRAW_BOXES": DRAW_BOXES,
        "DRAW_POLYLINES": DRAW_POLYLINES,
        "DRAW_KEYPOINTS": DRAW_KEYPOINTS,
        "DRAW_TAGS": DRAW_TAGS,
        # Polygon labels sit at the vertex mean of a compensated sum; inference drawing
        # takes a plain sum, which can differ by a pixel on long float outlines.
        "COMPENSATED_MEAN": True,
    }


def draw_predictions(image, all_preds):
    """A copy of `image` with the detections drawn in layers; `image` is left unchanged."""
    return _draw.annotate(image, all_preds, CLASS_COLOR_MAP, style=_style())


def _draw_label(img, label, score, x, y, color):
    _draw._draw_label(img, label, score, x, y, color, style=_style())


# ---- model loading -------------------------------------------------------------------


def model_exists(path):
    return path is not None and os.path.exists(path)


def load_yolo(path, restricted=True):
    from trevok_infer._heads import load_yolo as load

    return load(path, restricted)


def _load_seg_head(path, device, head, trainer, key):
    from trevok_infer._heads import load_checkpoint, seg_network

    ckpt = load_checkpoint(path, device)
    if "config" not in ckpt or "state_dict" not in ckpt:
        raise RuntimeError(
            f"{head} checkpoint at {path} is missing 'config' or 'state_dict' — was it saved by {trainer}?"
        )
    net, classes, input_size = seg_network(ckpt, device)
    load = lambda: seg_network(load_checkpoint(path, device), device)[0]  # noqa: E731
    return LoadedSegHead(_engine.wrap_network(net, key, path, device, load), classes, input_size)


def load_keypoint_seg(path, device):
    return _load_seg_head(path, device, "Keypoint-seg", "train_keypoint_seg", "keypoint_seg")


def load_polygon_seg(path, device):
    return _load_seg_head(path, device, "Polygon-seg", "train_polygon_seg", "polygon_seg")


def load_polyline_seg(path, device):
    return _load_seg_head(path, device, "Polyline-seg", "train_polyline_seg", "polyline_seg")


def load_tag_model(path, num_tags, device):
    return _load_tag_head(path, num_tags, device)[0]


def _load_tag_head(path, num_tags, device):
    """(LoadedTagHead, the checkpoint's input side or None when it holds none): the tag head is
    run at the size it was trained at, which only the checkpoint knows."""
    from trevok_infer._heads import load_checkpoint, tag_network

    ckpt = load_checkpoint(path, device)
    input_size = ckpt.get("input_size") if "model_state_dict" in ckpt else None
    load = lambda: tag_network(load_checkpoint(path, device), num_tags, device)  # noqa: E731
    net = _engine.wrap_network(tag_network(ckpt, num_tags, device), "tag", path, device, load)
    return LoadedTagHead(net, ckpt.get("thresholds")), int(input_size) if input_size else None


def _checked_thresholds(thresholds, tag_names):
    """(thresholds run_tags can use, warning line or None): a per-tag list that does not
    cover every tag is refused, and every tag is judged against TAG_THRESH instead."""
    if hasattr(thresholds, "__len__") and len(thresholds) < len(tag_names):
        return None, (
            f"    ! per-tag thresholds: the checkpoint holds {len(thresholds)} for {len(tag_names)} tags"
            f" — every tag uses TAG_THRESH ({TAG_THRESH})"
        )
    return thresholds, None


# ---- head runners --------------------------------------------------------------------


def preprocess(img_path, size):
    """(input tensor (1, 3, size, size), BGR image, height, width) of the tag classifier."""
    img = _images.read_bgr(img_path)
    if img is None:
        return None, None, None, None
    h, w = img.shape[:2]
    pil = Image.fromarray(np.ascontiguousarray(img[:, :, ::-1])).resize((size, size), Image.BILINEAR)
    tensor = TF.normalize(TF.to_tensor(pil), list(cfg.PIXEL_MEAN), list(cfg.PIXEL_STD))
    return tensor.unsqueeze(0), img, h, w


def _yolo_predict(model, img_path, conf, device, **extra):
    return model.predict(
        source=img_path, imgsz=cfg.INPUT_SIZE, conf=conf, iou=cfg.YOLO_NMS_THRESH, device=device, verbose=False, **extra
    )


def run_bbox(model, img_path, orig_h, orig_w, class_names, device):
    preds = []
    for r in _yolo_predict(model, img_path, BBOX_SCORE_THRESH, device):
        if r.boxes is None:
            continue
        for i in range(len(r.boxes)):
            x1, y1, x2, y2 = (float(v) for v in r.boxes.xyxy[i].cpu().tolist())
            score = float(r.boxes.conf[i])
            label = _class_label(class_names, int(r.boxes.cls[i]))
            preds.append({"type": "bbox", "box": [x1, y1, x2, y2], "score": score, "label": label})
    return preds


def run_polygon(model, img_path, orig_h, orig_w, class_names, device):
    import cv2

    results = _yolo_predict(model, img_path, POLY_SCORE_THRESH, device, retina_masks=cfg.YOLO_RETINA_MASKS)
    img_area = float(orig_h * orig_w) or 1.0
    preds = []
    for r in results:
        if r.masks is None:
            continue
        boxes = r.boxes
        have_boxes = boxes is not None and len(boxes) > 0
        for i in range(len(r.masks)):
            outline = r.masks.xy[i]
            if len(outline) < 3:
                continue
            sx = orig_w / r.orig_shape[1]
            sy = orig_h / r.orig_shape[0]
            points = [(float(x * sx), float(y * sy)) for x, y in outline]
            score = float(boxes.conf[i]) if have_boxes else 1.0
            label = _class_label(class_names, int(boxes.cls[i]) if have_boxes else 0)
            area = float(cv2.contourArea(np.array(points, dtype=np.float32).reshape(-1, 2)))
            preds.append(
                {
                    "type": "polygon",
                    "points": points,
                    "score": score,
                    "label": label,
                    "_diag_area_pct": 100.0 * area / img_area,
                    "_diag_n_vertices": len(points),
                }
            )
    return preds


def _seg_probs(model, input_size, img_path, orig_h, orig_w, device):
    img = _images.read_bgr(img_path)
    if img is None:
        return None
    return pp.seg_probs(model, img, input_size, device, orig_h, orig_w)


def run_polygon_seg(model, classes, input_size, img_path, orig_h, orig_w, device):
    probs = _seg_probs(model, input_size, img_path, orig_h, orig_w, device)
    if probs is None:
        return []
    return pp.decode_polygons(
        probs,
        classes,
        orig_h,
        orig_w,
        thresh=cfg.POLYGON_SEG_THRESH,
        min_area=cfg.POLYGON_SEG_MIN_AREA,
        eps_ratio=cfg.POLYGON_SEG_EPSILON_RATIO,
    )


def run_keypoints_seg(model, classes, input_size, img_path, orig_h, orig_w, device):
    probs = _seg_probs(model, input_size, img_path, orig_h, orig_w, device)
    if probs is None:
        return []
    return pp.decode_keypoints(
        probs, classes, orig_h, orig_w, input_size, thresh=KP_SEG_THRESH, nms_min_dist=KP_SEG_NMS_MIN_DIST
    )


def run_polylines_seg(model, classes, input_size, img_path, orig_h, orig_w, device):
    probs = _seg_probs(model, input_size, img_path, orig_h, orig_w, device)
    if probs is None:
        return []
    return pp.decode_polylines(probs, classes, orig_h, orig_w, thresh=POLY_SEG_THRESH)


def run_tags(model, img_path, tag_names, device, thresholds=None, input_size=None):
    """Tags above their threshold, in tag order. The network sees the image at
    `input_size` (the tag checkpoint's own side), or at INPUT_SIZE when none is given."""
    tensor, _, _, _ = preprocess(img_path, int(input_size or cfg.INPUT_SIZE))
    if tensor is None:
        return []
    tensor = tensor.to(device)
    with torch.no_grad():
        probs = np.atleast_1d(torch.sigmoid(model(tensor)).squeeze().cpu().numpy())
    per_tag = hasattr(thresholds, "__len__")
    preds = []
    for i, name in enumerate(tag_names):
        thresh = float(thresholds[i]) if per_tag else TAG_THRESH
        if probs[i] > thresh:
            preds.append({"type": "tag", "label": name, "score": float(probs[i])})
    return preds


# ---- CVAT XML and COCO JSON ----------------------------------------------------------


def build_cvat_xml(all_image_preds, images_meta):
    """The root ("annotations") of the CVAT for Images 1.1 tree of these detections."""
    return _export.build_cvat_tree(all_image_preds, images_meta)


def _pts_to_str(points):
    return _export._pts_to_str(points)


def _add_attr(parent, name, value):
    _export._add_attr(parent, name, value)


def prettify_xml(root):
    """Indented XML text of the tree, declaration line included."""
    return xml.dom.minidom.parseString(ET.tostring(root, encoding="unicode")).toprettyxml(indent="  ")


def build_coco_json(all_image_preds, images_meta, class_names):
    """The COCO record; labels outside `class_names` get categories of their own."""
    return _export.to_coco(all_image_preds, images_meta, class_names)


# ---- main flow -----------------------------------------------------------------------


def _parser():
    parser = argparse.ArgumentParser(
        prog="python -m trevok_engine.master_test",
        description="Run all trained trevok models on a folder of images and write annotated images, "
        "CVAT XML, and COCO JSON.",
    )
    parser.add_argument(
        "--images", default=None, metavar="DIR", help="folder of images to label (default: TEST_IMG_DIR env, then IMG_DIR)"
    )
    parser.add_argument(
        "--output", default=None, metavar="DIR", help="output folder (default: TEST_OUTPUT_DIR env, then SAVE_DIR/test_output)"
    )
    trust = parser.add_argument_group("bundle trust (when TREVOK_BUNDLE names a bundle)")
    trust.add_argument("--verify-key", default=None, metavar="KEY", help="verify the bundle was signed by this public key")
    trust.add_argument(
        "--require-signature", action="store_true", help="refuse a bundle without a valid signature (integrity only)"
    )
    trust.add_argument("--allow-unsigned", action="store_true", help="load the bundle with no signature check")
    return parser


def _fail(*lines):
    for line in lines:
        print(line, file=sys.stderr)
    return 1


def main(argv=None):
    """Run the evaluation; returns the exit status."""
    global IMAGES_DIR, OUTPUT_DIR
    args = _parser().parse_args(argv)
    if args.images:
        IMAGES_DIR = args.images
    if args.output:
        OUTPUT_DIR = args.output

    rule = "═" * 55
    print("\n" + rule)
    print("  trevok — Inference Pipeline")
    print(rule)

    if not IMAGES_DIR or not os.path.isdir(IMAGES_DIR):
        return _fail(
            f"  ERROR: images folder not found: {IMAGES_DIR!r}", "  Pass --images DIR, or set TEST_IMG_DIR / IMG_DIR."
        )
    annotated_dir = os.path.join(OUTPUT_DIR, "annotated")
    if os.path.realpath(IMAGES_DIR) == os.path.realpath(annotated_dir):
        return _fail(
            f"  ERROR: the images folder is the output's annotated folder: {IMAGES_DIR!r}",
            "  Annotated images would overwrite the inputs; pass another --output.",
        )
    bundle = os.environ.get("TREVOK_BUNDLE", "").strip()
    if bundle:
        from trevok_infer.cli import trust_refusal

        refusal = trust_refusal(args)
        if refusal:
            return _fail(refusal)

    model_dir = tempfile.mkdtemp(prefix="trevok_eval_model_") if bundle else None
    run_folder_paths = {name: globals()[name] for name in _MODEL_PATH_NAMES}
    try:
        return run_reporting_errors(lambda: _evaluate(args, bundle, model_dir, annotated_dir))
    finally:
        if model_dir:
            shutil.rmtree(model_dir, ignore_errors=True)
            # The paths into the removed folder would lead a later run nowhere.
            globals().update(run_folder_paths)


def _use_bundle(args, bundle, model_dir):
    """Unpack the bundle into `model_dir` and look for every head there only."""
    global BBOX_MODEL_PATH, POLYGON_MODEL_PATH, POLYGON_SEG_PATH, KEYPOINT_SEG_PATH
    global POLYLINE_SEG_PATH, TAG_MODEL_PATH, TAG_NAMES_PATH
    from trevok_infer.bundle import unpack_bundle

    folder = unpack_bundle(bundle, model_dir, verify_key=args.verify_key, require_signature=args.require_signature)
    print(f"  Model bundle : {bundle} → {folder}")

    def _rebase(p):
        return os.path.join(folder, os.path.relpath(p, cfg.SAVE_DIR))

    BBOX_MODEL_PATH = _rebase(BBOX_MODEL_PATH)
    POLYGON_MODEL_PATH = _rebase(POLYGON_MODEL_PATH)
    POLYGON_SEG_PATH = _rebase(POLYGON_SEG_PATH)
    KEYPOINT_SEG_PATH = _rebase(KEYPOINT_SEG_PATH)
    POLYLINE_SEG_PATH = _rebase(POLYLINE_SEG_PATH)
    TAG_MODEL_PATH = _rebase(TAG_MODEL_PATH)
    TAG_NAMES_PATH = _rebase(TAG_NAMES_PATH)


def _evaluate(args, bundle, model_dir, annotated_dir):
    # A bundle that fails its verification leaves no output folder behind.
    if bundle:
        _use_bundle(args, bundle, model_dir)
    os.makedirs(OUTPUT_DIR, exist_ok=True)
    os.makedirs(annotated_dir, exist_ok=True)

    if torch.cuda.is_available() or cfg.DEVICE == "cpu":
        device = torch.device(cfg.DEVICE)
    else:
        device = torch.device("cpu")
    print(f"  Device : {device}")

    image_paths = _images.list_images(IMAGES_DIR, IMAGE_EXTS)
    if not image_paths:
        return _fail(f"  ERROR: no images with extensions {sorted(IMAGE_EXTS)} found in: {IMAGES_DIR}")
    print(f"  Images : {len(image_paths)} found")

    from trevok_infer._heads import vouched_for

    try:
        heads = _load_heads(device, not vouched_for(args.verify_key, args.allow_unsigned))
    except RuntimeError as exc:  # a head refused or unusable: the run has nothing to evaluate with
        return _fail(f"  ERROR: {error_line(exc)}")
    if heads is None:
        where = f"the bundle TREVOK_BUNDLE={bundle!r}" if bundle else f"the run folder SAVE_DIR={cfg.SAVE_DIR!r}"
        print(f"\n  ERROR: No models found. Check paths in USER SETTINGS. No trained head in {where}: "
              "set SAVE_DIR to a training run's folder or TREVOK_BUNDLE to its bundle.")
        return 1
    models_loaded = heads["models"]

    all_class_names = []
    names_lists = [_names_list(models_loaded[k].names) for k in ("bbox", "polygon") if k in models_loaded]
    names_lists += [heads["polygon_seg"].classes, heads["keypoint_seg"].classes, heads["polyline_seg"].classes]
    names_lists.append(heads["tag_names"])
    for names in names_lists:
        for name in names:
            if name not in all_class_names:
                all_class_names.append(name)
    build_color_map(all_class_names)

    # The heads' networks are converted for the CPU engine only when the evaluation is large enough.
    with _engine.converting(len(image_paths)):
        run = _image_loop(image_paths, models_loaded, heads, device, annotated_dir)
    status = _write_outputs(run, all_class_names, image_paths, models_loaded, device)
    if run["written"] == 0:
        return _fail("  ERROR: no image could be read and annotated.")
    return status


def _load_heads(device, yolo_restricted=True):
    """Every head whose files exist, loaded (the YOLO heads restricted unless vouched for); None
    when there is none."""
    print("\n--- Loading models ---")
    models = {}
    heads = {"models": models, "tag_names": [], "tag_thresholds": None, "tag_input_size": None}
    for h in HEADS:
        if h.route == ROUTE_HRNET:
            heads[h.model_key] = LoadedSegHead(None, [], getattr(cfg, h.prefix + "INPUT_SIZE"))

    def seg_lines(head):
        print(f"    {'classes':<15}: {head.classes!r}")
        print(f"    {'input size':<15}: {head.input_size}")

    if model_exists(BBOX_MODEL_PATH):
        print(f"  ✓ {'Bbox model':<16}: {BBOX_MODEL_PATH}")
        models["bbox"] = load_yolo(BBOX_MODEL_PATH, yolo_restricted)
    else:
        print(f"  ✗ {'Bbox model':<16}: not found — skipped")

    want_seg = cfg.use_polygon_seg()
    if want_seg and model_exists(POLYGON_SEG_PATH):
        print(f"  ✓ {'Polygon model':<16}: {POLYGON_SEG_PATH} (seg)")
        heads["polygon_seg"] = load_polygon_seg(POLYGON_SEG_PATH, device)
        models["polygon_seg"] = heads["polygon_seg"].network
        seg_lines(heads["polygon_seg"])
    elif model_exists(POLYGON_MODEL_PATH):
        print(f"  ✓ {'Polygon model':<16}: {POLYGON_MODEL_PATH} (YOLO)")
        models["polygon"] = load_yolo(POLYGON_MODEL_PATH, yolo_restricted)
    elif model_exists(POLYGON_SEG_PATH):
        print(
            f"  ✓ {'Polygon model':<16}: {POLYGON_SEG_PATH} "
            "(seg; POLYGON_USE_SEG did not select seg, but no YOLO weights found)"
        )
        heads["polygon_seg"] = load_polygon_seg(POLYGON_SEG_PATH, device)
        models["polygon_seg"] = heads["polygon_seg"].network
        seg_lines(heads["polygon_seg"])
    else:
        print(f"  ✗ {'Polygon model':<16}: not found — skipped")

    if model_exists(KEYPOINT_SEG_PATH):
        print(f"  ✓ {'Keypoint model':<16}: {KEYPOINT_SEG_PATH} (seg)")
        heads["keypoint_seg"] = load_keypoint_seg(KEYPOINT_SEG_PATH, device)
        models["keypoint_seg"] = heads["keypoint_seg"].network
    else:
        print(f"  ✗ {'Keypoint model':<16}: not found — skipped")

    if model_exists(POLYLINE_SEG_PATH):
        print(f"  ✓ {'Polyline model':<16}: {POLYLINE_SEG_PATH}")
        heads["polyline_seg"] = load_polyline_seg(POLYLINE_SEG_PATH, device)
        models["polyline_seg"] = heads["polyline_seg"].network
        seg_lines(heads["polyline_seg"])
    else:
        print(f"  ✗ {'Polyline model':<16}: not found — skipped")

    if model_exists(TAG_MODEL_PATH) and model_exists(TAG_NAMES_PATH):
        with open(TAG_NAMES_PATH, encoding="utf-8") as f:
            tag_names = json.load(f)
        print(f"  ✓ {'Tag model':<16}: {TAG_MODEL_PATH} ({len(tag_names)} tags)")
        tag, tag_input_size = _load_tag_head(TAG_MODEL_PATH, len(tag_names), device)
        thresholds, warning = _checked_thresholds(tag.thresholds, tag_names)
        if warning:
            print(warning)
        models["tag"] = tag.network
        heads.update(tag_names=tag_names, tag_thresholds=thresholds, tag_input_size=tag_input_size)
    else:
        print(f"  ✗ {'Tag model':<16}: not found — skipped")
    return heads if models else None


def _image_loop(image_paths, models_loaded, heads, device, annotated_dir):
    print("\n--- Running inference ---")
    all_image_preds, images_meta, per_img_stats, polygon_diag_rows = {}, {}, [], []
    write_failures = written = 0
    device_text = str(device)
    infer_start = _clock()
    for img_path in image_paths:
        file_name = os.path.basename(img_path)
        # The reports hold text: bytes of a name that no encoding shows become U+FFFD there.
        fname = _text_name(file_name)
        img = _images.read_bgr(img_path)
        if img is None:
            print(f"  Skipping unreadable: {fname}")
            continue
        h, w = img.shape[:2]
        images_meta[fname] = {"width": w, "height": h}

        preds = []
        if "bbox" in models_loaded:
            m = models_loaded["bbox"]
            preds += run_bbox(m, img_path, h, w, _names_list(m.names), device_text)
        if "polygon_seg" in models_loaded:
            head = heads["polygon_seg"]
            preds += run_polygon_seg(head.network, head.classes, head.input_size, img_path, h, w, device)
        elif "polygon" in models_loaded:
            m = models_loaded["polygon"]
            preds += run_polygon(m, img_path, h, w, _names_list(m.names), device_text)
        if "keypoint_seg" in models_loaded:
            head = heads["keypoint_seg"]
            preds += run_keypoints_seg(head.network, head.classes, head.input_size, img_path, h, w, device)
        if "polyline_seg" in models_loaded:
            head = heads["polyline_seg"]
            preds += run_polylines_seg(head.network, head.classes, head.input_size, img_path, h, w, device)
        if "tag" in models_loaded:
            preds += run_tags(
                models_loaded["tag"], img_path, heads["tag_names"], device,
                thresholds=heads["tag_thresholds"], input_size=heads["tag_input_size"],
            )
        all_image_preds[fname] = preds

        out_path = os.path.join(annotated_dir, file_name)
        if _images.write_image(out_path, draw_predictions(img, preds)):
            written += 1
        else:
            write_failures += 1
            print(f"  WARNING: could not write annotated image: {out_path}", file=sys.stderr)

        counts = {t: 0 for t in _TYPES}
        huge = []
        for det in preds:
            if det["type"] in counts:
                counts[det["type"]] += 1
            if det["type"] != "polygon":
                continue
            area_pct = det.get("_diag_area_pct", 0.0)
            row = _native.formats_polygon_row(
                fname, det["label"], det["score"], area_pct, det.get("_diag_n_vertices", 0), POLYGON_HUGE_AREA_PCT
            )
            polygon_diag_rows.append(row)
            if row["suspicious"] == "1":
                huge.append(f"{det['label']}({area_pct:.1f}%)")
        if huge:
            print(f"    ! huge polygon(s) in {fname}: {', '.join(huge)}")
        per_img_stats.append({"image": fname, "total": len(preds), **counts})
        print(
            f"  {fname:<35} bbox:{counts['bbox']} poly:{counts['polygon']} kp:{counts['keypoint']}"
            f" pl:{counts['polyline']} tag:{counts['tag']}"
        )
    return {
        "all_image_preds": all_image_preds,
        "images_meta": images_meta,
        "per_img_stats": per_img_stats,
        "polygon_diag_rows": polygon_diag_rows,
        "infer_start": infer_start,
        "write_failures": write_failures,
        "written": written,
    }


def _write_outputs(run, all_class_names, image_paths, models_loaded, device):
    j = os.path.join
    cvat_path = j(OUTPUT_DIR, "predictions_cvat.xml")
    coco_path = j(OUTPUT_DIR, "predictions_coco.json")
    stats_path = j(OUTPUT_DIR, "per_image_stats.csv")
    diag_path = j(OUTPUT_DIR, "polygon_diagnostic.csv")
    report_path = j(OUTPUT_DIR, "summary_report.txt")

    # Each text is built whole before its file is replaced, and one output that cannot be
    # made keeps neither the earlier file from staying whole nor the others from being written.
    outputs = [
        (cvat_path, None, lambda: prettify_xml(build_cvat_xml(run["all_image_preds"], run["images_meta"]))),
        (coco_path, None, lambda: json.dumps(
            build_coco_json(run["all_image_preds"], run["images_meta"], all_class_names), indent=2,
            ensure_ascii=False)),
        # The CSV texts carry their own CR LF row ends.
        (stats_path, "", lambda: _native.formats_stats_csv(run["per_img_stats"])),
        (diag_path, "", lambda: _native.formats_polygon_csv(run["polygon_diag_rows"])),
    ]
    failed = []

    def write(path, newline, text):
        try:
            write_text_whole(path, text(), newline=newline)
        except USER_ERRORS as exc:
            failed.append(f"{path} was not written: {error_line(exc)}")

    for output in outputs:
        write(*output)

    summary = {
        "date": _date_text(),
        "images_dir": str(IMAGES_DIR),
        "output_dir": str(OUTPUT_DIR),
        "device": str(device),
        "models_loaded": list(models_loaded),
        "per_img_stats": run["per_img_stats"],
        "polygon_diag_rows": run["polygon_diag_rows"],
        "image_files": len(image_paths),
        "write_failures": run["write_failures"],
        "total_time": _clock() - run["infer_start"],
        "huge_pct": float(POLYGON_HUGE_AREA_PCT),
        "cvat_path": cvat_path,
        "coco_path": coco_path,
        "stats_path": stats_path,
        "diag_path": diag_path,
        "report_path": report_path,
    }
    write(report_path, None, lambda: "".join(line + "\n" for line in _native.formats_report_lines(summary)))
    for line in _native.formats_closing_lines(summary):
        print(line)
    if failed:
        raise RuntimeError("; ".join(failed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
