"""Stand-in trainers for pipeline tests: each writes what its real trainer leaves behind.

`install(monkeypatch, **behaviours)` puts a fake `train` module under every trainer's module path
(the pipeline imports them by path when a head starts); a behaviour is one of
    "ok"        write the head's checkpoint and return its path
    "fail"      raise RuntimeError("<head> exploded")
    "best_fail" write best.pt (YOLO heads) and then raise
    "none"      return None
or a callable(head, images, log_fn, classes) used as it is. Calls are recorded in `CALLS`.
"""

import os
import sys
import types

import torch

from trevok_engine import config as cfg

CALLS = []

MODULES = {
    "bbox": "trevok_engine.trevok_bb.train_bbox",
    "polygon_yolo": "trevok_engine.trevok_polygon.train_polygon",
    "polygon": "trevok_engine.trevok_polygon_seg.train_polygon_seg",
    "keypoint": "trevok_engine.trevok_keypoint.train_keypoint_seg",
    "polyline": "trevok_engine.trevok_polyline.train_polyline_seg",
    "tag": "trevok_engine.trevok_tag.train_tag",
}

YOLO_CSV = (
    "epoch,  metrics/precision(B),metrics/recall(B),metrics/mAP50(B),metrics/mAP50-95(B)\n"
    "1,0.1,0.2,0.3,0.25\n"
    "2,0.5,0.6,0.7,0.456789\n"
)


def checkpoint_path(head):
    j = os.path.join
    return {
        "bbox": j(cfg.BBOX_SAVE_DIR, "train", "weights", "best.pt"),
        "polygon_yolo": j(cfg.POLYGON_SAVE_DIR, "train", "weights", "best.pt"),
        "polygon": j(cfg.POLYGON_SAVE_DIR, "best_polygon_seg.pt"),
        "keypoint": j(cfg.KEYPOINT_SAVE_DIR, "best_seg.pt"),
        "polyline": j(cfg.POLYLINE_SAVE_DIR, "best_seg.pt"),
        "tag": j(cfg.TAG_SAVE_DIR, "best.pt"),
    }[head]


def write_checkpoint(head):
    path = checkpoint_path(head)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if head in ("bbox", "polygon_yolo"):
        # A whole pickle, as Ultralytics writes it: the weights-only loader refuses it.
        with open(path, "wb") as f:
            f.write(b"not a weights-only checkpoint")
        with open(os.path.join(os.path.dirname(os.path.dirname(path)), "results.csv"), "w") as f:
            f.write(YOLO_CSV)
    elif head == "tag":
        torch.save({"epoch": 1, "val_f1": 0.876543, "val_loss": 0.123456}, path)
    else:
        torch.save({"best_miou": 0.5, "epoch": 1}, path)
    return path


def _module(head, behaviour):
    def train(images, log_fn=print, classes=None):
        CALLS.append({"head": head, "n_images": len(images), "classes": classes,
                      "amp": cfg.YOLO_AMP})
        log_fn(f"  fake {head} trainer")
        if callable(behaviour):
            return behaviour(head, images, log_fn, classes)
        if behaviour == "ok":
            return write_checkpoint(head)
        if behaviour == "best_fail":
            write_checkpoint(head)
        if behaviour in ("fail", "best_fail"):
            raise RuntimeError(f"{head} exploded")
        if behaviour == "none":
            return None
        raise AssertionError(f"unknown behaviour {behaviour!r}")

    mod = types.ModuleType(MODULES[head])
    mod.train = train
    return mod


def install(monkeypatch, **behaviours):
    """Fake every trainer ("ok" unless named otherwise)."""
    CALLS.clear()
    for head in MODULES:
        monkeypatch.setitem(sys.modules, MODULES[head], _module(head, behaviours.get(head, "ok")))
    return CALLS

