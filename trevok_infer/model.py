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
from collections.abc import Iterator, Mapping, Sequence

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
    PREDICT_DEFAULTS as _DEFAULTS,
    ROUTE_HRNET,
    ROUTE_TAG,
    ROUTE_YOLO,
    _BBOX_REL,
    _KEYPOINT_SEG_REL,
    _POLYGON_SEG_REL,
    _POLYGON_YOLO_REL,
    _POLYLINE_SEG_REL,
    _TAG_NAMES_REL,
    _TAG_REL,
    distinct_names as _distinct_names,
    load_checkpoint as _load_checkpoint,
    load_seg as _load_seg,
    load_tag as _load_tag,
    load_yolo as _load_yolo,
    resolve_device as _resolve_device,
    seg_settings as _seg_settings,
    vouched_for as _vouched_for,
    yolo_class_names as _ordered_names,
)

_IMAGE_EXTS = set(_native.formats_image_extensions())

# The per-call settings: every head row's, in the table's order (its YOLO heads' shared ones last).
_PREDICT_OVERRIDES = tuple(_DEFAULTS)

_YOLO_KEYS = tuple(h.model_key for h in HEADS if h.route == ROUTE_YOLO)


def _seg_network(path, device, shown=None):
    return _load_seg(path, device, shown)[0]


def _tag_network(path, names, device, input_size, shown=None):
    return _load_tag(path, names, device, input_size, shown)[0]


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
        source: str | os.PathLike[str],
        device: str | torch.device | None = None,
        poly_thresh: float = _DEFAULTS["poly_thresh"],
        kp_thresh: float = _DEFAULTS["kp_thresh"],
        polyline_thresh: float = _DEFAULTS["polyline_thresh"],
        tag_thresh: float = _DEFAULTS["tag_thresh"],
        yolo_conf: float = _DEFAULTS["yolo_conf"],
        yolo_iou: float = _DEFAULTS["yolo_iou"],
        tag_input_size: int = 640,
        poly_epsilon: float = _DEFAULTS["poly_epsilon"],
        poly_min_area: float = _DEFAULTS["poly_min_area"],
        polyline_gap_bridge: float = _DEFAULTS["polyline_gap_bridge"],
        verify_key: bytes | str | os.PathLike[str] | None = None,
        require_signature: bool = False,
        allow_unsigned: bool = False,
        **head_settings: float,
    ) -> None:
        """Open `source` and load every head it holds, once.

        `device` is a torch device or its name ("cpu", "cuda"); None picks CUDA when it is
        available. The nine per-call settings are the defaults of every `predict` call: the
        `*_thresh` values and `yolo_conf` are probabilities from 0 to 1 (`tag_thresh` only
        for a tag head without thresholds of its own), `yolo_iou` the YOLO overlap limit,
        `poly_epsilon` a fraction of each outline's length, `poly_min_area` square pixels
        and `polyline_gap_bridge` pixels (0 joins nothing). `tag_input_size` is the tag
        head's input side when its checkpoint gives none. A bundle file is unpacked into a
        temporary folder that is removed with the model.
        `head_settings` are the per-call settings of further head rows (by their call names);
        an unknown name raises TypeError.

        Raises FileNotFoundError when `source` does not exist; RuntimeError when it holds no
        head, when `verify_key` or `require_signature` is given for a folder, and for every
        refusal of the bundle (see `load_bundle`).
        """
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
        # A head row's setting that has no parameter above is taken by keyword, with the row's default.
        for name in head_settings:
            if name not in _PREDICT_OVERRIDES or name in vars(self):
                raise TypeError(f"TrevokModel() got an unexpected keyword argument {name!r}")
        for name in _PREDICT_OVERRIDES:
            if name not in vars(self):
                setattr(self, name, head_settings.get(name, _DEFAULTS[name]))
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
            shown = f"{self._source} ({head.checkpoint})" if root != self._source else path
            if head.route == ROUTE_YOLO:
                self.models[head.model_key] = _load_yolo(path, self._yolo_restricted, shown)
                self._yolo_paths[head.model_key] = path
            elif head.route == ROUTE_HRNET:
                self.models[head.model_key] = self._seg_head(head.model_key, path, shown)
            else:
                names = os.path.join(root, head.sidecar_path)
                if not os.path.exists(names):
                    continue
                net, *rest = _load_tag(path, names, self.device, self.tag_input_size, shown)
                load = functools.partial(_tag_network, path, names, self.device, self.tag_input_size, shown)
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

    def _seg_head(self, key, path, shown=None):
        load = functools.partial(_seg_network, path, self.device, shown)
        # With its compiled form in the cache the network is built only if a call needs PyTorch:
        # no PyTorch copy beside the compiled one, and the checkpoint's settings alone are read.
        network = _engine.cached_network(key, path, self.device, load)
        if network is not None:
            classes, size, _, _ = _seg_settings(_load_checkpoint(path, self.device, shown, mmap=True), shown or path)
            return network, classes, size
        net, classes, size = _load_seg(path, self.device, shown)
        return _engine.wrap_network(net, key, path, self.device, load), classes, size

    # ---- read operations -----------------------------------------------------------

    def class_names(self) -> list[str]:
        """A new list of the class names of every loaded head, each once, in head order."""
        return _distinct_names(self._names_of(head) for head in self._loaded_rows())

    def _loaded_rows(self):
        """The rows of the loaded heads, in prediction order."""
        return [head for head in HEADS if head.model_key in self.models]

    def _names_of(self, head):
        """A loaded head's class names in class-id (channel, tag) order."""
        if head.route == ROUTE_YOLO:
            return self._yolo_names(head.model_key)
        return self.models[head.model_key][1]

    def tasks(self) -> list[str]:
        """A new list of the loaded head keys ("bbox", "polygon_seg", "tag", ...), sorted."""
        return sorted(self.models)

    def _yolo_names(self, key):
        return _ordered_names(self.models[key].names)

    # ---- prediction ----------------------------------------------------------------

    def predict(
        self, source: str | os.PathLike[str] | np.ndarray | Sequence[object], **overrides: float | None
    ) -> "Results":
        """Detect with every loaded head on `source`; returns `Results`.

        `source` is an image path (text or any path object), a BGR array, a folder
        path, or a (nested) list of those. Files that cannot be read or decoded are left
        out and listed, with the reason, in the result's `skipped`. Keyword overrides
        tune this call only and are safe to vary across concurrent calls on one shared
        model: `poly_thresh`, `poly_epsilon`, `poly_min_area`, `kp_thresh`,
        `polyline_thresh`, `polyline_gap_bridge`, `tag_thresh`, `yolo_conf`, `yolo_iou`. For example `poly_epsilon=0.0005`
        gives denser polygons and `poly_epsilon=0.01` coarser ones from the same
        model; `polyline_gap_bridge=0` leaves polyline fragments unjoined. An override
        of None keeps the model's value.

        Detections are in the pixel coordinates of each input image. Raises TypeError
        for an unknown override and FileNotFoundError for a source path that does not exist.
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
            try:
                for chunk in _chunks(_iter_sources(source), skipped):
                    for (name, image, path), detections in zip(chunk, self._predict_chunk(chunk, params)):
                        unique = _uniquify(_text_name(name), seen)
                        meta = {"width": int(image.shape[1]), "height": int(image.shape[0])}
                        items.append((unique, path if path is not None else image, detections, meta))
            finally:
                # The last head's working memory is not kept between calls.
                _engine.release_idle()
        return Results(items, self.color_map, self.class_names(), skipped)

    def engine_routes(self) -> dict[str, str]:
        """Head key -> "openvino" or "pytorch": where each head's network ran its last input shape."""
        routes = {}
        for key, head in self.models.items():
            net = self._yolo_engines.get(key) if key in _YOLO_KEYS else head[0]
            on_engine = isinstance(net, _engine.EngineNetwork) and net.compiled_shapes()
            routes[key] = "openvino" if on_engine else "pytorch"
        return routes

    def _yolo_predict(self, key, image, settings, **extra):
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
                    **settings,
                    device=str(self.device),
                    **extra,
                    verbose=False,
                )
            finally:
                if torch.get_num_threads() != self._num_threads:
                    torch.set_num_threads(self._num_threads)

    def _predict_chunk(self, chunk, p):
        """Every loaded head's Detections of each (name, image, path) of `chunk`, head after head in
        table order: each row's network runs on its route over every image of the chunk, and the
        row's decoder reads each output with the call's settings."""
        out = [[] for _ in chunk]
        for head in self._loaded_rows():
            settings = {keyword: getattr(p, name) for keyword, name, _ in head.settings}
            run = _ROUTE_PREDICT[head.route]
            for detections, (_, bgr, _) in zip(out, chunk):
                h, w = bgr.shape[:2]
                detections.extend(run(self, head, bgr, h, w, p, settings))
        return out

    def _predict_yolo(self, head, bgr, h, w, p, settings):
        extra = {"retina_masks": True} if head.retina_masks else {}
        results = self._yolo_predict(head.model_key, bgr, settings, **extra)
        return head.decoder(results, self._yolo_names(head.model_key), h, w)

    def _predict_seg(self, head, bgr, h, w, p, settings):
        net, classes, size = self.models[head.model_key]
        probs = pp.seg_probs(net, bgr, size, self.device, h, w)
        grid = (size,) if head.on_input_grid else ()
        return head.decoder(probs, classes, h, w, *grid, **settings)

    def _predict_tag(self, head, bgr, h, w, p, settings):
        net, tag_names, size, thresholds = self.models[head.model_key]
        tensor = pp.preprocess(bgr, size, self.device)
        if thresholds is not None:  # the checkpoint's own per-tag thresholds replace the setting
            settings = {**settings, head.settings[0][0]: thresholds}
        with torch.no_grad():
            return head.decoder(net(tensor), tag_names, **settings)


# How a head's network runs on each route before its decoder reads the output.
_ROUTE_PREDICT = {
    ROUTE_YOLO: TrevokModel._predict_yolo,
    ROUTE_HRNET: TrevokModel._predict_seg,
    ROUTE_TAG: TrevokModel._predict_tag,
}


class _CallParams:
    """The settings of one predict call: given values, else the model's."""

    __slots__ = _PREDICT_OVERRIDES

    def __init__(self, model, overrides):
        for name in _PREDICT_OVERRIDES:
            value = overrides.get(name)
            setattr(self, name, value if value is not None else getattr(model, name))


# ---- input walk ------------------------------------------------------------------------


# A head runs over up to this many images, of at most this many bytes together, before the next
# head runs: a network called again at once finds its weights in the processor's caches and, on
# the engine, its working memory still in place.
_CHUNK_IMAGES = 8
_CHUNK_BYTES = 64 << 20


def _chunks(sources, skipped):
    """Lists of (name, image, path) from `_iter_sources`, in order; what could not be read is
    added to `skipped` as (path, reason). An image larger than the byte limit is a chunk alone."""
    chunk, size = [], 0
    for name, image, path, reason in sources:
        if image is None:
            skipped.append((path, reason))
            continue
        if chunk and (len(chunk) == _CHUNK_IMAGES or size + image.nbytes > _CHUNK_BYTES):
            yield chunk
            chunk, size = [], 0
        chunk.append((name, image, path))
        size += image.nbytes
    if chunk:
        yield chunk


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
    # A header claiming more pixels than the limit is refused before anything is allocated.
    over = _native.image_over_pixel_limit(data)
    if over is not None:
        return None, f"declares {over[0]}x{over[1]} pixels, over the limit of {_native.IMAGE_MAX_PIXELS}"
    try:
        image = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)
    except cv2.error as exc:  # the decoder's own limits, for a format whose size is not read ahead
        return None, f"not a decodable image (OpenCV: {exc.err})"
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
    Length, iteration and indexing go over the decoded images, each a list of Detection
    records. File inputs are kept as paths and read again whenever they are drawn.
    """

    def __init__(
        self,
        items: list[tuple[str, str | np.ndarray, list[dict], dict[str, int]]],
        color_map: Mapping[str, tuple[int, int, int]],
        class_names: list[str],
        skipped: Sequence[tuple[str, str]] = (),
    ) -> None:
        """`items` holds (unique name, path or pixels, detections, {"width", "height"}) per image."""
        self._items = items
        self._color_map = color_map
        self._class_names = class_names
        self.skipped = list(skipped)

    def __len__(self) -> int:
        return len(self._items)

    def __iter__(self) -> Iterator[list[dict]]:
        for item in self._items:
            yield item[2]

    def __getitem__(self, index: int | slice) -> list[dict] | list[list[dict]]:
        """The detections of one image; a slice gives the list of them for each image in it."""
        if isinstance(index, slice):
            return [item[2] for item in self._items[index]]
        return self._items[index][2]

    @property
    def detections(self) -> list[dict] | list[list[dict]]:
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

    def plot(self, index: int = 0) -> np.ndarray:
        """Return the annotated BGR image for one input.

        Raises IndexError for a position out of range and FileNotFoundError when a file
        input is no longer readable.
        """
        return self._render(self._items[index])

    def annotated(self) -> list[np.ndarray]:
        """A new list with the annotated BGR image of every input, in input order."""
        return [self._render(item) for item in self._items]

    def _preds_map(self):
        return {item[0]: item[2] for item in self._items}

    def _meta_map(self):
        return {item[0]: item[3] for item in self._items}

    def to_cvat(self, path: str | os.PathLike[str] | None = None) -> str:
        """The CVAT for Images 1.1 XML of every image; also written to `path` (UTF-8) when given.

        The file appears whole or not at all; OSError names `path`.
        """
        xml = _export.to_cvat(self._preds_map(), self._meta_map())
        if path:
            _write_named(path, xml.encode("utf-8"))
        return xml

    def to_coco(self, path: str | os.PathLike[str] | None = None) -> dict:
        """The COCO record of every image; also written to `path` as JSON (UTF-8) when given.

        The file appears whole or not at all; OSError names `path`.
        """
        coco = _export.to_coco(self._preds_map(), self._meta_map(), self._class_names)
        if path:
            text = json.dumps(coco, indent=2, ensure_ascii=False)
            _write_named(path, text.encode("utf-8"))
        return coco

    def save(self, out_dir: str | os.PathLike[str]) -> str | os.PathLike[str]:
        """Write annotated images + predictions_cvat.xml + predictions_coco.json.

        The images go to `out_dir`/annotated as JPEG, one per input under its own stem
        (a clash takes "_1", "_2", ...); returns `out_dir` as given. Every file is written
        under a temporary name of its own and then moved into place, so a failed save
        leaves no half-written file under a final name. OSError names the file that failed;
        FileNotFoundError when a file input is no longer readable.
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
