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
from trevok_infer._heads import HEADS, ROUTE_HRNET, ROUTE_TAG, ROUTE_YOLO

CALLS = []



def _key(row):
    """A row's name here: its head's, and for a head on two routes the other route's row "<head>_<route>"."""
    two_routes = sum(h.name == row.name for h in HEADS) > 1
    return f"{row.name}_{row.route}" if two_routes and row.route != ROUTE_HRNET else row.name


ROWS = {_key(h): h for h in HEADS}
MODULES = {key: h.trainer for key, h in ROWS.items()}

YOLO_CSV = (
    "epoch,  metrics/precision(B),metrics/recall(B),metrics/mAP50(B),metrics/mAP50-95(B)\n"
    "1,0.1,0.2,0.3,0.25\n"
    "2,0.5,0.6,0.7,0.456789\n"
)


def checkpoint_path(head):
    row = ROWS[head]
    return os.path.join(getattr(cfg, row.save_dir_knob), row.best)


def write_checkpoint(head):
    path = checkpoint_path(head)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if ROWS[head].route == ROUTE_YOLO:
        # A whole pickle, as Ultralytics writes it: the weights-only loader refuses it.
        with open(path, "wb") as f:
            f.write(b"not a weights-only checkpoint")
        with open(os.path.join(os.path.dirname(os.path.dirname(path)), "results.csv"), "w") as f:
            f.write(YOLO_CSV)
    elif ROWS[head].route == ROUTE_TAG:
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

