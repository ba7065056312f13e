"""Warm start: every head starts from the same head of a base bundle, classes moved by name.

The training pipeline unpacks the base bundle into a folder of its own and names it in the
private run state ``_BASE_BUNDLE_DIR``; while that is set each head tries the base bundle's
model first and otherwise starts fresh. The outcome is written to the head's save folder as
``warm_start.json`` and announced on the run log. Only ``BASE_BUNDLE_STRICT`` turns a fresh
start (other than a head the base bundle lacks) into an error.

The base bundle's YOLO weights are a full pickle: they are read only when the pipeline says
the base bundle was verified with the user's own key or accepted unverified on request
(``_BASE_BUNDLE_TRUSTED``). HRNet and tag checkpoints are read weights-only from any base.
"""

import contextlib
import copy
import json
import logging
import os
import re
from datetime import datetime

import torch

from trevok_engine import config as cfg
from trevok_infer._files import write_json_whole
from trevok_infer._heads import (
    HEAD_NAMES,
    HEADS,
    ROUTE_HRNET,
    ROUTE_YOLO,
    _TAG_NAMES_REL,
    _TAG_REL,
    load_checkpoint,
    yolo_class_names as _yolo_class_names,
)

RECORD_NAME = "warm_start.json"

_HEADS = HEAD_NAMES
_SEG_REL = {h.name: h.checkpoint for h in HEADS if h.route == ROUTE_HRNET}
_YOLO_REL = {h.name: h.checkpoint for h in HEADS if h.route == ROUTE_YOLO}

_YOLO_STOCK = re.compile(r"^(yolo(?:v\d+|\d+))([nsmlx])(-seg)?$", re.IGNORECASE)

# The class-axis probes sit above 100: YOLO heads also size a hidden width by min(nc, 100).
_PROBE_CLASSES = (200, 201)

_SEG_ALT_REASON = (
    "the base bundle's polygon model is YOLO-seg (trained on CPU, or with POLYGON_USE_SEG=false) "
    "but this run trains polygon as HRNet seg - set POLYGON_USE_SEG=false to warm-start it"
)
_YOLO_ALT_REASON = (
    "the base bundle's polygon model is HRNet seg (trained on a GPU) but this run trains polygon "
    "as YOLO-seg - set POLYGON_USE_SEG=true (needs a CUDA GPU) to warm-start it"
)
_UNTRUSTED_YOLO_REASON = (
    "the base bundle was not verified with your key - its YOLO model is only loaded with "
    "base_verify_key or base_allow_unsigned"
)
_FAILED_BEFORE_START = "no warm-start record: the head failed before its model was built"

# Training settings of the base run that Ultralytics would carry into this run's training
# when it opens the start checkpoint, and that no trainer of ours passes explicitly.
_YOLO_ARGS_NOT_CARRIED = ("single_cls",)


class Incompatible(Exception):
    """The base model cannot initialise this run's model; the message is the full reason."""


# ---------------------------------------------------------------------------------------
# Base bundle and records


def base_dir():
    """The folder of this run's verified, unpacked base bundle; empty text for none."""
    return str(cfg._BASE_BUNDLE_DIR or "")


def _base_trusted():
    """True when the base bundle's pickled files may be opened (pipeline run state)."""
    return cfg._BASE_BUNDLE_TRUSTED is True


def _strict():
    return bool(cfg.BASE_BUNDLE_STRICT)


def heads_in(root):
    """The heads whose model lies under `root`, in training order."""
    found = []
    for head in _HEADS:
        candidates = [h.checkpoint for h in HEADS if h.name == head]
        if any(os.path.exists(os.path.join(root, rel)) for rel in candidates):
            found.append(head)
    return found


def clear_record(save_dir):
    try:
        os.remove(os.path.join(save_dir, RECORD_NAME))
    except OSError:
        pass


def read_record(save_dir):
    """The head's WarmStartRecord as parsed JSON, or None when it is missing or unreadable."""
    try:
        with open(os.path.join(save_dir, RECORD_NAME), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def summarize(plan, head_dirs, active):
    """Head name -> how it started, in plan order (the training summary's "head_init")."""
    out = {}
    for head in plan:
        rec = read_record(head_dirs[head]) if active else None
        if rec is None:
            rec = {"init": "scratch"}
            if active:
                rec["reason"] = _FAILED_BEFORE_START
        out[head] = rec
    return out


def _rel(path):
    return os.path.relpath(path, base_dir()).replace("\\", "/")


def _write(save_dir, rec):
    """Replace the head's record whole; a torn write never leaves a half record behind."""
    os.makedirs(save_dir, exist_ok=True)
    write_json_whole(os.path.join(save_dir, RECORD_NAME), rec)


def _scratch(head, save_dir, log_fn, reason, strict=True):
    """Record and announce a fresh start, or refuse it when BASE_BUNDLE_STRICT is on."""
    if strict and _strict():
        raise RuntimeError(
            f"{head}: can't warm-start from the base bundle \u2014 {reason} (BASE_BUNDLE_STRICT is on)"
        )
    _write(save_dir, {"init": "scratch", "reason": reason})
    log_fn(f"  Warm start   : NO - {head} trains from scratch: {reason}")


def _class_split(old_classes, new_classes):
    old_set, new_set = set(old_classes), set(new_classes)
    return {
        "kept": [c for c in new_classes if c in old_set],
        "added": [c for c in new_classes if c not in old_set],
        "removed": [c for c in old_classes if c not in new_set],
    }


def _started(head, save_dir, log_fn, *, source, architecture, old_classes, new_classes, tensors, base=None):
    """Record and announce a warm start from the base bundle."""
    classes = _class_split(list(old_classes), list(new_classes))
    carried = bool(classes["kept"]) and tensors["class_remapped"] > 0 and not tensors.get("class_reset")
    rec = {
        "init": "base_bundle",
        "source": source,
        "architecture": architecture,
        "classes": classes,
        "class_weights_carried": carried,
        "tensors": tensors,
    }
    if base:
        rec["base_checkpoint"] = base
    _write(save_dir, rec)

    parts = [f"kept {len(classes['kept'])}"]
    if classes["added"]:
        parts.append(f"added {classes['added']!r} (fresh class weights)")
    if classes["removed"]:
        parts.append(f"dropped {classes['removed']!r}")
    log_fn(f"  Warm start   : {head} <- base bundle {source} ({architecture})")
    log_fn("    classes    : " + ", ".join(parts) + " - matched by name")
    log_fn(
        f"    tensors    : {tensors['transferred']} transferred, "
        f"{tensors['class_remapped']} class-remapped, {tensors['reset']} reset"
    )
    if not classes["kept"]:
        log_fn(
            "    NOTE: no class in common with the base bundle - only the shared features carry over; "
            "every class output starts fresh."
        )
    elif not carried:
        log_fn(
            "    NOTE: the class-output layer changed shape with the class count, so learned class "
            "weights could not carry over - the shared features did."
        )


def _locate(head, rel, save_dir, log_fn, alt_rel=None, alt_reason=None):
    """Full path of the head's model in the base bundle, or None (recorded unless no base)."""
    root = base_dir()
    if not root:
        return None
    path = os.path.join(root, rel)
    if os.path.exists(path):
        return path
    if alt_rel and os.path.exists(os.path.join(root, alt_rel)):
        _scratch(head, save_dir, log_fn, alt_reason)
        return None
    _scratch(head, save_dir, log_fn, f"the base bundle has no {head} model", strict=False)
    return None


def _failure_reason(err):
    """Why a located base model was not used: the architecture verdict, or the load failure."""
    if isinstance(err, Incompatible):
        return str(err)
    return f"its checkpoint could not be used ({type(err).__name__}: {err})"


# ---------------------------------------------------------------------------------------
# Class-by-name weight transfer


def _shapes(module):
    return {k: tuple(v.shape) for k, v in module.state_dict().items()}


def _class_axes(build):
    """(state key -> class axis, keys that track the class count some other way)."""
    lo, hi = _PROBE_CLASSES
    a = _shapes(build(lo))
    b = _shapes(build(hi))
    axes, other = {}, set()
    for key, s in a.items():
        t = b.get(key)
        if t is None or s == t:
            continue
        diff = [d for d in range(len(s)) if s[d] != t[d]] if len(s) == len(t) else []
        if len(diff) == 1 and (s[diff[0]], t[diff[0]]) == (lo, hi):
            axes[key] = diff[0]
        else:
            other.add(key)
    return axes, other


def _remappable(old, fresh, ax, n_old):
    if old.dim() != fresh.dim() or old.shape[ax] != n_old:
        return False
    return all(old.shape[d] == fresh.shape[d] for d in range(fresh.dim()) if d != ax)


def transfer(new_model, old_state, old_classes, new_classes, build):
    """Load `old_state` into `new_model`, moving class outputs by class name.

    Tensors that do not depend on the class count are copied, class-axis tensors are rebuilt
    row by row, everything else class-dependent keeps the fresh values. Raises Incompatible,
    before changing anything, when any other tensor is missing or has another shape.
    """
    old_classes, new_classes = list(old_classes), list(new_classes)
    new_sd = new_model.state_dict()
    axes, other_nc = _class_axes(build)
    same_classes = old_classes == new_classes
    nc_dependent = set(axes) | other_nc
    if len(old_classes) != len(new_classes):
        old_skel = _shapes(build(len(old_classes)))
        nc_dependent |= {k for k, s in old_skel.items() if k in new_sd and tuple(new_sd[k].shape) != s}

    mismatched = [
        k
        for k, v in new_sd.items()
        if k not in nc_dependent and (k not in old_state or tuple(old_state[k].shape) != tuple(v.shape))
    ]
    if mismatched:
        raise Incompatible(
            f"its architecture differs from this run's ({len(mismatched)} of {len(new_sd)} weight "
            f"tensors don't match, e.g. '{mismatched[0]}')"
        )

    old_index = {name: i for i, name in enumerate(old_classes)}
    pairs = [(j, old_index[name]) for j, name in enumerate(new_classes) if name in old_index]

    merged = {}
    counts = {"transferred": 0, "class_remapped": 0, "reset": 0, "class_reset": 0}
    for key, fresh in new_sd.items():
        old = old_state.get(key)
        ax = axes.get(key)
        if ax is not None and old is not None and _remappable(old, fresh, ax, len(old_classes)):
            t = fresh.detach().clone()
            src = old.detach().to(dtype=t.dtype)
            for j, i in pairs:
                t.select(ax, j).copy_(src.select(ax, i))
            merged[key] = t
            counts["class_remapped"] += 1
        elif (
            ax is None
            and old is not None
            and tuple(old.shape) == tuple(fresh.shape)
            and (key not in other_nc or same_classes)
        ):
            merged[key] = old.detach().to(dtype=fresh.dtype)
            counts["transferred"] += 1
        else:
            merged[key] = fresh
            counts["reset"] += 1
            if ax is not None:
                counts["class_reset"] += 1
    new_model.load_state_dict(merged, strict=True)
    return counts


# ---------------------------------------------------------------------------------------
# HRNet segmentation heads and the tag classifier


def _rounded(value):
    return None if value is None else round(float(value), 4)


def init_seg(head, *, backbone, classes, pretrained, save_dir, log_fn):
    """The HRNet network for `classes`, warm-started from the base bundle when it can be."""
    from trevok_infer.models import HRNetSegModel

    def build(nc, pre=False):
        return HRNetSegModel(backbone=backbone, num_classes=nc, pretrained=pre)

    classes = list(classes)
    src = _locate(head, _SEG_REL[head], save_dir, log_fn, _YOLO_REL.get(head), _SEG_ALT_REASON)
    if src is None:
        return build(len(classes), pretrained)
    try:
        ck = load_checkpoint(src)
        conf = ck["config"]
        old_classes = list(conf["classes"])
        if conf.get("backbone") != backbone:
            raise Incompatible(
                f"the base bundle's {head} model is {conf.get('backbone')} but this run is configured for {backbone}"
            )
        model = build(len(classes))
        tensors = transfer(model, ck["state_dict"], old_classes, classes, build)
    except Exception as err:
        _scratch(head, save_dir, log_fn, _failure_reason(err))
        return build(len(classes), pretrained)
    _started(
        head,
        save_dir,
        log_fn,
        source=_rel(src),
        architecture=backbone,
        old_classes=old_classes,
        new_classes=classes,
        tensors=tensors,
        base={"epoch": ck.get("epoch"), "mIoU": _rounded(ck.get("best_miou"))},
    )
    return model


def init_tag(*, tag_names, pretrained, save_dir, log_fn):
    """The tag classifier for `tag_names`, warm-started from the base bundle when it can be."""
    from trevok_infer.models import TagClassifier

    def build(nc, pre=False):
        return TagClassifier(num_tags=nc, pretrained=pre)

    tag_names = list(tag_names)
    src = _locate("tag", _TAG_REL, save_dir, log_fn)
    if src is None:
        return build(len(tag_names), pretrained)
    try:
        ck = load_checkpoint(src)
        old_names = ck.get("tag_names")
        if not old_names:
            with open(os.path.join(base_dir(), _TAG_NAMES_REL), encoding="utf-8") as f:
                old_names = json.load(f)
        old_names = list(old_names)
        model = build(len(tag_names))
        state = ck["model_state_dict"] if "model_state_dict" in ck else ck
        tensors = transfer(model, state, old_names, tag_names, build)
    except Exception as err:
        _scratch("tag", save_dir, log_fn, _failure_reason(err))
        return build(len(tag_names), pretrained)
    _started(
        "tag",
        save_dir,
        log_fn,
        source=_rel(src),
        architecture="efficientnet_b0",
        old_classes=old_names,
        new_classes=tag_names,
        tensors=tensors,
        base={"epoch": ck.get("epoch"), "f1": _rounded(ck.get("val_f1"))},
    )
    return model


# ---------------------------------------------------------------------------------------
# YOLO heads


@contextlib.contextmanager
def _quiet_ultralytics():
    """Keep Ultralytics' information lines out of the log while throwaway models are built."""
    try:
        from ultralytics.utils import LOGGER
    except Exception:
        yield
        return
    level = LOGGER.level
    LOGGER.setLevel(logging.WARNING)
    try:
        yield
    finally:
        LOGGER.setLevel(level)


def _mparams(model):
    return f"{sum(p.numel() for p in model.parameters()) / 1e6:.1f}M params"


def _stock_stem(name):
    """(stem, match of the stock pattern or None) of a configured model name."""
    stem, ext = os.path.splitext(os.path.basename(str(name or "").replace("\\", "/")))
    if ext.lower() not in (".pt", ".yaml", ".yml", ""):
        return stem, None
    return stem, _YOLO_STOCK.fullmatch(stem)


def _yolo_skeleton(name, cls, nc):
    """This run's configured stock architecture at `nc` classes, or None when it names none."""
    stem, match = _stock_stem(name)
    if match is None:
        return None
    try:
        with _quiet_ultralytics():
            return cls(cfg=stem + ".yaml", nc=nc, verbose=False)
    except Exception:
        return None


def _guess_yolo_stock(model, like, cls, nc):
    """The stock name, within the configured family, whose architecture `model` has."""
    _, match = _stock_stem(like)
    if match is None:
        return None
    want = _shapes(model)
    for scale in "nsmlx":
        candidate = match.group(1) + scale + (match.group(3) or "")
        skel = _yolo_skeleton(candidate + ".pt", cls, nc)
        if skel is not None and _shapes(skel) == want:
            return candidate
    return None


def _load_yolo_ckpt(path):
    """The base YOLO checkpoint dictionary; a full unpickle, so callers check trust first."""
    try:
        from ultralytics.nn.tasks import torch_safe_load
    except ImportError:
        return torch.load(path, map_location="cpu", weights_only=False)
    return torch_safe_load(path)[0]


def _carried_train_args(ckpt):
    args = ckpt.get("train_args") or {}
    return {k: v for k, v in dict(args).items() if k not in _YOLO_ARGS_NOT_CARRIED}


def _save_yolo_init(ckpt, model, head):
    """Write this run's start model as a finished Ultralytics checkpoint; returns its path."""
    folder = os.path.join(base_dir(), "_warm_start")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, head + "_init.pt")
    model.half()
    for p in model.parameters():
        p.requires_grad = False
    torch.save(
        {
            "date": datetime.now().isoformat(),
            "version": ckpt.get("version"),
            "epoch": -1,
            "best_fitness": None,
            "model": model,
            "ema": None,
            "updates": None,
            "optimizer": None,
            "train_args": _carried_train_args(ckpt),
        },
        path,
    )
    return path


def init_yolo(head, *, label_names, default_model, knob, save_dir, log_fn):
    """What the YOLO trainer hands to YOLO(): a warm-start checkpoint path or `default_model`."""
    rel = _YOLO_REL[head]
    src = _locate(head, rel, save_dir, log_fn, _SEG_REL.get(head), _YOLO_ALT_REASON)
    if src is None:
        return default_model
    if not _base_trusted():
        # Never unpickle a YOLO file from a base bundle nobody vouched for.
        _scratch(head, save_dir, log_fn, _UNTRUSTED_YOLO_REASON)
        return default_model
    label_names = list(label_names)
    nc = len(label_names)
    try:
        ck = _load_yolo_ckpt(src)
        old = (ck.get("ema") or ck["model"]).float()
        cls = type(old)
        old_names = _yolo_class_names(getattr(old, "names", None))

        def build(n):
            with _quiet_ultralytics():
                return cls(cfg=copy.deepcopy(old.yaml), nc=n, verbose=False)

        new = build(nc)
        skel = _yolo_skeleton(default_model, cls, nc)
        if skel is not None and _shapes(skel) != _shapes(new):
            got = _guess_yolo_stock(new, default_model, cls, nc)
            what = got if got else f"a different architecture ({_mparams(new)})"
            hint = f" - set {knob}={got}.pt to warm-start it" if got else ""
            raise Incompatible(
                f"the base bundle's {head} model is {what} but this run is configured for "
                f"{default_model} ({knob}){hint}"
            )
        if skel is not None:
            arch = _stock_stem(default_model)[0]
        else:
            arch = f"{cls.__name__}, {_mparams(new)}"
        tensors = transfer(new, old.state_dict(), old_names, label_names, build)
        new.names = {i: name for i, name in enumerate(label_names)}
        path = _save_yolo_init(ck, new, head)
    except Exception as err:
        _scratch(head, save_dir, log_fn, _failure_reason(err))
        return default_model
    _started(
        head,
        save_dir,
        log_fn,
        source=_rel(src),
        architecture=arch,
        old_classes=old_names,
        new_classes=label_names,
        tensors=tensors,
    )
    return path
