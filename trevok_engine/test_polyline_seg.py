"""Polyline head alone over a folder of images: raw skeleton chains, drawn with a legend.

    IMG_DIR=images SAVE_DIR=run python -m trevok_engine.test_polyline_seg

Loads the polyline head's best checkpoint from the run folder, thresholds each class's
probability map, thins it to a skeleton, traces chains (junctions end them, no gap is
bridged), drops chains shorter than MIN_CHAIN_LEN and simplifies the rest. Writes one
drawn image per input into SAVE_DIR/polyline_seg_test. No options: the run configuration's
environment variables steer it.
"""

import os
import sys
import time
from typing import NamedTuple

import torch

from trevok_engine import config as cfg
from trevok_engine import _images, _native
from trevok_infer import draw as _draw
from trevok_infer.postprocess import MIN_CHAIN_LEN, seg_probs
from trevok_infer.postprocess import simplify_chain as _simplify_chain
from trevok_infer.postprocess import skeletonize as _skeletonize
from trevok_infer.postprocess import trace_polylines as _trace_polylines

__test__ = False  # a program, not a test module

MODEL_PATH = os.path.join(cfg.POLYLINE_SAVE_DIR, "best_seg.pt")
IMAGES_DIR = cfg.IMG_DIR
OUTPUT_DIR = os.path.join(cfg.SAVE_DIR, "polyline_seg_test")
SCORE_THRESH = cfg.POLY_SEG_THRESH
DEVICE = cfg.DEVICE
LINE_THICKNESS = 2
VERTEX_RADIUS = 3
FONT_SCALE = 0.5
LEGEND_BG = (30, 30, 30)
LEGEND_FG = (240, 240, 240)
IMAGE_EXTS = {".jpg", ".jpeg", ".png", ".bmp", ".tiff"}

# The first twelve colours of the detection palette.
_PALETTE = _draw._PALETTE[:12]


class PolylineHead(NamedTuple):
    network: torch.nn.Module
    classes: list
    input_size: int
    mask_thickness: int


def load_seg_model(model_path, device):
    """The polyline head of a SegCheckpoint, on `device`, in evaluation mode."""
    return _load_head(model_path, device)[0]


def _load_head(model_path, device):
    """(PolylineHead, the checkpoint's backbone name): the report names the backbone the
    weights were trained with, which the configuration may not."""
    from trevok_infer._heads import load_checkpoint, seg_network

    if not os.path.exists(model_path):
        raise FileNotFoundError(f"Model not found: {model_path}")
    ckpt = load_checkpoint(model_path, device)
    if "config" not in ckpt or "state_dict" not in ckpt:
        raise RuntimeError(
            f"Checkpoint at {model_path} is missing 'config' or 'state_dict' keys — was it saved by train_polyline_seg?"
        )
    config = ckpt["config"]
    network, classes, input_size = seg_network(ckpt, device, model_path)
    thickness = int(config["mask_thickness"]) if "mask_thickness" in config else int(cfg.POLY_SEG_MASK_THICKNESS)
    return PolylineHead(network, classes, input_size, thickness), config["backbone"]


def _infer_image(model, bgr, input_size, classes, device):
    """{class name: simplified chains of (x, y) pixels}, every class present, in class order."""
    h, w = bgr.shape[:2]
    probs = seg_probs(model, bgr, input_size, device, h, w)
    per_class = {}
    for c, name in enumerate(classes):
        mask = (probs[c] > SCORE_THRESH).astype("uint8") * 255
        if not mask.any():
            per_class[name] = []
            continue
        chains = _trace_polylines(_skeletonize(mask))
        per_class[name] = [_simplify_chain(ch) for ch in chains if len(ch) >= MIN_CHAIN_LEN]
    return per_class


def _draw_annotations(bgr, per_class_chains, classes):
    """A copy of the image with each class's chains and, on images tall enough, the legend."""
    out = bgr.copy()
    style = {
        "LINE_THICKNESS": LINE_THICKNESS,
        "VERTEX_RADIUS": VERTEX_RADIUS,
        "FONT_SCALE": FONT_SCALE,
        "LEGEND_BG": LEGEND_BG,
        "LEGEND_FG": LEGEND_FG,
    }
    _native.draw_chains(out, per_class_chains, list(classes), _PALETTE, style)
    return out


def main():
    rule = "═" * 55
    print()
    print(rule)
    print("  Polyline-Seg Inference — Standalone Test")
    print(rule)
    device = "cuda" if DEVICE == "cuda" and torch.cuda.is_available() else "cpu"
    print(f"  Device       : {device}")
    print(f"  Model        : {MODEL_PATH}")
    print(f"  Images dir   : {IMAGES_DIR}")
    print(f"  Output dir   : {OUTPUT_DIR}")
    print(f"  Score thresh : {SCORE_THRESH}")
    if os.path.realpath(OUTPUT_DIR) == os.path.realpath(IMAGES_DIR):
        raise SystemExit(
            f"  ERROR: the output folder is the images folder: {OUTPUT_DIR!r}\n"
            "  Drawn images would overwrite the inputs; set SAVE_DIR to another folder."
        )
    os.makedirs(OUTPUT_DIR, exist_ok=True)

    head, backbone = _load_head(MODEL_PATH, torch.device(device))
    classes = head.classes
    print()
    print("  Loaded model:")
    print(f"    Backbone     : {backbone}")
    print(f"    Classes ({len(classes)}): {classes!r}")
    print(f"    Input size   : {head.input_size}")
    print(f"    Mask thick   : {head.mask_thickness}")

    image_paths = _images.list_images(IMAGES_DIR, IMAGE_EXTS)
    if not image_paths:
        raise RuntimeError(f"No images found in {IMAGES_DIR}")
    n = len(image_paths)
    print()
    print(f"  Images found : {n}")
    print()
    print("--- Running inference ---")

    total_chains = 0
    per_class_tot = {name: 0 for name in classes}
    start = time.time()
    for i, path in enumerate(image_paths, start=1):
        name = os.path.basename(path)
        bgr = _images.read_bgr(path)
        if bgr is None:
            print(f"  [{i:>3}/{n}] {name:<40} unreadable, skipped")
            continue
        chains = _infer_image(head.network, bgr, head.input_size, classes, torch.device(device))
        count = sum(len(c) for c in chains.values())
        for cls, found in chains.items():
            per_class_tot[cls] += len(found)
        total_chains += count
        _images.write_image(os.path.join(OUTPUT_DIR, name), _draw_annotations(bgr, chains, classes))
        detail = " ".join(f"{cls}={len(chains[cls])}" for cls in classes)
        print(f"  [{i:>3}/{n}] {name:<40} chains={count:>3} | {detail}")
    elapsed = time.time() - start

    print()
    print(rule)
    print("  Done")
    print("─" * 55)
    print(f"  Images processed : {n}")
    print(f"  Total polylines  : {total_chains}")
    print("  Per-class counts :")
    for cls in classes:
        print(f"    {cls:<20} : {per_class_tot[cls]}")
    print(f"  Total time       : {_native.text_time_span(elapsed)}")
    print(f"  Avg / image      : {elapsed / max(n, 1):.2f}s")
    print(f"  Output dir       : {OUTPUT_DIR}")
    print(rule)
    print()


if __name__ == "__main__":
    sys.exit(main())
