"""The engine's run configuration: every tunable setting ("knob") as an upper-case attribute.

Import it as ``cfg`` and read ``cfg.KNOB`` at the moment the value is needed, never earlier:
per-run values are written in place by ``apply_overrides``. The environment is read once,
when this module is first imported, and never again.
"""

import os
import sys


def _head_folders():
    """The inference library's table of head folders, without starting that library.

    Importing it through its package would load the package body, and the tensor library with
    it; the table is plain data, so its module is loaded on its own.
    """
    loaded = sys.modules.get("trevok_infer._head_folders")
    if loaded is None:
        import importlib.machinery
        import importlib.util

        package = importlib.util.find_spec("trevok_infer")
        spec = importlib.machinery.PathFinder.find_spec("trevok_infer._head_folders",
                                                        package.submodule_search_locations)
        loaded = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(loaded)
    return loaded.HEAD_FOLDERS

# How a knob's environment variable is turned into a value:
#   None      no variable: the default (list defaults are copied into a fresh list)
#   "text"    the variable's text unchanged, the empty text included
#   "bool"    one of the true words, else false
#   "int"     a whole integer, else the default
#   "float"   a number, else the import fails naming the variable
#   "or"      the variable when set and not empty, else the knob named by the default
#   "abspath" the variable when set and not empty, else the default; then made absolute
#   "derived" no variable: the default is (base knob, file name) joined as a path
_knob_table = (
    # paths and dataset
    ("CVAT_XML", "", "CVAT_XML", "text"),
    ("DATASET_PATH", "CVAT_XML", "DATASET_PATH", "or"),
    ("DATASET_FORMAT", "", "DATASET_FORMAT", "text"),
    ("IMG_DIR", "", "IMG_DIR", "text"),
    ("SAVE_DIR", "trevok_output", "SAVE_DIR", "abspath"),
    ("DATA_DIR", ("SAVE_DIR", "data"), None, "derived"),
    ("YOLO_BBOX_DIR", ("DATA_DIR", "yolo_bbox"), None, "derived"),
    ("YOLO_POLYGON_DIR", ("DATA_DIR", "yolo_polygon"), None, "derived"),
    # the run folder of every head, BBOX_SAVE_DIR to TAG_SAVE_DIR
    *((knob, ("SAVE_DIR", folder), None, "derived") for folder, knob in _head_folders().values()),
    ("MASTER_LOG", ("SAVE_DIR", "master_train_log.txt"), None, "derived"),
    # head switches
    ("TRAIN_BBOX", True, "TRAIN_BBOX", "bool"),
    ("TRAIN_POLYGON", True, "TRAIN_POLYGON", "bool"),
    ("TRAIN_KEYPOINT", True, "TRAIN_KEYPOINT", "bool"),
    ("TRAIN_POLYLINE", True, "TRAIN_POLYLINE", "bool"),
    ("TRAIN_TAG", True, "TRAIN_TAG", "bool"),
    # general
    ("DEVICE", "cuda", "DEVICE", "text"),
    ("INPUT_SIZE", 640, "INPUT_SIZE", "int"),
    ("VAL_RATIO", 0.2, None, None),
    ("RANDOM_SEED", 42, None, None),
    ("NUM_WORKERS", 4, "NUM_WORKERS", "int"),
    ("TASK_SUBPROCESS", False, "TREVOK_TASK_SUBPROCESS", "bool"),
    ("PROGRESS_EVENTS", True, "TREVOK_PROGRESS", "bool"),
    ("PIXEL_MEAN", (0.485, 0.456, 0.406), None, None),
    ("PIXEL_STD", (0.229, 0.224, 0.225), None, None),
    # YOLO heads
    ("YOLO_BBOX_MODEL_SIZE", "yolov8s.pt", None, None),
    ("YOLO_POLYGON_MODEL_SIZE", "yolov8s-seg.pt", None, None),
    ("YOLO_EPOCHS", 50, "YOLO_EPOCHS", "int"),
    ("YOLO_BATCH_SIZE", 8, "YOLO_BATCH_SIZE", "int"),
    ("YOLO_LR", 0.01, None, None),
    ("YOLO_PATIENCE", 20, None, None),
    ("YOLO_AMP", True, "YOLO_AMP", "bool"),
    ("YOLO_SCORE_THRESH", 0.25, None, None),
    ("YOLO_NMS_THRESH", 0.45, None, None),
    ("YOLO_AUGMENT", True, None, None),
    ("YOLO_OPTIMIZER", "AdamW", None, None),
    ("YOLO_MOSAIC", 1, None, None),
    ("YOLO_RETINA_MASKS", True, None, None),
    # polygon route: "auto", a yes/no word, or a boolean written in its place
    ("POLYGON_USE_SEG", "auto", "POLYGON_USE_SEG", "text"),
    # HRNet polygon head
    ("POLYGON_SEG_BACKBONE", "hrnet_w18", None, None),
    ("POLYGON_SEG_PRETRAINED", True, None, None),
    ("POLYGON_SEG_INPUT_SIZE", 640, "POLYGON_SEG_INPUT_SIZE", "int"),
    ("POLYGON_SEG_EPOCHS", 50, "POLYGON_SEG_EPOCHS", "int"),
    ("POLYGON_SEG_BATCH_SIZE", 4, "POLYGON_SEG_BATCH_SIZE", "int"),
    ("POLYGON_SEG_LR", 0.0001, None, None),
    ("POLYGON_SEG_WEIGHT_DECAY", 0.0001, None, None),
    ("POLYGON_SEG_WARMUP_ITERS", 500, None, None),
    ("POLYGON_SEG_BCE_WEIGHT", 1.0, None, None),
    ("POLYGON_SEG_DICE_WEIGHT", 1.0, None, None),
    ("POLYGON_SEG_THRESH", 0.5, None, None),
    ("POLYGON_SEG_CHECKPOINT_EVERY", 20, None, None),
    ("POLYGON_SEG_CLASSES", (), None, None),
    ("POLYGON_SEG_MIN_AREA", 100, None, None),
    ("POLYGON_SEG_EPSILON_RATIO", 0.002, None, None),
    # tag head
    ("TAG_BACKBONE", "efficientnet_b0", None, None),
    ("TAG_PRETRAINED", True, None, None),
    ("TAG_EPOCHS", 40, "TAG_EPOCHS", "int"),
    ("TAG_BATCH_SIZE", 64, "TAG_BATCH_SIZE", "int"),
    ("TAG_LR", 0.0001, None, None),
    ("TAG_WEIGHT_DECAY", 0.0001, None, None),
    ("TAG_SCORE_THRESH", 0.5, None, None),
    ("TAG_CHECKPOINT_EVERY", 10, "TAG_CHECKPOINT_EVERY", "int"),
    ("TAG_NEG_RATIO", 0.3, "TAG_NEG_RATIO", "float"),
    ("TAG_POS_WEIGHT_MAX", 10.0, "TAG_POS_WEIGHT_MAX", "float"),
    ("TAG_PER_CLASS_THRESH", False, "TAG_PER_CLASS_THRESH", "bool"),
    # HRNet polyline head
    ("POLY_SEG_BACKBONE", "hrnet_w18", None, None),
    ("POLY_SEG_PRETRAINED", True, None, None),
    ("POLY_SEG_INPUT_SIZE", 640, "POLY_SEG_INPUT_SIZE", "int"),
    ("POLY_SEG_EPOCHS", 50, "POLY_SEG_EPOCHS", "int"),
    ("POLY_SEG_BATCH_SIZE", 4, "POLY_SEG_BATCH_SIZE", "int"),
    ("POLY_SEG_LR", 0.0001, None, None),
    ("POLY_SEG_WEIGHT_DECAY", 0.0001, None, None),
    ("POLY_SEG_WARMUP_ITERS", 500, None, None),
    ("POLY_SEG_MASK_THICKNESS", 5, None, None),
    ("POLY_SEG_BCE_WEIGHT", 1.0, None, None),
    ("POLY_SEG_DICE_WEIGHT", 1.0, None, None),
    ("POLY_SEG_THRESH", 0.5, None, None),
    ("POLY_SEG_CHECKPOINT_EVERY", 20, None, None),
    ("POLY_SEG_CLASSES", (), None, None),
    # HRNet keypoint head
    ("KP_SEG_BACKBONE", "hrnet_w18", None, None),
    ("KP_SEG_PRETRAINED", True, None, None),
    ("KP_SEG_INPUT_SIZE", 640, "KP_SEG_INPUT_SIZE", "int"),
    ("KP_SEG_EPOCHS", 50, "KP_SEG_EPOCHS", "int"),
    ("KP_SEG_BATCH_SIZE", 4, "KP_SEG_BATCH_SIZE", "int"),
    ("KP_SEG_LR", 0.0001, None, None),
    ("KP_SEG_WEIGHT_DECAY", 0.0001, None, None),
    ("KP_SEG_WARMUP_ITERS", 500, None, None),
    ("KP_SEG_DISK_RADIUS", 6, None, None),
    ("KP_SEG_BCE_WEIGHT", 1.0, None, None),
    ("KP_SEG_DICE_WEIGHT", 1.0, None, None),
    ("KP_SEG_THRESH", 0.5, None, None),
    ("KP_SEG_CHECKPOINT_EVERY", 20, None, None),
    ("KP_SEG_CLASSES", (), None, None),
    ("KP_SEG_NMS_MIN_DIST", 8, None, None),
    # warm start; the folder of the verified base bundle is private run state
    ("_BASE_BUNDLE_DIR", "", None, None),
    # true when that base bundle was verified with the user's own key, or accepted unverified
    # on request: only then are its pickled YOLO weights opened
    ("_BASE_BUNDLE_TRUSTED", False, None, None),
    ("BASE_BUNDLE_STRICT", False, "TREVOK_BASE_BUNDLE_STRICT", "bool"),
)

_knob_names = frozenset(row[0] for row in _knob_table)
_derived_paths = tuple((row[0], row[1]) for row in _knob_table if row[3] == "derived")
_true_words = ("1", "true", "yes", "on")

_override_warning = (
    "WARNING: unknown config key {!r} (from --set / override) - ignored; "
    "it matches no trevok setting. Check for a typo."
)
_private_warning = (
    "WARNING: config key {!r} (from --set / override) - ignored; it is set by the run itself."
)


def _env_bool(key, default):
    """The variable as a boolean: one of the true words (any case, blanks ignored) or false."""
    text = os.environ.get(key)
    if text is None:
        return default
    return text.strip().lower() in _true_words


def _env_int(key, default):
    """The variable as an integer; a text that is not a whole integer gives the default."""
    text = os.environ.get(key)
    if text is None:
        return default
    try:
        return int(text)
    except ValueError:
        return default


def _env_float(key, default):
    """The variable as a float; a text that is no number stops the import, naming the variable."""
    text = os.environ.get(key)
    if text is None:
        return default
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"environment variable {key} must be a number, got {text!r}") from None


def _derive_paths(save_dir):
    """The folders and files that hang under one run folder, in table order."""
    values = {"SAVE_DIR": save_dir}
    for name, (base, leaf) in _derived_paths:
        values[name] = os.path.join(values[base], leaf)
    del values["SAVE_DIR"]
    return values


def _build():
    values = {}
    for name, default, var, kind in _knob_table:
        if kind is None:
            value = list(default) if isinstance(default, tuple) else default
        elif kind == "text":
            value = os.environ.get(var, default)
        elif kind == "bool":
            value = _env_bool(var, default)
        elif kind == "int":
            value = _env_int(var, default)
        elif kind == "float":
            value = _env_float(var, default)
        elif kind == "or":
            value = os.environ.get(var) or values[default]
        elif kind == "abspath":
            value = os.path.abspath(os.environ.get(var) or default)
            values.update(_derive_paths(value))
        elif kind == "derived":
            continue  # set with the run folder it hangs under
        else:
            raise AssertionError(f"knob {name} has an unknown kind {kind!r}")
        values[name] = value
    return values


globals().update(_build())


def _set(values):
    globals().update(values)


def _path_text(value):
    """A path object as its text (the summary file and the child snapshot hold only text); any
    other value unchanged."""
    return os.fsdecode(value) if isinstance(value, os.PathLike) else value


def apply_overrides(dataset=None, images=None, save_dir=None, **overrides):
    """Write per-run values into the configuration in place.

    ``dataset`` and ``images`` set DATASET_PATH and IMG_DIR unchanged; ``save_dir`` (or a
    SAVE_DIR key in any case) sets the run folder, made absolute, and every folder under it.
    Every other key is a knob name in any case, stored unconverted but for path objects,
    stored as their text; a value of None is skipped. A key that names no knob, or a private
    knob (run state the run sets itself), is ignored with a warning on standard error.
    """
    if dataset is not None:
        _set({"DATASET_PATH": _path_text(dataset)})
    if images is not None:
        _set({"IMG_DIR": _path_text(images)})

    entries = []
    for name, value in overrides.items():
        if value is None:
            continue
        value = _path_text(value)
        key = name.upper()
        if key == "SAVE_DIR":
            # A run folder given as a key must move the head folders along with it.
            save_dir = value
        else:
            entries.append((name, key, value))

    if save_dir is not None:
        root = os.path.abspath(save_dir)
        paths = _derive_paths(root)  # computed whole before anything is written
        _set({"SAVE_DIR": root, **paths})

    for name, key, value in entries:
        if key not in _knob_names:
            print(_override_warning.format(name), file=sys.stderr)
        elif key.startswith("_"):
            # Private run state (the verified base-bundle folder) is never taken from a caller.
            print(_private_warning.format(name), file=sys.stderr)
        else:
            _set({key: value})


def _set_run_state(**state):
    """Write the pipeline's private run state (knobs whose names begin with "_")."""
    for name in state:
        if not (name.startswith("_") and name in _knob_names):
            raise KeyError(f"not a private run-state knob: {name!r}")
    _set(state)


def use_polygon_seg():
    """True when the polygon head trains on the HRNet segmentation route, false for YOLO."""
    choice = POLYGON_USE_SEG  # noqa: F821 - built from the knob table above
    if isinstance(choice, bool):
        return choice
    word = str(choice).strip().lower()
    if word in _true_words:
        return True
    if word in ("false", "0", "no", "off"):
        return False
    try:
        import torch

        return bool(torch.cuda.is_available()) and DEVICE != "cpu"  # noqa: F821
    except Exception:
        return False
