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
from trevok_infer.model import _chunks, _text_name
from trevok_infer._heads import HEAD_NAMES, HEADS, ROUTE_HRNET, ROUTE_TAG, ROUTE_YOLO, device_or_cpu
from trevok_infer._heads import distinct_names, yolo_class_names as _names_list

# ---- settings ------------------------------------------------------------------------

IMAGES_DIR = os.environ.get("TEST_IMG_DIR") or cfg.IMG_DIR
OUTPUT_DIR = os.environ.get("TEST_OUTPUT_DIR") or os.path.join(cfg.SAVE_DIR, "test_output")


def _path_name(row, sidecar=False):
    """The setting that holds a head row's checkpoint path, or the tag route's names file: BBOX_MODEL_PATH,
    POLYGON_MODEL_PATH, POLYGON_SEG_PATH, KEYPOINT_SEG_PATH, POLYLINE_SEG_PATH, TAG_MODEL_PATH, TAG_NAMES_PATH."""
    if sidecar:
        return f"{row.name.upper()}_NAMES_PATH"
    return f"{row.name.upper()}_{'SEG' if row.route == ROUTE_HRNET else 'MODEL'}_PATH"


def _row_paths(row):
    """(setting name, path in the run folder) of a row's checkpoint and, for the tag route, its names file."""
    folder = getattr(cfg, row.save_dir_knob)
    paths = [(_path_name(row), os.path.join(folder, row.best))]
    if row.route == ROUTE_TAG:
        paths.append((_path_name(row, sidecar=True), os.path.join(folder, row.sidecar)))
    return paths


# Every head row's model paths, in the run folders the configuration names.
globals().update(item for row in HEADS for item in _row_paths(row))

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
# The report's "Models used" keys: every head in head order, its YOLO route before its HRNet one.
_REPORT_MODEL_KEYS = [
    h.model_key for h in sorted(HEADS, key=lambda h: (HEAD_NAMES.index(h.name), h.route == ROUTE_HRNET))
]
_MODEL_PATH_NAMES = tuple(name for row in HEADS for name, _ in _row_paths(row))
# Each runner's own head row, which it decodes for unless the loop hands it another row that shares it.
_ROW_OF_RUNNER = {}
for _row in HEADS:
    _ROW_OF_RUNNER.setdefault(_row.eval_runner, _row)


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
    """Give each class the palette colour of its position (cycling after the last), as prediction does."""
    global CLASS_COLOR_MAP
    CLASS_COLOR_MAP = _draw.color_map_for(class_names, _PALETTE)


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


# (bundle, folder it was unpacked into) while a bundle is evaluated: errors name the packed file.
_PACKED = None


def _shown(path):
    """How an error names a head's file: the bundle and the packed file's name, else the path."""
    if _PACKED is None:
        return path
    bundle, folder = _PACKED
    return f"{bundle} ({os.path.relpath(path, folder)})"


def load_yolo(path, restricted=True):
    from trevok_infer._heads import load_yolo as load

    return load(path, restricted, _shown(path))


def _load_seg_head(path, device, head, trainer, key):
    from trevok_infer._heads import load_checkpoint, seg_network, seg_settings

    load = lambda: seg_network(load_checkpoint(path, device, _shown(path)), device, _shown(path))[0]  # noqa: E731
    # A head the cache holds compiled is built only if a call needs PyTorch.
    network = _engine.cached_network(key, path, device, load)
    ckpt = load_checkpoint(path, device, _shown(path), mmap=network is not None)
    if not isinstance(ckpt, dict) or "config" not in ckpt or "state_dict" not in ckpt:
        raise RuntimeError(
            f"{head} checkpoint at {_shown(path)} is missing 'config' or 'state_dict' — was it saved by {trainer}?"
        )
    if network is not None:
        classes, input_size, _, _ = seg_settings(ckpt, _shown(path))
        return LoadedSegHead(network, classes, input_size)
    net, classes, input_size = seg_network(ckpt, device, _shown(path))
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

    ckpt = load_checkpoint(path, device, _shown(path))
    net = tag_network(ckpt, num_tags, device, _shown(path), os.path.basename(TAG_NAMES_PATH))
    input_size = ckpt.get("input_size") if "model_state_dict" in ckpt else None
    load = lambda: tag_network(  # noqa: E731
        load_checkpoint(path, device, _shown(path)), num_tags, device, _shown(path), os.path.basename(TAG_NAMES_PATH))
    net = _engine.wrap_network(net, "tag", path, device, load)
    return LoadedTagHead(net, ckpt.get("thresholds")), int(input_size) if input_size else None


def _checked_thresholds(thresholds, tag_names):
    """(thresholds run_tags can use, warning line or None): a per-tag list that does not
    cover every tag is refused, and every tag is judged against TAG_THRESH instead."""
    if pp.per_tag(thresholds) and len(thresholds) < len(tag_names):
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


def _setting(name):
    """The evaluation setting `name` of this module, else the run configuration's knob of that name, read now."""
    return globals()[name] if name in globals() else getattr(cfg, name)


def _decoding(row):
    """The keyword arguments a row's decoder (or, for a YOLO head, the library's predict) takes in evaluation."""
    return {keyword: _setting(name) for keyword, name in row.eval_settings}


def _run_yolo(runner, row, model, img_path, orig_h, orig_w, class_names, device):
    row = row or _ROW_OF_RUNNER[runner]
    extra = {"retina_masks": cfg.YOLO_RETINA_MASKS} if row.retina_masks else {}
    results = model.predict(source=img_path, imgsz=cfg.INPUT_SIZE, **_decoding(row), iou=cfg.YOLO_NMS_THRESH,
                            device=device, verbose=False, **extra)
    return row.decoder(results, class_names, orig_h, orig_w)


def run_bbox(model, img_path, orig_h, orig_w, class_names, device, row=None):
    return _run_yolo("run_bbox", row, model, img_path, orig_h, orig_w, class_names, device)


def run_polygon(model, img_path, orig_h, orig_w, class_names, device, row=None):
    """The YOLO polygons with their diagnostics: area in percent of the image, vertex count."""
    import cv2

    preds = _run_yolo("run_polygon", row, model, img_path, orig_h, orig_w, class_names, device)
    img_area = float(orig_h * orig_w) or 1.0
    for det in preds:
        area = float(cv2.contourArea(np.array(det["points"], dtype=np.float32).reshape(-1, 2)))
        det.update(_diag_area_pct=100.0 * area / img_area, _diag_n_vertices=len(det["points"]))
    return preds


def _seg_probs(model, input_size, img_path, orig_h, orig_w, device):
    img = _images.read_bgr(img_path)
    if img is None:
        return None
    return pp.seg_probs(model, img, input_size, device, orig_h, orig_w)


def _run_seg(runner, row, model, classes, input_size, img_path, orig_h, orig_w, device):
    row = row or _ROW_OF_RUNNER[runner]
    probs = _seg_probs(model, input_size, img_path, orig_h, orig_w, device)
    if probs is None:
        return []
    grid = (input_size,) if row.on_input_grid else ()
    return row.decoder(probs, classes, orig_h, orig_w, *grid, **_decoding(row))


def run_polygon_seg(model, classes, input_size, img_path, orig_h, orig_w, device, row=None):
    return _run_seg("run_polygon_seg", row, model, classes, input_size, img_path, orig_h, orig_w, device)


def run_keypoints_seg(model, classes, input_size, img_path, orig_h, orig_w, device, row=None):
    return _run_seg("run_keypoints_seg", row, model, classes, input_size, img_path, orig_h, orig_w, device)


def run_polylines_seg(model, classes, input_size, img_path, orig_h, orig_w, device, row=None):
    return _run_seg("run_polylines_seg", row, model, classes, input_size, img_path, orig_h, orig_w, device)


def run_tags(model, img_path, tag_names, device, thresholds=None, input_size=None, row=None):
    """Tags above their threshold, in tag order. The network sees the image at
    `input_size` (the tag checkpoint's own side), or at INPUT_SIZE when none is given;
    per-tag `thresholds` replace TAG_THRESH."""
    row = row or _ROW_OF_RUNNER["run_tags"]
    tensor, _, _, _ = preprocess(img_path, int(input_size or cfg.INPUT_SIZE))
    if tensor is None:
        return []
    decoding = _decoding(row)
    if pp.per_tag(thresholds):
        decoding[row.eval_settings[0][0]] = thresholds
    with torch.no_grad():
        return row.decoder(model(tensor.to(device)), tag_names, **decoding)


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
            globals().update(run_folder_paths, _PACKED=None)


def _use_bundle(args, bundle, model_dir):
    """Unpack the bundle into `model_dir` and look for every head there only."""
    global _PACKED
    from trevok_infer.bundle import unpack_bundle

    folder = unpack_bundle(bundle, model_dir, verify_key=args.verify_key, require_signature=args.require_signature)
    _PACKED = (bundle, folder)
    print(f"  Model bundle : {bundle} → {folder}")

    def _rebase(p):
        return os.path.join(folder, os.path.relpath(p, cfg.SAVE_DIR))

    globals().update({name: _rebase(globals()[name]) for name in _MODEL_PATH_NAMES})


def _evaluate(args, bundle, model_dir, annotated_dir):
    # A bundle that fails its verification leaves no output folder behind.
    if bundle:
        _use_bundle(args, bundle, model_dir)
    os.makedirs(OUTPUT_DIR, exist_ok=True)
    os.makedirs(annotated_dir, exist_ok=True)

    device = device_or_cpu(cfg.DEVICE)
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
    if not heads:
        where = f"the bundle TREVOK_BUNDLE={bundle!r}" if bundle else f"the run folder SAVE_DIR={cfg.SAVE_DIR!r}"
        print(f"\n  ERROR: No models found. Check paths in USER SETTINGS. No trained head in {where}: "
              "set SAVE_DIR to a training run's folder or TREVOK_BUNDLE to its bundle.")
        return 1
    models_loaded = {row.model_key: head for row, head in heads}
    all_class_names = distinct_names(_ROUTES[row.route].names(head) for row, head in heads)
    build_color_map(all_class_names)

    # The heads' networks are converted for the CPU engine only when the evaluation is large enough.
    with _engine.converting(len(image_paths)):
        run = _image_loop(image_paths, heads, device, annotated_dir)
    status = _write_outputs(run, all_class_names, image_paths, models_loaded, device)
    if run["written"] == 0:
        return _fail("  ERROR: no image could be read and annotated.")
    return status


class _Route(NamedTuple):
    """How evaluation loads, names and runs the heads of one route."""

    load: object  # (row, checkpoint path, tag names or None, device, YOLO restricted) -> loaded head
    names: object  # loaded head -> its class names
    run: object  # (runner, loaded head, image path, h, w, device, extra keywords) -> Detections


def _load_yolo_head(row, path, tag_names, device, restricted):
    return load_yolo(path, restricted)


def _load_seg_row(row, path, tag_names, device, restricted):
    head = globals()[row.eval_loader](path, device)
    if row.eval_details:
        print(f"    {'classes':<15}: {head.classes!r}")
        print(f"    {'input size':<15}: {head.input_size}")
    return head


def _load_tag_row(row, path, tag_names, device, restricted):
    """(LoadedTagHead with thresholds every tag can use, tag names, input side or None)."""
    tag, input_size = globals()[row.eval_loader](path, len(tag_names), device)
    thresholds, warning = _checked_thresholds(tag.thresholds, tag_names)
    if warning:
        print(warning)
    return tag._replace(thresholds=thresholds), tag_names, input_size


_ROUTES = {
    ROUTE_YOLO: _Route(
        _load_yolo_head,
        lambda m: _names_list(m.names),
        # The class-name list is rebuilt for every image.
        lambda run, m, path, h, w, device, kw: run(m, path, h, w, _names_list(m.names), str(device), **kw),
    ),
    ROUTE_HRNET: _Route(
        _load_seg_row,
        lambda head: head.classes,
        lambda run, head, path, h, w, device, kw: run(head.network, head.classes, head.input_size, path, h, w, device,
                                                      **kw),
    ),
    ROUTE_TAG: _Route(
        _load_tag_row,
        lambda head: head[1],
        lambda run, head, path, h, w, device, kw: run(
            head[0].network, path, head[1], device, thresholds=head[0].thresholds, input_size=head[2], **kw),
    ),
}


def _found(row):
    """Whether every file of a row lies where this run looks for it."""
    return all(model_exists(globals()[name]) for name, _ in _row_paths(row))


def _chosen_row(name):
    """(row, what its loading line adds) of the route evaluation loads for head `name`, or None.

    A head on two routes takes HRNet when the configuration selects it and its file is there, else
    the other route's file, else HRNet's after all.
    """
    rows = [row for row in HEADS if row.name == name]
    if len(rows) == 1:
        return (rows[0], rows[0].eval_note) if _found(rows[0]) else None
    seg = next(row for row in rows if row.route == ROUTE_HRNET)
    other = next(row for row in rows if row.route != ROUTE_HRNET)
    if cfg.use_polygon_seg() and _found(seg):
        return seg, seg.eval_note
    if _found(other):
        return other, other.eval_note
    if _found(seg):
        return seg, " (seg; POLYGON_USE_SEG did not select seg, but no YOLO weights found)"
    return None


def _load_heads(device, yolo_restricted=True):
    """[(row, loaded head)] of every head whose files exist, in prediction order (the YOLO heads restricted
    unless vouched for); empty when there is none."""
    print("\n--- Loading models ---")
    heads = []
    for name in HEAD_NAMES:
        title = f"{name.capitalize()} model"
        chosen = _chosen_row(name)
        if chosen is None:
            print(f"  ✗ {title:<16}: not found — skipped")
            continue
        row, note = chosen
        path = globals()[_path_name(row)]
        tag_names = None
        if row.route == ROUTE_TAG:
            with open(globals()[_path_name(row, sidecar=True)], encoding="utf-8") as f:
                tag_names = json.load(f)
            note = f" ({len(tag_names)} tags)"
        print(f"  ✓ {title:<16}: {path}{note}")
        heads.append((row, _ROUTES[row.route].load(row, path, tag_names, device, yolo_restricted)))
    return heads


def _readable(image_paths):
    """(file name, image, path, None) of each image that reads, in order; an unreadable one is said and left out."""
    for img_path in image_paths:
        file_name = os.path.basename(img_path)
        img, why = _images.read_bgr_with_reason(img_path)
        if img is None:
            # The reports hold text: bytes of a name that no encoding shows become U+FFFD there.
            print(f"  Skipping unreadable: {_text_name(file_name)} ({why})")
            continue
        yield file_name, img, img_path, None


def _image_loop(image_paths, heads, device, annotated_dir):
    print("\n--- Running inference ---")
    all_image_preds, images_meta, per_img_stats, polygon_diag_rows = {}, {}, [], []
    write_failures = written = 0
    infer_start = _clock()
    # Each head runs over a few images before the next one, as prediction does.
    for chunk in _chunks(_readable(image_paths), []):
        chunk_preds = [[] for _ in chunk]
        for row, head in heads:
            # A row that shares its runner with the runner's own row is named to it.
            kw = {} if _ROW_OF_RUNNER[row.eval_runner] is row else {"row": row}
            for preds, (_, img, img_path) in zip(chunk_preds, chunk):
                h, w = img.shape[:2]
                preds += _ROUTES[row.route].run(globals()[row.eval_runner], head, img_path, h, w, device, kw)
        for (file_name, img, _), preds in zip(chunk, chunk_preds):
            fname = _text_name(file_name)
            images_meta[fname] = {"width": img.shape[1], "height": img.shape[0]}
            all_image_preds[fname] = preds
            if _images.write_image(os.path.join(annotated_dir, file_name), draw_predictions(img, preds)):
                written += 1
            else:
                write_failures += 1
                print(f"  WARNING: could not write annotated image: {os.path.join(annotated_dir, file_name)}",
                      file=sys.stderr)
            polygon_diag_rows += _image_report(fname, preds, per_img_stats)
    _engine.release_idle()
    return {
        "all_image_preds": all_image_preds,
        "images_meta": images_meta,
        "per_img_stats": per_img_stats,
        "polygon_diag_rows": polygon_diag_rows,
        "infer_start": infer_start,
        "write_failures": write_failures,
        "written": written,
    }


def _image_report(fname, preds, per_img_stats):
    """One image's counts line and per-image stats row; returns its polygon diagnostic rows."""
    counts = {t: 0 for t in _TYPES}
    huge, rows = [], []
    for det in preds:
        if det["type"] in counts:
            counts[det["type"]] += 1
        if det["type"] != "polygon":
            continue
        area_pct = det.get("_diag_area_pct", 0.0)
        row = _native.formats_polygon_row(
            fname, det["label"], det["score"], area_pct, det.get("_diag_n_vertices", 0), POLYGON_HUGE_AREA_PCT
        )
        rows.append(row)
        if row["suspicious"] == "1":
            huge.append(f"{det['label']}({area_pct:.1f}%)")
    if huge:
        print(f"    ! huge polygon(s) in {fname}: {', '.join(huge)}")
    per_img_stats.append({"image": fname, "total": len(preds), **counts})
    print(
        f"  {fname:<35} bbox:{counts['bbox']} poly:{counts['polygon']} kp:{counts['keypoint']}"
        f" pl:{counts['polyline']} tag:{counts['tag']}"
    )
    return rows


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
        "model_keys": _REPORT_MODEL_KEYS,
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
