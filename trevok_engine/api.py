import os
import sys
from collections.abc import Callable, Collection, Sequence

import numpy as np

from trevok_infer import Results, TrevokModel  # noqa: F401  (Results is re-exported by the package)
from trevok_engine._shortcut_knobs import BATCH_KEYS as _BATCH_KEYS
from trevok_engine._shortcut_knobs import EPOCH_KEYS as _EPOCH_KEYS
from trevok_engine._shortcut_knobs import IMGSZ_KEYS as _IMGSZ_KEYS
from trevok_engine._shortcut_knobs import SEG_BATCH_KEYS as _SEG_BATCH_KEYS
from trevok_infer._heads import HEAD_NAMES, HEADS

_ALL_TASKS = list(HEAD_NAMES)
_TASK_SWITCHES = {h.name: h.switch for h in HEADS}

_NO_MODEL = "No model loaded — pass a model path to Trevok(...) or call .train(...) first."


def _build_overrides(*, epochs, batch, imgsz, amp, device, fmt, tasks, overrides):
    """Merge the shortcut arguments into the configuration overrides.

    A key the caller sets explicitly (any letter case, a value that is not None) always wins
    over a shortcut that reaches it: ``train(imgsz=640, POLYGON_SEG_INPUT_SIZE=1024)`` trains
    the HRNet polygon head at 1024 and every other head at 640, with a NOTE line saying so.
    """
    from trevok_engine import config as cfg

    ov = dict(overrides)
    explicit_vals = {}
    for key, value in overrides.items():
        if value is not None:
            explicit_vals[key.upper()] = value
    explicit = set(explicit_vals)

    def fan(keys, val, label):
        for k in keys:
            if k in explicit:
                sys.stderr.write(
                    f"NOTE: {label}={val} does not override {k} — you set it explicitly to "
                    f"{explicit_vals[k]}; the explicit value wins.\n"
                )
            else:
                ov[k] = val

    if epochs is not None:
        fan(_EPOCH_KEYS, epochs, "epochs")
    if batch is not None:
        fan(_BATCH_KEYS, batch, "batch")
        seg_def = min(getattr(cfg, k) for k in _SEG_BATCH_KEYS)
        if batch > seg_def:
            sys.stderr.write(
                f"NOTE: batch={batch} is applied to the YOLO + tag heads only; the HRNet seg heads "
                f"keep their default (batch {seg_def}) to avoid OOM. Override per-head with "
                "--set POLYGON_SEG_BATCH_SIZE=N.\n"
            )
    if imgsz is not None:
        fan(_IMGSZ_KEYS, imgsz, "imgsz")
    for value, key in ((amp, "YOLO_AMP"), (device, "DEVICE"), (fmt, "DATASET_FORMAT")):
        if value is not None and key not in explicit:
            ov[key] = value
    if tasks is not None:
        tasks = list(tasks)
        want = set(tasks)
        unknown = [name for name in tasks if name not in _ALL_TASKS]
        heads = ", ".join(_ALL_TASKS)
        if len(unknown) == len(tasks):
            raise ValueError(f"tasks {tasks!r} name no head to train: pass one or more of {heads} "
                             "(--tasks bbox,tag)")
        if unknown:
            sys.stderr.write(f"NOTE: tasks {unknown!r} name no head and are ignored (heads: {heads}).\n")
        for t in _ALL_TASKS:
            key = _TASK_SWITCHES[t]
            if key not in explicit:
                ov[key] = t in want
    return ov


class Trevok:
    """`Trevok(model)` loads a trained model (a trevok_model.pt bundle or an unpacked folder)
    for detection; `Trevok()` without a model can train one."""

    def __init__(self, model=None, device=None, **infer_kwargs):
        """`model` is the bundle to detect with; omit it to train one first.

        Extra keywords go to the inference model, for example:
          poly_epsilon   Douglas-Peucker vertex tolerance of segmentation polygons as a
                         fraction of the outline length (default 0.002); lower gives more
                         vertices that follow the outline closer:
                         Trevok(model, poly_epsilon=0.0005) gives finer polygons.
          poly_min_area  drops polygons below that many square pixels (default 100).
          verify_key     public key the bundle must be signed by; with it, or with
                         allow_unsigned=True, the YOLO heads load in full, otherwise in
                         Ultralytics' restricted mode (model classes only, no code)
          require_signature, allow_unsigned   as for TrevokModel
        """
        self.model_source = model
        self.device = device
        self._infer_kwargs = infer_kwargs
        self._m = None

    def train(
        self,
        dataset: str | os.PathLike[str],
        images: str | os.PathLike[str],
        output: str | os.PathLike[str] | None = None,
        epochs: int | None = None,
        batch: int | None = None,
        imgsz: int | None = None,
        amp: bool | None = None,
        device: str | None = None,
        format: str | None = None,
        tasks: Collection[str] | None = None,
        log: Callable[[str], object] | None = None,
        sign_key: bytes | str | os.PathLike[str] | None = None,
        model_name: str | None = None,
        model_id: str | None = None,
        base_bundle: str | os.PathLike[str] | None = None,
        base_verify_key: bytes | str | os.PathLike[str] | None = None,
        base_require_signature: bool = False,
        base_allow_unsigned: bool = False,
        **overrides: object,
    ) -> str | None:
        """Train every head the dataset supports and write one bundle.

        dataset                 annotation file or folder (CVAT XML, COCO, YOLO, VOC, LabelMe)
        images                  image folder
        output                  run folder (default: the configured SAVE_DIR, trevok_output)
        epochs                  epoch budget of every head
        batch                   batch size of the YOLO heads and the tag head
        imgsz                   training image size of all heads (1280 helps small objects)
        amp                     mixed precision of the YOLO heads; False forces fp32
        device                  training device, "cuda" or "cpu"
        format                  forces the dataset format instead of detecting it
        tasks                   the heads to train, names from bbox, polygon, keypoint,
                                polyline, tag
        log                     callable receiving every log line; None prints and writes
                                master_train_log.txt
        sign_key                ed25519 private key (32 raw bytes or a key file) that signs
                                the bundle; None leaves it unsigned
        model_name              bundle file name (default trevok_model.pt)
        model_id                names the bundle trevok_<id>.pt (model_name wins)
        base_bundle             earlier bundle to continue from: each head starts from its
                                best checkpoint, classes matched by name
        base_verify_key         ed25519 public key the base bundle must be signed with
        base_require_signature  require a valid base-bundle signature without a pinned key
        base_allow_unsigned     also load the base bundle's YOLO heads (full pickles) when it
                                was not verified with base_verify_key
        **overrides             configuration knobs by name (any case)

        Returns the path of the single-file bundle this run wrote, or None when the dataset had
        nothing to train. Raises RuntimeError when the bundle could not be written or every
        planned head failed, and when another training is running in the same output folder;
        ValueError when `tasks` names no head and for a bad model name or id;
        FileNotFoundError for a missing dataset, image folder or base bundle; and what
        `load_bundle` raises for a base bundle that cannot be verified.
        """
        from trevok_engine import master_train

        ov = _build_overrides(
            epochs=epochs,
            batch=batch,
            imgsz=imgsz,
            amp=amp,
            device=device,
            fmt=format,
            tasks=tasks,
            overrides=overrides,
        )
        bundle = master_train.run(
            dataset=dataset,
            images=images,
            save_dir=output,
            log_fn=log,
            sign_key=sign_key,
            model_name=model_name,
            model_id=model_id,
            base_bundle=base_bundle,
            base_verify_key=base_verify_key,
            base_require_signature=base_require_signature,
            base_allow_unsigned=base_allow_unsigned,
            **ov,
        )
        self.model_source = bundle
        self._m = None
        return bundle

    def _ensure_model(self):
        if self._m is not None:
            return self._m
        if not self.model_source:
            raise RuntimeError(_NO_MODEL)
        self._m = TrevokModel(self.model_source, device=self.device, **self._infer_kwargs)
        return self._m

    def predict(
        self, source: str | os.PathLike[str] | np.ndarray | Sequence[object], **overrides: float | None
    ) -> Results:
        """Detect with every head of the model.

        source: an image path, a BGR pixel array, a folder, or a list of these.
        Returns Results: save(out_dir), to_cvat(path), to_coco(path), plot(index).
        Per-call settings (poly_epsilon, poly_thresh, yolo_conf, yolo_iou, kp_thresh,
        polyline_thresh, tag_thresh, poly_min_area) apply to this call only and may differ
        between concurrent calls on one shared model.

        The model is opened at the first call. Raises RuntimeError when there is no model
        (none given and none trained), TypeError for an unknown setting, FileNotFoundError
        for a source that does not exist, and what opening the model raises (`TrevokModel`).
        """
        return self._ensure_model().predict(source, **overrides)

    @property
    def tasks(self):
        """Which sub-models the loaded model contains."""
        return self._ensure_model().tasks()

    @classmethod
    def load(cls, model, **kwargs):
        return cls(model, **kwargs)
