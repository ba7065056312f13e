"""The inference model: open a bundle or run folder, detect on images, keep the results.

`TrevokModel` loads every head it finds once; `predict` only reads it, so one model
serves concurrent calls with different per-call settings. `Results` keeps paths, not
pixels, for file inputs and reloads them whenever it draws.
"""

import contextlib
import functools
import json
import os
import shutil
import sys
import tempfile
import threading
import weakref

import cv2
import numpy as np
import torch

from trevok_infer import _native
from trevok_infer import postprocess as pp
from trevok_infer import draw as _draw
from trevok_infer import export as _export
from trevok_infer import _engine
from trevok_infer._files import open_regular, write_bytes_whole
from trevok_infer.bundle import BUNDLE_FORMAT, unpack_bundle  # noqa: F401

from trevok_infer._heads import (  # noqa: F401  (the model paths are part of this module's surface)
    HEADS,
    ROUTE_HRNET,
    ROUTE_YOLO,
    _BBOX_REL,
    _KEYPOINT_SEG_REL,
    _POLYGON_SEG_REL,
    _POLYGON_YOLO_REL,
    _POLYLINE_SEG_REL,
    _TAG_NAMES_REL,
    _TAG_REL,
    class_label as _yolo_label,
    load_seg as _load_seg,
    load_tag as _load_tag,
    load_yolo as _load_yolo,
    resolve_device as _resolve_device,
    vouched_for as _vouched_for,
    yolo_class_names as _ordered_names,
)

_IMAGE_EXTS = set(_native.formats_image_extensions())

_PREDICT_OVERRIDES = (
    "poly_thresh",
    "poly_epsilon",
    "poly_min_area",
    "kp_thresh",
    "polyline_thresh",
    "polyline_gap_bridge",
    "tag_thresh",
    "yolo_conf",
    "yolo_iou",
)

_YOLO_KEYS = tuple(h.model_key for h in HEADS if h.route == ROUTE_YOLO)
_SEG_KEYS = tuple(h.model_key for h in HEADS if h.route == ROUTE_HRNET)


def _seg_network(path, device):
    return _load_seg(path, device)[0]


def _tag_network(path, names, device, input_size):
    return _load_tag(path, names, device, input_size)[0]


def _add_names(out, names):
    for name in names:
        if name not in out:
            out.append(name)


class TrevokModel:
    """Run every sub-model contained in a trained trevok bundle.

    `source` is a bundle file or an unpacked folder. A bundle's YOLO heads are full pickles:
    unless the caller vouches for them, with `verify_key` (the public key of a signer you
    trust) or `allow_unsigned=True`, they load in Ultralytics' restricted mode, which admits
    its own model classes only and refuses a checkpoint that would run code.
    `require_signature` checks the signature against the key the bundle carries: integrity,
    not who signed it, so the YOLO heads still load restricted.
    """

    def __init__(
        self,
        source,
        device=None,
        poly_thresh=0.5,
        kp_thresh=0.5,
        polyline_thresh=0.5,
        tag_thresh=0.5,
        yolo_conf=0.25,
        yolo_iou=0.45,
        tag_input_size=640,
        poly_epsilon=0.002,
        poly_min_area=100,
        polyline_gap_bridge=pp.POLYLINE_GAP_BRIDGE,
        verify_key=None,
        require_signature=False,
        allow_unsigned=False,
    ):
        self.verify_key = verify_key
        self.require_signature = require_signature
        self._yolo_restricted = not _vouched_for(verify_key, allow_unsigned)
        self._source = source
        self.device = _resolve_device(device)
        self.poly_thresh = poly_thresh
        self.kp_thresh = kp_thresh
        self.polyline_thresh = polyline_thresh
        self.tag_thresh = tag_thresh
        self.yolo_conf = yolo_conf
        self.yolo_iou = yolo_iou
        self.tag_input_size = tag_input_size
        self.poly_epsilon = poly_epsilon
        self.poly_min_area = poly_min_area
        self.polyline_gap_bridge = polyline_gap_bridge
        self.root = self._materialize(source)
        self.models = {}
        # The YOLO library keeps per-call settings on a predictor shared by every
        # caller of one YOLO object, so calls into one YOLO head take turns.
        self._yolo_locks = {}
        self._yolo_paths = {}
        self._yolo_engines = {}
        self._engine_demand = _engine.Demand()
        # Setting up a YOLO predictor on the CPU resets PyTorch's thread count to the YOLO
        # library's own choice (which ignores the CPU affinity); every other head would then
        # run oversubscribed. The count the caller had when the model was opened is kept.
        self._num_threads = torch.get_num_threads()
        self._load_all(self.root)
        self.color_map = _draw.color_map_for(self.class_names())

    # ---- opening -------------------------------------------------------------------

    def _materialize(self, source):
        if os.path.isdir(source):
            if self.verify_key is not None or self.require_signature:
                raise RuntimeError(
                    "verify_key/require_signature only apply to a bundle file; "
                    "an already-unpacked directory carries no signature."
                )
            return source
        if os.path.isfile(source):
            tmp = tempfile.mkdtemp(prefix="trevok_model_")
            self._tmp_cleanup = weakref.finalize(self, shutil.rmtree, tmp, ignore_errors=True)
            try:
                return unpack_bundle(
                    source,
                    tmp,
                    verify_key=self.verify_key,
                    require_signature=self.require_signature,
                )
            except Exception:
                self._tmp_cleanup()
                raise
        raise FileNotFoundError(f"model source not found: {source}")

    def _load_all(self, root):
        # Table order: of a head on two routes only the first found (HRNet before YOLO) loads.
        loaded = set()
        for head in HEADS:
            path = os.path.join(root, head.checkpoint)
            if head.name in loaded or not os.path.exists(path):
                continue
            if head.route == ROUTE_YOLO:
                shown = f"{self._source} ({head.checkpoint})" if root != self._source else path
                self.models[head.model_key] = _load_yolo(path, self._yolo_restricted, shown)
                self._yolo_paths[head.model_key] = path
            elif head.route == ROUTE_HRNET:
                self.models[head.model_key] = self._seg_head(head.model_key, path)
            else:
                names = os.path.join(root, head.sidecar_path)
                if not os.path.exists(names):
                    continue
                net, *rest = _load_tag(path, names, self.device, self.tag_input_size)
                load = functools.partial(_tag_network, path, names, self.device, self.tag_input_size)
                self.models[head.model_key] = (_engine.wrap_network(net, head.model_key, path, self.device, load),
                                               *rest)
            loaded.add(head.name)
        if not self.models:
            raise RuntimeError(
                f"No trevok sub-models found under {root}. Expected a bundle produced by "
                "training (trevok_model.pt) or its unpacked folder."
            )
        for key in _YOLO_KEYS:
            if key in self.models:
                self._yolo_locks[key] = threading.Lock()

    def _seg_head(self, key, path):
        net, classes, size = _load_seg(path, self.device)
        load = functools.partial(_seg_network, path, self.device)
        return _engine.wrap_network(net, key, path, self.device, load), classes, size

    # ---- read operations -----------------------------------------------------------

    def class_names(self):
        names = []
        for key in _YOLO_KEYS:
            if key in self.models:
                _add_names(names, _ordered_names(self.models[key].names))
        for key in _SEG_KEYS:
            if key in self.models:
                _add_names(names, self.models[key][1])
        if "tag" in self.models:
            _add_names(names, self.models["tag"][1])
        return names

    def tasks(self):
        return sorted(self.models)

    def _yolo_names(self, key):
        return _ordered_names(self.models[key].names)

    # ---- prediction ----------------------------------------------------------------

    def predict(self, source, **overrides):
        """Detect with every loaded head on `source`; returns `Results`.

        `source` is an image path (text or any path object), a BGR array, a folder
        path, or a (nested) list of those. Files that cannot be read or decoded are left
        out and listed, with the reason, in the result's `skipped`. Keyword overrides
        tune this call only and are safe to vary across concurrent calls on one shared
        model: `poly_thresh`, `poly_epsilon`, `poly_min_area`, `kp_thresh`,
        `polyline_thresh`, `polyline_gap_bridge`, `tag_thresh`, `yolo_conf`, `yolo_iou`. For example `poly_epsilon=0.0005`
        gives denser polygons and `poly_epsilon=0.01` coarser ones from the same
        model; `polyline_gap_bridge=0` leaves polyline fragments unjoined.
        """
        unknown = [k for k in overrides if k not in _PREDICT_OVERRIDES]
        if unknown:
            raise TypeError(
                f"predict() got unexpected keyword argument(s) {sorted(unknown)}. "
                f"Per-call overrides must be one of: {', '.join(_PREDICT_OVERRIDES)}."
            )
        params = _CallParams(self, overrides)
        items = []
        skipped = []
        seen = {}
        # A network not yet converted for the engine is converted only for a job that pays for it:
        # the images this model has been asked for so far, this call's included.
        with _engine.converting(self._engine_demand.add(_count_sources(source))):
            for name, image, path, reason in _iter_sources(source):
                if image is None:
                    skipped.append((path, reason))
                    continue
                unique = _uniquify(_text_name(name), seen)
                detections = self._predict_one(image, params)
                meta = {"width": int(image.shape[1]), "height": int(image.shape[0])}
                items.append((unique, path if path is not None else image, detections, meta))
        return Results(items, self.color_map, self.class_names(), skipped)

    def engine_routes(self):
        """Head key -> "openvino" or "pytorch": where each head's network ran its last input shape."""
        routes = {}
        for key, head in self.models.items():
            net = self._yolo_engines.get(key) if key in _YOLO_KEYS else head[0]
            on_engine = isinstance(net, _engine.EngineNetwork) and net.compiled_shapes()
            routes[key] = "openvino" if on_engine else "pytorch"
        return routes

    def _yolo_predict(self, key, image, p, **extra):
        with self._yolo_locks[key]:
            try:
                if key not in self._yolo_engines:
                    # On the engine from the first call, when the predictor has set up its network.
                    path = self._yolo_paths[key]
                    self._yolo_engines[key] = _engine.wrap_yolo(
                        self.models[key], key, path, self.device,
                        functools.partial(_load_yolo, path, self._yolo_restricted),
                    )
                return self.models[key].predict(
                    source=image,
                    conf=p.yolo_conf,
                    iou=p.yolo_iou,
                    device=str(self.device),
                    **extra,
                    verbose=False,
                )
            finally:
                if torch.get_num_threads() != self._num_threads:
                    torch.set_num_threads(self._num_threads)

    def _predict_one(self, bgr, p):
        h, w = bgr.shape[:2]
        out = []
        heads = self.models
        if "bbox" in heads:
            names = self._yolo_names("bbox")
            for res in self._yolo_predict("bbox", bgr, p):
                boxes = res.boxes
                if boxes is None:
                    continue
                xyxy = boxes.xyxy.cpu().tolist()
                cls = boxes.cls.cpu().tolist()
                conf = boxes.conf.cpu().tolist()
                for i in range(len(boxes)):
                    x1, y1, x2, y2 = (float(v) for v in xyxy[i])
                    out.append(
                        {
                            "type": "bbox",
                            "box": [x1, y1, x2, y2],
                            "score": float(conf[i]),
                            "label": _yolo_label(names, int(cls[i])),
                        }
                    )
        if "polygon_seg" in heads:
            net, classes, size = heads["polygon_seg"]
            probs = pp.seg_probs(net, bgr, size, self.device, h, w)
            out.extend(
                pp.decode_polygons(
                    probs,
                    classes,
                    h,
                    w,
                    thresh=p.poly_thresh,
                    min_area=p.poly_min_area,
                    eps_ratio=p.poly_epsilon,
                )
            )
        elif "polygon" in heads:
            out.extend(self._yolo_polygons(bgr, p, h, w))
        if "keypoint_seg" in heads:
            net, classes, size = heads["keypoint_seg"]
            probs = pp.seg_probs(net, bgr, size, self.device, h, w)
            out.extend(pp.decode_keypoints(probs, classes, h, w, size, thresh=p.kp_thresh))
        if "polyline_seg" in heads:
            net, classes, size = heads["polyline_seg"]
            probs = pp.seg_probs(net, bgr, size, self.device, h, w)
            out.extend(
                pp.decode_polylines(
                    probs, classes, h, w, thresh=p.polyline_thresh, gap_bridge=p.polyline_gap_bridge
                )
            )
        if "tag" in heads:
            net, tag_names, size, thresholds = heads["tag"]
            tensor = pp.preprocess(bgr, size, self.device)
            with torch.no_grad():
                logits = net(tensor)
                thresh = thresholds if thresholds is not None else p.tag_thresh
                out.extend(pp.decode_tags(logits, tag_names, thresh=thresh))
        return out

    def _yolo_polygons(self, bgr, p, h, w):
        names = self._yolo_names("polygon")
        out = []
        for res in self._yolo_predict("polygon", bgr, p, retina_masks=True):
            masks = res.masks
            if masks is None:
                continue
            sx = w / res.orig_shape[1]
            sy = h / res.orig_shape[0]
            boxes = res.boxes
            has_boxes = boxes is not None and len(boxes) > 0
            if has_boxes:
                cls = boxes.cls.cpu().tolist()
                conf = boxes.conf.cpu().tolist()
            outlines = masks.xy
            for i in range(len(masks)):
                xy = outlines[i]
                if len(xy) < 3:
                    continue
                points = [(float(x * sx), float(y * sy)) for x, y in xy]
                if has_boxes:
                    c, score = int(cls[i]), float(conf[i])
                else:
                    c, score = 0, 1.0
                out.append(
                    {"type": "polygon", "points": points, "score": score, "label": _yolo_label(names, c)}
                )
        return out


class _CallParams:
    """The settings of one predict call: given values, else the model's."""

    __slots__ = _PREDICT_OVERRIDES

    def __init__(self, model, overrides):
        for name in _PREDICT_OVERRIDES:
            value = overrides.get(name)
            setattr(self, name, value if value is not None else getattr(model, name))


# ---- input walk ------------------------------------------------------------------------


def _iter_sources(source):
    """Yield (name, image or None, path or None, reason or None) per input, lazily, depth first.

    A file that cannot be read comes with image None and the reason why. A folder's files
    show a progress bar on standard error when it is a terminal.
    """
    if isinstance(source, np.ndarray):
        yield "image", source, None, None
        return
    if isinstance(source, (list, tuple)):
        for element in source:
            yield from _iter_sources(element)
        return
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if isinstance(source, str) and os.path.isdir(source):
        for name, path in _progress(_folder_images(source), source):
            yield (name, *_read_with_reason(path))
        return
    if isinstance(source, str) and os.path.exists(source):
        # Not a folder: a file, or a FIFO or device that the reader refuses with its reason.
        yield (os.path.basename(source), *_read_with_reason(source))
        return
    raise FileNotFoundError(f"predict source not found: {source!r}")


def _folder_images(folder):
    """(name, path) of a folder's image files, in name order."""
    files = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.path.splitext(name)[1].lower() in _IMAGE_EXTS:
            files.append((name, path))
    return files


def _count_sources(source):
    """How many images `source` names, without reading them (0 for what cannot be walked)."""
    if isinstance(source, np.ndarray):
        return 1
    if isinstance(source, (list, tuple)):
        return sum(_count_sources(element) for element in source)
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if isinstance(source, str) and os.path.isdir(source):
        with contextlib.suppress(OSError):
            return len(_folder_images(source))
    return 1 if isinstance(source, str) else 0


def _progress(files, folder):
    from tqdm import tqdm

    # disable=None: a bar only when standard error is a terminal.
    return tqdm(files, desc=os.path.basename(os.path.normpath(folder)) or folder, unit="image",
                file=sys.stderr, disable=None, leave=False)


def _read_with_reason(path):
    image, reason = _read_image(path)
    return image, path, reason


def _read_image(path):
    """(8-bit BGR pixels, None) of an image file, or (None, why it cannot be used).

    The file is read as bytes and decoded from memory: OpenCV is never handed a path,
    so any file name the system can open works, whatever its encoding.
    """
    try:
        with open_regular(path) as f:
            data = f.read()
    except OSError as exc:
        return None, f"cannot be read ({exc.strerror or exc})"
    except ValueError as exc:  # a name the file system cannot take (an unpaired surrogate, a NUL)
        return None, f"cannot be read ({exc})"
    if not data:
        return None, "empty file"
    image = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)
    if image is None:
        return None, "not a decodable image"
    return image, None


def _imread(path):
    """An image file as 8-bit BGR pixels, or None when it cannot be read or decoded."""
    return _read_image(path)[0]


def _text_name(name):
    """A file name as text every export can hold: bytes no encoding can show become U+FFFD."""
    try:
        return name.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    except UnicodeEncodeError:  # a surrogate that no file-name decoding makes
        return name.encode("utf-8", "replace").decode("utf-8")


def _uniquify(name, seen):
    """A name not issued before in this call; `seen` maps every issued name to its next counter.

    A repeat takes "_1", "_2", ... before its extension, stepping past any name already
    issued (generated ones included), so no two inputs of a call share a name.
    """
    n = seen.get(name, 0)
    if n == 0:
        seen[name] = 1
        return name
    stem, ext = os.path.splitext(name)
    while f"{stem}_{n}{ext}" in seen:
        n += 1
    seen[name] = n + 1
    unique = f"{stem}_{n}{ext}"
    seen[unique] = 1
    return unique


# ---- results ---------------------------------------------------------------------------


class Results:
    """Detections for one predict() call, with save/export helpers.

    `skipped` lists (path, reason) for every input file that could not be read or decoded.
    """

    def __init__(self, items, color_map, class_names, skipped=()):
        self._items = items
        self._color_map = color_map
        self._class_names = class_names
        self.skipped = list(skipped)

    def __len__(self):
        return len(self._items)

    def __iter__(self):
        for item in self._items:
            yield item[2]

    def __getitem__(self, index):
        """The detections of one image; a slice gives the list of them for each image in it."""
        if isinstance(index, slice):
            return [item[2] for item in self._items[index]]
        return self._items[index][2]

    @property
    def detections(self):
        """Flat list if a single image was predicted, else list-of-lists."""
        if len(self._items) == 1:
            return self._items[0][2]
        return [item[2] for item in self._items]

    @staticmethod
    def _pixels(stored, name):
        if isinstance(stored, str):
            image = _imread(stored)
            if image is None:
                raise FileNotFoundError(
                    f"source image for {name!r} is no longer readable at {stored!r} "
                    "(moved/deleted since predict?)"
                )
            return image
        return stored

    def _render(self, item):
        name, stored, detections, _meta = item
        return _draw.annotate(self._pixels(stored, name), detections, color_map=self._color_map)

    def plot(self, index=0):
        """Return the annotated BGR image for one input."""
        return self._render(self._items[index])

    def annotated(self):
        return [self._render(item) for item in self._items]

    def _preds_map(self):
        return {item[0]: item[2] for item in self._items}

    def _meta_map(self):
        return {item[0]: item[3] for item in self._items}

    def to_cvat(self, path=None):
        xml = _export.to_cvat(self._preds_map(), self._meta_map())
        if path:
            _write_named(path, xml.encode("utf-8"))
        return xml

    def to_coco(self, path=None):
        coco = _export.to_coco(self._preds_map(), self._meta_map(), self._class_names)
        if path:
            text = json.dumps(coco, indent=2, ensure_ascii=False)
            _write_named(path, text.encode("utf-8"))
        return coco

    def save(self, out_dir):
        """Write annotated images + predictions_cvat.xml + predictions_coco.json.

        Every file is written under a temporary name of its own and then moved into place, so a
        failed save leaves no half-written file under a final name.
        """
        annotated_dir = os.path.join(out_dir, "annotated")
        os.makedirs(annotated_dir, exist_ok=True)
        for item, file_name in zip(self._items, _annotated_names(item[0] for item in self._items)):
            _write_jpeg(os.path.join(annotated_dir, file_name), self._render(item))
        self.to_cvat(os.path.join(out_dir, "predictions_cvat.xml"))
        self.to_coco(os.path.join(out_dir, "predictions_coco.json"))
        return out_dir


def _write_jpeg(path, image):
    try:
        ok, encoded = cv2.imencode(".jpg", image)
    except cv2.error as exc:
        raise OSError(f"could not write annotated image {path!r}: {exc}") from exc
    if not ok:
        raise OSError(f"could not write annotated image {path!r}")
    _write_named(path, encoded.tobytes())


def _write_named(path, data):
    """A whole-file write whose error names `path`, not the temporary file written beside it."""
    try:
        write_bytes_whole(path, data)
    except OSError as exc:
        if exc.errno is None:
            raise
        raise OSError(exc.errno, exc.strerror, os.fspath(path)) from exc


def _annotated_names(names):
    """One ".jpg" file name per unique name, stems kept distinct within one save.

    a.jpg and a.png would both become a.jpg; the later one steps to a_1.jpg (past any
    name already taken). Stems compare without letter case, so the files stay apart on
    file systems that ignore it.
    """
    taken = set()
    for name in names:
        stem = os.path.splitext(os.path.basename(name))[0]
        candidate, n = stem, 0
        while candidate.lower() in taken:
            n += 1
            candidate = f"{stem}_{n}"
        taken.add(candidate.lower())
        yield candidate + ".jpg"
