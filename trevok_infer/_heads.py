"""What every head is, where it lies in a run folder or an unpacked bundle, how it predicts and how its
checkpoint loads.

One home for the head table: the inference model, the bundle, the trainers, warm start, the
training pipeline and evaluation read their head names, paths, knobs, trainers, decoders and
evaluation runners from its rows (`HEADS`); the constants they name are views of it. A new head
is a row here, its folder in `_head_folders`, a trainer module (and a decoder in `postprocess` when none of the present ones
reads its network's output).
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
from typing import Callable

import torch

from trevok_infer import postprocess as pp
from trevok_infer._head_folders import HEAD_FOLDERS
from trevok_infer.models import HRNetSegModel, TagClassifier
from trevok_infer.postprocess import class_label  # noqa: F401  (the YOLO heads' label rule, named here too)

# The routes a head trains and predicts on.
ROUTE_YOLO = "yolo"
ROUTE_HRNET = "hrnet"
ROUTE_TAG = "tag"
ROUTES = (ROUTE_YOLO, ROUTE_HRNET, ROUTE_TAG)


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
    # How it predicts. `decoder` turns its network's output into Detections, called on its route's
    # output: YOLO (results, class names, h, w); HRNet (probabilities, classes, h, w[, input side]);
    # tag (logits, tag names). `settings` holds (keyword of the call, per-call setting of the inference
    # model, its default), the threshold first (YOLO heads: keywords of the library's predict call).
    decoder: Callable = None
    settings: tuple = ()
    on_input_grid: bool = False  # the decoder also takes the network's input side (it measures on that grid)
    retina_masks: bool = False  # YOLO: the decoder reads masks, asked for at full resolution
    # What evaluation runs for it: its loader and runner in trevok_engine.master_test, by name (inference
    # never imports the engine), and the (keyword, setting) pairs it decodes with, each a setting of
    # that module or else a knob of the run configuration.
    eval_loader: str = ""
    eval_runner: str = ""
    eval_settings: tuple = ()
    eval_note: str = ""  # what its "✓" loading line adds after the path
    eval_details: bool = False  # the loading lines also show its classes and input size
    # Its folder inside a run folder or bundle and the knob naming its run folder: its head's entry
    # in `_head_folders` (which the configuration reads without the tensor library) unless given.
    folder: str = ""
    save_dir_knob: str = ""

    def __post_init__(self):
        folder, knob = HEAD_FOLDERS.get(self.name, ("", ""))
        object.__setattr__(self, "folder", self.folder or folder)
        object.__setattr__(self, "save_dir_knob", self.save_dir_knob or knob)

    @property
    def threshold(self):
        """The per-call setting of its threshold ("" for a head with no settings)."""
        return self.settings[0][1] if self.settings else ""

    @property
    def checkpoint(self):
        return os.path.join(self.folder, self.best)

    @property
    def sidecar_path(self):
        return os.path.join(self.folder, self.sidecar) if self.sidecar else ""


_YOLO_BEST = os.path.join("train", "weights", "best.pt")

_YOLO_SETTINGS = (("conf", "yolo_conf", 0.25), ("iou", "yolo_iou", 0.45))


def _checked(rows):
    """The table, after refusing a row that prediction or evaluation could not run."""
    for h in rows:
        where = f"head table: the {h.name!r} row ({h.route} route)"
        if h.route not in ROUTES:
            raise ValueError(f"{where} names no known route")
        if not h.folder or not h.save_dir_knob:
            raise ValueError(f"{where} has no folder: give it one, or its head an entry in _head_folders")
        if not callable(h.decoder):
            raise ValueError(f"{where} names no decoder")
        if not h.eval_runner or (h.route != ROUTE_YOLO and not h.eval_loader):
            raise ValueError(f"{where} names no evaluation runner")
    return tuple(rows)


# One row per head and route, in prediction order; a head on two routes (polygon) has its
# HRNet row first, which wins when a folder holds both.
HEADS = _checked((
    Head("bbox", "bboxes", ROUTE_YOLO, _YOLO_BEST, "", "bbox", "trevok_engine.trevok_bb.train_bbox",
         "TRAIN_BBOX", "YOLO_", "BBOX MODEL",
         decoder=pp.decode_yolo_boxes, settings=_YOLO_SETTINGS,
         eval_runner="run_bbox", eval_settings=(("conf", "BBOX_SCORE_THRESH"),)),
    Head("polygon", "polygons", ROUTE_HRNET, "best_polygon_seg.pt", "polygon_classes.json",
         "polygon_seg", "trevok_engine.trevok_polygon_seg.train_polygon_seg", "TRAIN_POLYGON",
         "POLYGON_SEG_", "POLYGON MODEL — Segmentation (HRNet)",
         decoder=pp.decode_polygons,
         settings=(("thresh", "poly_thresh", 0.5), ("eps_ratio", "poly_epsilon", 0.002),
                   ("min_area", "poly_min_area", 100)),
         eval_loader="load_polygon_seg", eval_runner="run_polygon_seg",
         eval_settings=(("thresh", "POLYGON_SEG_THRESH"), ("min_area", "POLYGON_SEG_MIN_AREA"),
                        ("eps_ratio", "POLYGON_SEG_EPSILON_RATIO")),
         eval_note=" (seg)", eval_details=True),
    Head("polygon", "polygons", ROUTE_YOLO, _YOLO_BEST, "", "polygon",
         "trevok_engine.trevok_polygon.train_polygon", "TRAIN_POLYGON", "YOLO_",
         "POLYGON MODEL — YOLO-seg",
         decoder=pp.decode_yolo_polygons, settings=_YOLO_SETTINGS, retina_masks=True,
         eval_runner="run_polygon", eval_settings=(("conf", "POLY_SCORE_THRESH"),), eval_note=" (YOLO)"),
    Head("keypoint", "keypoints", ROUTE_HRNET, "best_seg.pt", "kp_classes.json", "keypoint_seg",
         "trevok_engine.trevok_keypoint.train_keypoint_seg", "TRAIN_KEYPOINT", "KP_SEG_",
         "KEYPOINT MODEL — Segmentation (HRNet)",
         decoder=pp.decode_keypoints, settings=(("thresh", "kp_thresh", 0.5),), on_input_grid=True,
         eval_loader="load_keypoint_seg", eval_runner="run_keypoints_seg",
         eval_settings=(("thresh", "KP_SEG_THRESH"), ("nms_min_dist", "KP_SEG_NMS_MIN_DIST")), eval_note=" (seg)"),
    Head("polyline", "polylines", ROUTE_HRNET, "best_seg.pt", "polyline_classes.json", "polyline_seg",
         "trevok_engine.trevok_polyline.train_polyline_seg", "TRAIN_POLYLINE", "POLY_SEG_",
         "POLYLINE MODEL — Segmentation (HRNet)",
         decoder=pp.decode_polylines, settings=(("thresh", "polyline_thresh", 0.5),
                                             ("gap_bridge", "polyline_gap_bridge", pp.POLYLINE_GAP_BRIDGE)),
         eval_loader="load_polyline_seg", eval_runner="run_polylines_seg",
         eval_settings=(("thresh", "POLY_SEG_THRESH"),), eval_details=True),
    Head("tag", "tags", ROUTE_TAG, "best.pt", "tag_names.json", "tag", "trevok_engine.trevok_tag.train_tag",
         "TRAIN_TAG", "TAG_", "TAG MODEL",
         decoder=pp.decode_tags, settings=(("thresh", "tag_thresh", 0.5),),
         eval_loader="_load_tag_head", eval_runner="run_tags", eval_settings=(("thresh", "TAG_THRESH"),)),
))

# Prediction's per-call settings and their defaults: each head's own in table order, then the ones
# the YOLO heads share.
PREDICT_DEFAULTS = {
    name: default
    for h in sorted(HEADS, key=lambda h: h.route == ROUTE_YOLO)
    for _, name, default in h.settings
}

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


def distinct_names(name_lists):
    """The names of every list, each once at its first place, lists in the order given."""
    names = []
    for listed in name_lists:
        for name in listed:
            if name not in names:
                names.append(name)
    return names


def is_cuda(device):
    """Whether `device` names a CUDA GPU: a torch device of that type, a name such as "cuda" or "cuda:1",
    or a GPU index as the YOLO library takes it ("0", "0,1")."""
    if isinstance(device, torch.device):
        return device.type == "cuda"
    text = str(device).strip().lower()
    return text.startswith("cuda") or text[:1].isdigit()


def device_or_cpu(device):
    """The torch device named by `device` where a CUDA GPU is available, else the CPU."""
    return torch.device(device) if torch.cuda.is_available() else torch.device("cpu")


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
    if is_cuda(resolved):
        count = torch.cuda.device_count() if torch.cuda.is_available() else 0
        if count == 0:
            raise RuntimeError(f"device {device!r}: no CUDA GPU is available on this machine (use \"cpu\")")
        if resolved.index is not None and resolved.index >= count:
            raise RuntimeError(f"device {device!r}: this machine has {count} CUDA GPU(s) (cuda:0 … cuda:{count - 1})")
    return resolved


def loaded_network(build, state_dict, device, unfit=None):
    """The network of `build()` holding `state_dict`, on `device`, in evaluation mode.

    It is built on the meta device and adopts the checkpoint's tensors, so no random
    initialisation is computed only to be overwritten (most of a head's load time).
    The strict key and shape checks of an ordinary load still apply; with `unfit`, a
    state dict that fails them is a RuntimeError of that one line instead of PyTorch's list.
    """
    try:
        with torch.device("meta"):
            net = build()
        net.load_state_dict(state_dict, assign=True)
        if any(t.is_meta for t in itertools.chain(net.parameters(), net.buffers())):
            # Tensors outside the state dict would stay unallocated: build it the plain way.
            net = build()
            net.load_state_dict(state_dict)
    except (RuntimeError, TypeError, AttributeError) as exc:
        if unfit is None:
            raise
        raise RuntimeError(unfit) from exc
    return net.float().to(device).eval()


# How a packed file that is no checkpoint of its head is reported; each names the file.
_NOT_READABLE = (
    "{path}: not a checkpoint the weights-only loader reads (damaged, truncated, another kind of "
    "file, or holding objects other than tensors and plain values)"
)
_NOT_A_HEAD_CHECKPOINT = "{path}: not {head} checkpoint ({reason})"
_UNFIT_WEIGHTS = "its weights do not fit the network its config describes"
_UNFIT_TAG_NAMES = "{path}: its weights do not fit the {count} tag name(s) of {names}"


def _entry_fault(exc):
    """Why reading a checkpoint's entries failed, in a few words."""
    if isinstance(exc, KeyError):
        return f"it has no {exc.args[0]!r} entry" if exc.args else "an entry is missing"
    return "its entries are not those of one"


def load_checkpoint(path, device="cpu", shown=None, mmap=False):
    """A SegCheckpoint or TagCheckpoint read with the weights-only loader.

    A file the loader cannot read or refuses is a one-line RuntimeError naming `shown`, else
    `path`; a file that cannot be opened keeps its OSError. With `mmap` the tensors are mapped
    from the file, not read: for a checkpoint whose settings alone are wanted.
    """
    try:
        return torch.load(path, map_location=device, weights_only=True, mmap=mmap)
    except OSError:
        raise
    except Exception as exc:
        raise RuntimeError(_NOT_READABLE.format(path=shown or path)) from exc


def load_seg(path, device, shown=None):
    """(network, class names, input size) of an HRNet head's best checkpoint."""
    return seg_network(load_checkpoint(path, device, shown), device, shown or path)


def seg_network(ckpt, device, shown="the checkpoint"):
    """(network, class names, input size) of a SegCheckpoint already read.

    A checkpoint of another kind, or whose weights do not fit its config, is a one-line
    RuntimeError naming `shown`.
    On the CPU the network runs in channels-last memory order: HRNet's convolutions are
    about 1.5x faster so, with the same outputs up to float rounding.
    """
    classes, input_size, backbone, state_dict = seg_settings(ckpt, shown)
    net = loaded_network(
        lambda: HRNetSegModel(backbone=backbone, num_classes=len(classes), pretrained=False),
        state_dict,
        device,
        unfit=_NOT_A_HEAD_CHECKPOINT.format(path=shown, head="an HRNet head", reason=_UNFIT_WEIGHTS),
    )
    if torch.device(device).type == "cpu":
        net = net.to(memory_format=torch.channels_last)
    return net, classes, input_size


def seg_settings(ckpt, shown="the checkpoint"):
    """(class names, input size, backbone, state dict) of a SegCheckpoint already read; a
    checkpoint of another kind is a one-line RuntimeError naming `shown`."""
    try:
        config = ckpt["config"]
        return list(config["classes"]), int(config["input_size"]), config["backbone"], ckpt["state_dict"]
    except (KeyError, TypeError, ValueError, IndexError) as exc:
        raise RuntimeError(
            _NOT_A_HEAD_CHECKPOINT.format(path=shown, head="an HRNet head", reason=_entry_fault(exc))
        ) from exc


def load_tag(path, names_path, device, default_input_size, shown=None):
    """(network, tag names, input size, per-tag thresholds or None) of the tag head."""
    with open(names_path, encoding="utf-8") as f:
        tag_names = json.load(f)
    ckpt = load_checkpoint(path, device, shown)
    net = tag_network(ckpt, len(tag_names), device, shown or path, os.path.basename(names_path))
    input_size = ckpt.get("input_size")
    input_size = int(input_size) if input_size else int(default_input_size)
    return net, tag_names, input_size, ckpt.get("thresholds")


def tag_network(ckpt, num_tags, device, shown="the checkpoint", names="its tag names file"):
    """The TagClassifier of a TagCheckpoint already read (or of a bare weight set).

    Weights that do not fit `num_tags` tags (read from `names`) are a one-line RuntimeError
    naming `shown`.
    """
    if not isinstance(ckpt, dict):
        raise RuntimeError(
            _NOT_A_HEAD_CHECKPOINT.format(path=shown, head="a tag head", reason=_entry_fault(TypeError()))
        )
    return loaded_network(
        lambda: TagClassifier(num_tags=num_tags, pretrained=False),
        ckpt["model_state_dict"] if "model_state_dict" in ckpt else ckpt,
        device,
        unfit=_UNFIT_TAG_NAMES.format(path=shown, count=num_tags, names=names),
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
