"""Where every head lies in a run folder or an unpacked bundle, and how its checkpoint loads.

One home for the seven model paths and the checkpoint loaders: the inference model, the
trainers, warm start, the training pipeline and evaluation all import them from here.
"""

import itertools
import json
import os

import torch

from trevok_infer.models import HRNetSegModel, TagClassifier

# Where each head lies inside a run folder or an unpacked bundle.
_BBOX_REL = os.path.join("trevok_bb", "train", "weights", "best.pt")
_POLYGON_YOLO_REL = os.path.join("trevok_polygon", "train", "weights", "best.pt")
_POLYGON_SEG_REL = os.path.join("trevok_polygon", "best_polygon_seg.pt")
_KEYPOINT_SEG_REL = os.path.join("trevok_keypoint", "best_seg.pt")
_POLYLINE_SEG_REL = os.path.join("trevok_polyline", "best_seg.pt")
_TAG_REL = os.path.join("trevok_tag", "best.pt")
_TAG_NAMES_REL = os.path.join("trevok_tag", "tag_names.json")

# Model key -> relative path, in prediction order.
MODEL_PATHS = {
    "bbox": _BBOX_REL,
    "polygon_seg": _POLYGON_SEG_REL,
    "polygon": _POLYGON_YOLO_REL,
    "keypoint_seg": _KEYPOINT_SEG_REL,
    "polyline_seg": _POLYLINE_SEG_REL,
    "tag": _TAG_REL,
}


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
