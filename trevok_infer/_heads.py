"""What every head is, where it lies in a run folder or an unpacked bundle, and how its checkpoint loads.

One home for the head table: the inference model, the bundle, the trainers, warm start, the
training pipeline and evaluation read their head names, paths, knobs and trainers from its
rows (`HEADS`); the constants they name are views of it. A new head is a row here, its
folder in `_head_folders`, a trainer module and a decoder.
"""

import inspect
import itertools
import json
import os
import pickle
import struct
import sys
import threading
from dataclasses import dataclass

import torch

from trevok_infer._head_folders import HEAD_FOLDERS
from trevok_infer.models import HRNetSegModel, TagClassifier

# The routes a head trains and predicts on.
ROUTE_YOLO = "yolo"
ROUTE_HRNET = "hrnet"
ROUTE_TAG = "tag"


@dataclass(frozen=True)
class Head:
    name: str  # head name: the annotation type, warm start's head, progress events
    list_key: str  # image-record list of its annotations
    route: str  # ROUTE_YOLO, ROUTE_HRNET or ROUTE_TAG
    best: str  # best checkpoint, relative to the head folder
    sidecar: str  # names file written beside the checkpoint, "" for none
    model_key: str  # key of the loaded network in the inference model
    trainer: str  # module whose `train` trains it
    switch: str  # knob that turns its training on or off
    prefix: str  # prefix of its training knobs
    title: str  # block title in the run log

    @property
    def folder(self):
        """Head folder inside a run folder or bundle."""
        return HEAD_FOLDERS[self.name][0]

    @property
    def save_dir_knob(self):
        """Knob naming its run folder."""
        return HEAD_FOLDERS[self.name][1]

    @property
    def checkpoint(self):
        return os.path.join(self.folder, self.best)

    @property
    def sidecar_path(self):
        return os.path.join(self.folder, self.sidecar) if self.sidecar else ""


_YOLO_BEST = os.path.join("train", "weights", "best.pt")

# One row per head and route, in prediction order; a head on two routes (polygon) has its
# HRNet row first, which wins when a folder holds both.
HEADS = (
    Head("bbox", "bboxes", ROUTE_YOLO, _YOLO_BEST, "", "bbox", "trevok_engine.trevok_bb.train_bbox",
         "TRAIN_BBOX", "YOLO_", "BBOX MODEL"),
    Head("polygon", "polygons", ROUTE_HRNET, "best_polygon_seg.pt", "polygon_classes.json",
         "polygon_seg", "trevok_engine.trevok_polygon_seg.train_polygon_seg", "TRAIN_POLYGON",
         "POLYGON_SEG_", "POLYGON MODEL — Segmentation (HRNet)"),
    Head("polygon", "polygons", ROUTE_YOLO, _YOLO_BEST, "", "polygon",
         "trevok_engine.trevok_polygon.train_polygon", "TRAIN_POLYGON", "YOLO_",
         "POLYGON MODEL — YOLO-seg"),
    Head("keypoint", "keypoints", ROUTE_HRNET, "best_seg.pt", "kp_classes.json", "keypoint_seg",
         "trevok_engine.trevok_keypoint.train_keypoint_seg", "TRAIN_KEYPOINT", "KP_SEG_",
         "KEYPOINT MODEL — Segmentation (HRNet)"),
    Head("polyline", "polylines", ROUTE_HRNET, "best_seg.pt", "polyline_classes.json", "polyline_seg",
         "trevok_engine.trevok_polyline.train_polyline_seg", "TRAIN_POLYLINE", "POLY_SEG_",
         "POLYLINE MODEL — Segmentation (HRNet)"),
    Head("tag", "tags", ROUTE_TAG, "best.pt", "tag_names.json", "tag", "trevok_engine.trevok_tag.train_tag",
         "TRAIN_TAG", "TAG_", "TAG MODEL"),
)

# Every head name once, in training order.
HEAD_NAMES = tuple(dict.fromkeys(h.name for h in HEADS))


def head_row(name, route):
    """The row of head `name` on `route`; KeyError when the head has no such route."""
    for h in HEADS:
        if h.name == name and h.route == route:
            return h
    raise KeyError((name, route))


def route_of(name, seg):
    """The route head `name` trains on: its only one, or for a head on two, HRNet when `seg`.

    None for a name that is no head (the caller's own look-up then refuses it).
    """
    routes = [h.route for h in HEADS if h.name == name]
    if len(routes) <= 1:
        return routes[0] if routes else None
    return ROUTE_HRNET if seg else next(r for r in routes if r != ROUTE_HRNET)


# Where each head lies inside a run folder or an unpacked bundle.
_BBOX_REL = head_row("bbox", ROUTE_YOLO).checkpoint
_POLYGON_YOLO_REL = head_row("polygon", ROUTE_YOLO).checkpoint
_POLYGON_SEG_REL = head_row("polygon", ROUTE_HRNET).checkpoint
_KEYPOINT_SEG_REL = head_row("keypoint", ROUTE_HRNET).checkpoint
_POLYLINE_SEG_REL = head_row("polyline", ROUTE_HRNET).checkpoint
_TAG_REL = head_row("tag", ROUTE_TAG).checkpoint
_TAG_NAMES_REL = head_row("tag", ROUTE_TAG).sidecar_path

# Model key -> relative path, in prediction order.
MODEL_PATHS = {h.model_key: h.checkpoint for h in HEADS}


def yolo_class_names(names):
    """YOLO `names` as a list indexed by class id: a mapping in id order; none or empty: []."""
    if not names:
        return []
    if isinstance(names, dict):
        return [names[k] for k in sorted(names)]
    return list(names)


def class_label(names, c):
    """The label of class id `c`: its name, or "class_<c>" past the end of the list."""
    return names[c] if c < len(names) else f"class_{c}"


def resolve_device(device):
    """The torch device named by `device` (None or empty: a CUDA GPU when there is one, else the CPU).

    A name torch does not know, or a CUDA device this machine does not have, is refused here
    with one plain line rather than deep inside the first load.
    """
    if not device:
        return torch.device("cuda" if torch.cuda.is_available() else "cpu")
    try:
        resolved = torch.device(device)
    except (RuntimeError, TypeError):
        raise RuntimeError(f'unknown device {device!r}: use "cpu", "cuda" or "cuda:N"') from None
    if resolved.type == "cuda":
        count = torch.cuda.device_count() if torch.cuda.is_available() else 0
        if count == 0:
            raise RuntimeError(f"device {device!r}: no CUDA GPU is available on this machine (use \"cpu\")")
        if resolved.index is not None and resolved.index >= count:
            raise RuntimeError(f"device {device!r}: this machine has {count} CUDA GPU(s) (cuda:0 … cuda:{count - 1})")
    return resolved


def loaded_network(build, state_dict, device):
    """The network of `build()` holding `state_dict`, on `device`, in evaluation mode.

    It is built on the meta device and adopts the checkpoint's tensors, so no random
    initialisation is computed only to be overwritten (most of a head's load time).
    The strict key and shape checks of an ordinary load still apply.
    """
    with torch.device("meta"):
        net = build()
    net.load_state_dict(state_dict, assign=True)
    if any(t.is_meta for t in itertools.chain(net.parameters(), net.buffers())):
        # Tensors outside the state dict would stay unallocated: build it the plain way.
        net = build()
        net.load_state_dict(state_dict)
    return net.float().to(device).eval()


def load_checkpoint(path, device="cpu"):
    """A SegCheckpoint or TagCheckpoint read with the weights-only loader."""
    return torch.load(path, map_location=device, weights_only=True)


def load_seg(path, device):
    """(network, class names, input size) of an HRNet head's best checkpoint."""
    return seg_network(load_checkpoint(path, device), device)


def seg_network(ckpt, device):
    """(network, class names, input size) of a SegCheckpoint already read.

    On the CPU the network runs in channels-last memory order: HRNet's convolutions are
    about 1.5x faster so, with the same outputs up to float rounding.
    """
    config = ckpt["config"]
    classes = list(config["classes"])
    input_size = int(config["input_size"])
    net = loaded_network(
        lambda: HRNetSegModel(backbone=config["backbone"], num_classes=len(classes), pretrained=False),
        ckpt["state_dict"],
        device,
    )
    if torch.device(device).type == "cpu":
        net = net.to(memory_format=torch.channels_last)
    return net, classes, input_size


def load_tag(path, names_path, device, default_input_size):
    """(network, tag names, input size, per-tag thresholds or None) of the tag head."""
    with open(names_path, encoding="utf-8") as f:
        tag_names = json.load(f)
    ckpt = load_checkpoint(path, device)
    net = tag_network(ckpt, len(tag_names), device)
    input_size = ckpt.get("input_size")
    input_size = int(input_size) if input_size else int(default_input_size)
    return net, tag_names, input_size, ckpt.get("thresholds")


def tag_network(ckpt, num_tags, device):
    """The TagClassifier of a TagCheckpoint already read (or of a bare weight set)."""
    return loaded_network(
        lambda: TagClassifier(num_tags=num_tags, pretrained=False),
        ckpt["model_state_dict"] if "model_state_dict" in ckpt else ckpt,
        device,
    )


# ---- the YOLO heads ---------------------------------------------------------------

_RESTRICTED_REFUSAL = (
    "{path}: the YOLO model holds objects other than Ultralytics model parts, so it was not "
    "loaded (a YOLO checkpoint can run code when loaded in full). Load it in full only if you "
    "trust it: pass a verify key for a bundle signed by a key you trust, or allow unsigned "
    "(--allow-unsigned, allow_unsigned=True) for one you produced"
)
_NOT_A_CHECKPOINT = "{path}: not a YOLO checkpoint that Ultralytics can load"
# What Ultralytics' reader raises for a file that is not one of its checkpoints.
_NOT_A_CHECKPOINT_ERRORS = (AttributeError, EOFError, KeyError, TypeError, ValueError, pickle.UnpicklingError,
                            struct.error)
_UNRESTRICTED_WARNING = (
    "! this Ultralytics release has no restricted loading: YOLO models load in full, and a "
    "YOLO checkpoint can run code when loaded - load only models you trust."
)

# Set while this thread opens a YOLO head restricted; other threads' loads are not touched.
_restricted = threading.local()
_switch_lock = threading.Lock()
_warned = []


def vouched_for(verify_key=None, allow_unsigned=False):
    """Whether the caller vouched for a model's YOLO heads: a pinned signer's key or an explicit allow.

    A signature checked against the key the bundle itself carries proves it intact, not who made it.
    """
    return verify_key is not None or bool(allow_unsigned)


def _restricted_switch():
    """Make Ultralytics' checkpoint reader take its safe mode in threads that ask; False if it has none.

    Ultralytics chooses safe mode per call only when asked by argument, or per process from its
    environment flag; YOLO() asks neither, so the reader is wrapped once to ask for the threads
    inside `load_yolo(..., restricted=True)`.
    """
    from ultralytics.nn import tasks

    reader = tasks.torch_safe_load
    with _switch_lock:
        if getattr(reader, "_trevok_switch", False):
            return True
        supported = getattr(getattr(tasks, "_SafeLoad", None), "SUPPORTED", False)
        if not supported or "safe_only" not in inspect.signature(reader).parameters:
            return False

        def torch_safe_load(weight, safe_only=None):
            if safe_only is None and getattr(_restricted, "on", False):
                safe_only = True
            return reader(weight, safe_only=safe_only)

        torch_safe_load._trevok_switch = True
        tasks.torch_safe_load = torch_safe_load
        return True


def load_yolo(path, restricted, shown=None):
    """The Ultralytics YOLO model of a head's best.pt.

    `restricted` reads it with Ultralytics' safe mode: the weights-only loader, admitting only
    its own model classes, so a checkpoint whose pickle would run code is refused with a
    RuntimeError instead. Otherwise the checkpoint is unpickled in full, as Ultralytics does.
    A file that is no YOLO checkpoint at all is a RuntimeError too; both name `shown`, else `path`.
    """
    from ultralytics import YOLO

    if restricted and not _restricted_switch():
        if not _warned:
            _warned.append(True)
            print(_UNRESTRICTED_WARNING, file=sys.stderr)
        restricted = False
    _restricted.on = restricted
    try:
        return YOLO(path)
    except _NOT_A_CHECKPOINT_ERRORS as exc:
        refused = restricted and isinstance(exc, (TypeError, pickle.UnpicklingError))
        text = _RESTRICTED_REFUSAL if refused else _NOT_A_CHECKPOINT
        raise RuntimeError(text.format(path=shown or path)) from exc
    finally:
        _restricted.on = False
