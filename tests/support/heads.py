"""Real, untrained heads written into a run folder exactly as training leaves them.

Nothing is downloaded: HRNet and tag networks are built with pretrained=False and
the YOLO heads from Ultralytics' own model descriptions. Ultralytics keeps its
settings and working files in temporary folders (see `yolo_sandbox`).
"""

import atexit
import contextlib
import json
import os
import shutil
import tempfile
from copy import deepcopy
from datetime import datetime

import cv2
import numpy as np
import torch

BOX_CLASSES = {0: "car", 1: "person"}
POLYGON_CLASSES = ["field", "car"]  # "car" is shared with the box head
KEYPOINT_CLASSES = ["stem", "tip"]
POLYLINE_CLASSES = ["row"]
TAG_NAMES = ["sunny", "cloudy", "night"]


def yolo_sandbox():
    """Point Ultralytics' settings at a private temporary folder (before it is imported)."""
    if "YOLO_CONFIG_DIR" not in os.environ:
        folder = tempfile.mkdtemp(prefix="trevok_yolo_cfg_")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        os.environ["YOLO_CONFIG_DIR"] = folder
    os.environ.setdefault("YOLO_OFFLINE", "1")
    os.environ.setdefault("YOLO_VERBOSE", "False")


@contextlib.contextmanager
def _working_folder(path):
    old = os.getcwd()
    os.makedirs(path, exist_ok=True)
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(old)


class Marker:
    """Unpickling this creates a folder: proof that a file's code ran (an existing one is kept)."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.makedirs, (self.path, 0o777, True))


def _set_class_priors(model, cls_bias):
    """Untrained detectors pass (almost) nothing to their class logits, so a logit is
    its channel's bias. Only the coarsest level gets a confident prior: `cls_bias` for
    the first class and 0.4 lower for the others, which gives a few large boxes that the
    usual confidence thresholds keep or drop."""
    convs = [branch[-1] for branch in model.model[-1].cv3]
    with torch.no_grad():
        for conv in convs[:-1]:
            conv.bias.fill_(-12.0)
        convs[-1].bias.fill_(cls_bias - 0.4)
        convs[-1].bias[0] = cls_bias


def save_yolo_best(path, description, names, imgsz, task, cls_bias=-0.85):
    """Build a YOLO model from its description and save it as Ultralytics saves best.pt."""
    yolo_sandbox()
    import ultralytics
    from ultralytics.nn.tasks import DetectionModel, SegmentationModel

    cls = SegmentationModel if task == "segment" else DetectionModel
    with tempfile.TemporaryDirectory(prefix="trevok_yolo_work_") as work, _working_folder(work):
        model = cls(description, nc=len(names), verbose=False)
    model.names = dict(names)
    _set_class_priors(model, cls_bias)
    ckpt = {
        "epoch": -1,
        "best_fitness": None,
        "model": None,
        "ema": deepcopy(model).half(),
        "updates": 0,
        "optimizer": None,
        "train_args": {"task": task, "imgsz": imgsz, "model": description},
        "train_metrics": {},
        "date": datetime.now().astimezone().isoformat(),
        "version": ultralytics.__version__,
        "license": "AGPL-3.0 (https://ultralytics.com/license)",
        "docs": "https://docs.ultralytics.com",
    }
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save(ckpt, path)
    return path


def _sample_photo(size, seed):
    return _photo(np.random.default_rng(seed), size, size)


def _calibrate(net, input_size, mean_logit, seed):
    """Rescale an untrained network's classifier so its logits on a sample image have
    spread 2 around `mean_logit` per class: maps with structure, as a trained head's,
    instead of logits in the millions (fresh batch-norm statistics)."""
    net.eval()
    with torch.no_grad():
        from trevok_infer.postprocess import preprocess

        logits = net(preprocess(_sample_photo(input_size, seed), input_size, "cpu"))[0]
        mean = logits.mean(dim=(1, 2))
        std = logits.std(dim=(1, 2)).clamp_min(1e-12)
        scale = 2.0 / std
        net.classifier.weight.mul_(scale.view(-1, 1, 1, 1))
        net.classifier.bias.copy_((net.classifier.bias - mean) * scale + mean_logit)


def save_seg_checkpoint(path, classes, backbone, input_size, seed, mean_logit=0.0, **extras):
    from trevok_infer.models import HRNetSegModel

    torch.manual_seed(seed)
    net = HRNetSegModel(backbone=backbone, num_classes=len(classes), pretrained=False)
    _calibrate(net, input_size, mean_logit, seed)
    config = {
        "backbone": backbone,
        "num_classes": len(classes),
        "classes": list(classes),
        "input_size": input_size,
        **extras,
    }
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save({"state_dict": net.state_dict(), "config": config, "best_miou": 0.0, "epoch": 0}, path)
    return path


def save_tag_checkpoint(folder, tag_names, input_size, seed, thresholds=None, bare=False):
    from trevok_infer import _heads as H
    from trevok_infer.models import TagClassifier

    torch.manual_seed(seed)
    net = TagClassifier(num_tags=len(tag_names), pretrained=False)
    os.makedirs(folder, exist_ok=True)
    if bare:
        ckpt = net.state_dict()
    else:
        ckpt = {
            "epoch": 0,
            "model_state_dict": net.state_dict(),
            "tag_names": list(tag_names),
            "input_size": input_size,
            "val_loss": 0.0,
            "val_f1": 0.0,
        }
        if thresholds is not None:
            ckpt["thresholds"] = list(thresholds)
    path = os.path.join(folder, os.path.basename(H._TAG_REL))
    torch.save(ckpt, path)
    with open(os.path.join(folder, os.path.basename(H._TAG_NAMES_REL)), "w", encoding="utf-8") as f:
        json.dump(list(tag_names), f, indent=2)
    return path


# What each head is built with, by head name: test data of its own. A row of the head table that
# is missing here fails the build with its name rather than leaving its head out.
_SEG_CLASSES = {"polygon": POLYGON_CLASSES, "keypoint": KEYPOINT_CLASSES, "polyline": POLYLINE_CLASSES}
_YOLO_BUILDS = {"bbox": ("yolov8n.yaml", BOX_CLASSES, "detect"),
                "polygon": ("yolov8n-seg.yaml", dict(enumerate(POLYGON_CLASSES)), "segment")}


def build_run_folder(
    root,
    backbone="hrnet_w18_small",
    seg_input_size=64,
    tag_input_size=64,
    yolo_imgsz=64,
    yolo_polygon=True,
    mean_logit=0.0,
    yolo_cls_bias=-0.85,
):
    """Every row of the head table at the given sizes; returns {head type: checkpoint path}.

    A head on two routes gets its first row's checkpoint (the one that wins on load); with
    `yolo_polygon` its YOLO row is written too.
    """
    from trevok_infer import _heads as H

    results = {}
    for h in H.HEADS:
        path = os.path.join(root, h.checkpoint)
        seed = H.HEAD_NAMES.index(h.name)
        if h.name in results and not (h.route == H.ROUTE_YOLO and yolo_polygon):
            continue
        if h.route == H.ROUTE_YOLO:
            description, names, task = _YOLO_BUILDS[h.name]
            written = save_yolo_best(path, description, names, yolo_imgsz, task, yolo_cls_bias)
            results.setdefault(h.name, written)
        elif h.route == H.ROUTE_HRNET:
            results[h.name] = save_seg_checkpoint(path, _SEG_CLASSES[h.name], backbone, seg_input_size, seed=seed,
                                                  mean_logit=mean_logit)
        else:
            results[h.name] = save_tag_checkpoint(os.path.dirname(path), TAG_NAMES, tag_input_size, seed=seed)
    return results


def _photo(rng, width, height):
    img = np.full((height, width, 3), 40, np.uint8)
    img[:] = rng.integers(0, 255, 3, dtype=np.uint8)
    for _ in range(3):
        c = tuple(int(v) for v in rng.integers(0, 255, 3))
        x, y = int(rng.integers(0, width)), int(rng.integers(0, height))
        cv2.circle(img, (x, y), max(3, width // 8), c, -1)
        cv2.line(img, (0, y), (width - 1, int(rng.integers(0, height))), c, 2)
    return cv2.add(img, rng.integers(0, 30, img.shape, dtype=np.uint8))


def write_images(folder, count, width, height, ext=".jpg", seed=0):
    """Small synthetic photos with a few filled shapes and lines; returns their paths."""
    rng = np.random.default_rng(seed)
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"img_{i:03d}{ext}")
        cv2.imwrite(path, _photo(rng, width, height))
        paths.append(path)
    return paths


# ---- network outputs forced to hold detections -------------------------------------------
# Stand-ins for a loaded head of each route whose output every decoder of that route must read
# as detections: a table-driven test runs each head row on them.


class ForcedSegMap(torch.nn.Module):
    """An HRNet stand-in: every class channel holds a confident square with a peak (a polygon, a
    keypoint) and a long thin band (a polyline), on a confident background of "no"."""

    def __init__(self, num_classes):
        super().__init__()
        self.num_classes = num_classes

    def forward(self, x):
        s = x.shape[-1]
        logits = torch.full((1, self.num_classes, s, s), -12.0)
        q = s // 4
        logits[..., q:2 * q, q:2 * q] = 8.0
        logits[..., q + q // 2, q + q // 2] = 12.0
        logits[..., 3 * q:3 * q + 2, 2:s - 2] = 12.0
        return logits


class ForcedTagLogits(torch.nn.Module):
    """A tag classifier stand-in that is sure of every tag."""

    def __init__(self, num_tags):
        super().__init__()
        self.num_tags = num_tags

    def forward(self, x):
        return torch.full((1, self.num_tags), 12.0)


class YoloBoxes:
    """The YOLO library's box set of (x1, y1, x2, y2, confidence, class id) rows."""

    def __init__(self, rows):
        t = torch.tensor(rows, dtype=torch.float32).reshape(-1, 6)
        self.xyxy, self.conf, self.cls = t[:, :4], t[:, 4], t[:, 5]

    def __len__(self):
        return len(self.conf)


class YoloMasks:
    """The YOLO library's mask set: one (x, y) outline per mask."""

    def __init__(self, outlines):
        self.xy = [np.array(o, np.float32).reshape(-1, 2) for o in outlines]

    def __len__(self):
        return len(self.xy)


class YoloResult:
    """One result of the YOLO library's predict."""

    def __init__(self, boxes=None, masks=None, orig_shape=(64, 96)):
        self.boxes, self.masks, self.orig_shape = boxes, masks, orig_shape


class ForcedYolo:
    """A YOLO model stand-in whose every prediction holds one confident box and its mask outline, so a box
    decoder and a polygon decoder both find one."""

    predictor = None

    def __init__(self, names=("car",)):
        self.names = dict(enumerate(names))
        self.calls = []

    def predict(self, **kwargs):
        self.calls.append(kwargs)
        outline = [(8, 8), (40, 8), (40, 40), (8, 40)]
        return [YoloResult(YoloBoxes([[8, 8, 40, 40, 0.9, 0]]), YoloMasks([outline]), (64, 64))]
