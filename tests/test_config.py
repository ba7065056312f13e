import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support.engine_knobs import restored_knobs
from trevok_engine import config as cfg

ROOT = Path(__file__).resolve().parents[1]
CONFIG_VARS = {row[2] for row in cfg._knob_table if row[2]}
HEAD_DIRS = ("DATA_DIR", "YOLO_BBOX_DIR", "YOLO_POLYGON_DIR", "BBOX_SAVE_DIR", "POLYGON_SAVE_DIR",
             "KEYPOINT_SAVE_DIR", "POLYLINE_SAVE_DIR", "TAG_SAVE_DIR", "MASTER_LOG")
WARNING = ("WARNING: unknown config key {!r} (from --set / override) - ignored; "
           "it matches no trevok setting. Check for a typo.\n")
PRIVATE = "WARNING: config key {!r} (from --set / override) - ignored; it is set by the run itself.\n"


def under(root, *parts):
    return os.path.join(str(root), *parts)


def head_dirs(root):
    data = under(root, "data")
    return {
        "SAVE_DIR": str(root), "DATA_DIR": data,
        "YOLO_BBOX_DIR": under(data, "yolo_bbox"), "YOLO_POLYGON_DIR": under(data, "yolo_polygon"),
        "BBOX_SAVE_DIR": under(root, "trevok_bb"), "POLYGON_SAVE_DIR": under(root, "trevok_polygon"),
        "KEYPOINT_SAVE_DIR": under(root, "trevok_keypoint"),
        "POLYLINE_SAVE_DIR": under(root, "trevok_polyline"), "TAG_SAVE_DIR": under(root, "trevok_tag"),
        "MASTER_LOG": under(root, "master_train_log.txt"),
    }


# ---------------------------------------------------------------------------------------------
# The environment is read once per process, so every row runs in an interpreter of its own.
# The rows start together and are collected once for the module.

_PROBE = r"""
import json, os, sys
extra = {}
try:
    from trevok_engine import config as cfg
except Exception as exc:
    print(json.dumps({"error": [type(exc).__name__, str(exc)]}))
    raise SystemExit(0)
EXTRA
knobs = {k: v for k, v in vars(cfg).items() if k.isupper()}
print(json.dumps({"knobs": knobs, "extra": extra}))
"""

# (id, environment, extra code filling `extra`, expected knobs, expected extra)
# Texts that begin with "{cwd}" are paths under the interpreter's working folder.
FRESH_ROWS = [
    ("defaults", {}, "extra['torch'] = 'torch' in sys.modules",
     {**head_dirs("{cwd}/trevok_output"),
      "CVAT_XML": "", "DATASET_PATH": "", "DATASET_FORMAT": "", "IMG_DIR": "", "DEVICE": "cuda",
      "PROGRESS_EVENTS": True, "TASK_SUBPROCESS": False, "YOLO_EPOCHS": 50, "TAG_NEG_RATIO": 0.3,
      "TAG_POS_WEIGHT_MAX": 10.0, "POLYGON_USE_SEG": "auto", "_BASE_BUNDLE_DIR": "",
      "BASE_BUNDLE_STRICT": False, "PIXEL_MEAN": [0.485, 0.456, 0.406]},
     {"torch": False}),
    ("save dir relative", {"SAVE_DIR": "runs/x"}, "",
     head_dirs("{cwd}/runs/x"), {}),
    ("save dir dots", {"SAVE_DIR": "runs/./y/../x/"}, "", {"SAVE_DIR": "{cwd}/runs/x"}, {}),
    ("save dir empty", {"SAVE_DIR": ""}, "", {"SAVE_DIR": "{cwd}/trevok_output"}, {}),
    ("older dataset name", {"CVAT_XML": "a.xml"}, "", {"CVAT_XML": "a.xml", "DATASET_PATH": "a.xml"}, {}),
    ("dataset path wins", {"CVAT_XML": "a.xml", "DATASET_PATH": "b.json"}, "",
     {"DATASET_PATH": "b.json"}, {}),
    ("empty dataset path", {"DATASET_PATH": ""}, "", {"DATASET_PATH": ""}, {}),
    ("empty dataset path falls back", {"DATASET_PATH": "", "CVAT_XML": "a.xml"}, "",
     {"DATASET_PATH": "a.xml"}, {}),
    ("texts unchanged", {"DEVICE": "", "DATASET_FORMAT": " COCO ", "IMG_DIR": "imgs/"}, "",
     {"DEVICE": "", "DATASET_FORMAT": " COCO ", "IMG_DIR": "imgs/"}, {}),
    ("booleans", {"TREVOK_PROGRESS": " TRUE ", "TRAIN_BBOX": "0", "TRAIN_TAG": "maybe",
                  "TRAIN_POLYGON": "", "TREVOK_TASK_SUBPROCESS": "yes",
                  "TREVOK_BASE_BUNDLE_STRICT": "On", "YOLO_AMP": "off", "TAG_PER_CLASS_THRESH": "1"}, "",
     {"PROGRESS_EVENTS": True, "TRAIN_BBOX": False, "TRAIN_TAG": False, "TRAIN_POLYGON": False,
      "TRAIN_KEYPOINT": True, "TASK_SUBPROCESS": True, "BASE_BUNDLE_STRICT": True, "YOLO_AMP": False,
      "TAG_PER_CLASS_THRESH": True}, {}),
    ("progress empty", {"TREVOK_PROGRESS": ""}, "", {"PROGRESS_EVENTS": False}, {}),
    ("progress off", {"TREVOK_PROGRESS": "off"}, "", {"PROGRESS_EVENTS": False}, {}),
    ("progress maybe", {"TREVOK_PROGRESS": "maybe"}, "", {"PROGRESS_EVENTS": False}, {}),
    ("integers", {"YOLO_EPOCHS": " 12 ", "YOLO_BATCH_SIZE": "ten", "TAG_EPOCHS": "12.5",
                  "TAG_BATCH_SIZE": "", "INPUT_SIZE": "-3", "NUM_WORKERS": "1_000",
                  "KP_SEG_EPOCHS": "0x10", "POLY_SEG_BATCH_SIZE": "+7", "POLYGON_SEG_INPUT_SIZE": "3px"}, "",
     {"YOLO_EPOCHS": 12, "YOLO_BATCH_SIZE": 8, "TAG_EPOCHS": 40, "TAG_BATCH_SIZE": 64,
      "INPUT_SIZE": -3, "NUM_WORKERS": 1000, "KP_SEG_EPOCHS": 50, "POLY_SEG_BATCH_SIZE": 7,
      "POLYGON_SEG_INPUT_SIZE": 640}, {}),
    ("floats", {"TAG_NEG_RATIO": "0.5", "TAG_POS_WEIGHT_MAX": " 1e-3 "}, "",
     {"TAG_NEG_RATIO": 0.5, "TAG_POS_WEIGHT_MAX": 0.001}, {}),
    ("route stays text", {"POLYGON_USE_SEG": "0"}, "extra['route'] = cfg.use_polygon_seg()",
     {"POLYGON_USE_SEG": "0"}, {"route": False}),
    ("forced route loads no torch", {"POLYGON_USE_SEG": "true"},
     "extra['route'] = cfg.use_polygon_seg(); extra['torch'] = 'torch' in sys.modules",
     {}, {"route": True, "torch": False}),
    # This machine has no CUDA, so the automatic route is YOLO whatever the device.
    ("automatic route without cuda", {"DEVICE": "cuda:0"},
     "extra['route'] = cfg.use_polygon_seg(); extra['torch'] = 'torch' in sys.modules",
     {}, {"route": False, "torch": True}),
    ("environment read once", {"YOLO_EPOCHS": "5"},
     "import importlib\n"
     "os.environ['YOLO_EPOCHS'] = '7'; os.environ['SAVE_DIR'] = 'elsewhere'\n"
     "extra['again'] = importlib.import_module('trevok_engine.config').YOLO_EPOCHS",
     {"YOLO_EPOCHS": 5, "SAVE_DIR": "{cwd}/trevok_output"}, {"again": 5}),
]

BAD_FLOAT_ROWS = [
    ("TAG_NEG_RATIO", "half"),
    ("TAG_POS_WEIGHT_MAX", ""),
    ("TAG_POS_WEIGHT_MAX", "0x1p3"),
]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in CONFIG_VARS}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), env.get("PYTHONPATH")]))
    env.update(extra)
    return env


# The configuration alone: the package body, and the inference library it loads, stay out.
_CONFIG_ALONE = r"""
import importlib.util, sys, types
_pkg = types.ModuleType("trevok_engine")
_pkg.__path__ = list(importlib.util.find_spec("trevok_engine").submodule_search_locations)
sys.modules["trevok_engine"] = _pkg
"""


def run_all(jobs, cwd):
    """Run (environment, source) pairs at once, each in a fresh interpreter; JSON of each."""
    procs = [subprocess.Popen([sys.executable, "-c", _CONFIG_ALONE + src], cwd=cwd, env=clean_env(**env),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for env, src in jobs]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        results.append(json.loads(out.strip().splitlines()[-1]))
    return results


@pytest.fixture(scope="module")
def fresh(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("cwd").resolve()
    jobs = [(env, _PROBE.replace("EXTRA", code)) for _, env, code, _, _ in FRESH_ROWS]
    jobs += [({name: text}, _PROBE.replace("EXTRA", "")) for name, text in BAD_FLOAT_ROWS]
    jobs.append(({"TAG_NEG_RATIO": "half"}, REBUILD_PROBE))
    results = run_all(jobs, cwd)
    return cwd, results


REBUILD_PROBE = r"""
import json, os
try:
    import trevok_engine.config
except ValueError:
    pass
os.environ["TAG_NEG_RATIO"] = "0.75"
from trevok_engine import config as cfg
print(json.dumps(cfg.TAG_NEG_RATIO))
"""


@pytest.mark.parametrize("index", range(len(FRESH_ROWS)), ids=[row[0] for row in FRESH_ROWS])
def test_environment_table(fresh, index):
    cwd, results = fresh
    _, _, _, want_knobs, want_extra = FRESH_ROWS[index]
    got = results[index]
    assert "error" not in got, got
    for name, want in want_knobs.items():
        if isinstance(want, str) and want.startswith("{cwd}"):
            want = os.path.normpath(want.replace("{cwd}", str(cwd)))
        assert got["knobs"][name] == want, name
    assert got["extra"] == want_extra


@pytest.mark.parametrize("index", range(len(BAD_FLOAT_ROWS)))
def test_bad_float_variable_fails_the_import_naming_it(fresh, index):
    _, results = fresh
    name, text = BAD_FLOAT_ROWS[index]
    got = results[len(FRESH_ROWS) + index]
    assert got["error"][0] == "ValueError"
    assert name in got["error"][1] and repr(text) in got["error"][1]


def test_failed_import_leaves_nothing_and_rebuilds(fresh):
    _, results = fresh
    assert results[-1] == 0.75


# The documented knob list, group by group in build order: (knob, default, environment
# variable or None, how the variable's text is read). A derived path names the knob it
# hangs under and the name it joins; a list knob's default is written as a tuple.
KNOB_LIST = {
    "paths and dataset": [
        ("CVAT_XML", "", "CVAT_XML", "text"),
        ("DATASET_PATH", "CVAT_XML", "DATASET_PATH", "or"),
        ("DATASET_FORMAT", "", "DATASET_FORMAT", "text"),
        ("IMG_DIR", "", "IMG_DIR", "text"),
        ("SAVE_DIR", "trevok_output", "SAVE_DIR", "abspath"),
        ("DATA_DIR", ("SAVE_DIR", "data"), None, "derived"),
        ("YOLO_BBOX_DIR", ("DATA_DIR", "yolo_bbox"), None, "derived"),
        ("YOLO_POLYGON_DIR", ("DATA_DIR", "yolo_polygon"), None, "derived"),
        ("BBOX_SAVE_DIR", ("SAVE_DIR", "trevok_bb"), None, "derived"),
        ("POLYGON_SAVE_DIR", ("SAVE_DIR", "trevok_polygon"), None, "derived"),
        ("KEYPOINT_SAVE_DIR", ("SAVE_DIR", "trevok_keypoint"), None, "derived"),
        ("POLYLINE_SAVE_DIR", ("SAVE_DIR", "trevok_polyline"), None, "derived"),
        ("TAG_SAVE_DIR", ("SAVE_DIR", "trevok_tag"), None, "derived"),
        ("MASTER_LOG", ("SAVE_DIR", "master_train_log.txt"), None, "derived"),
    ],
    "head switches": [
        ("TRAIN_BBOX", True, "TRAIN_BBOX", "bool"),
        ("TRAIN_POLYGON", True, "TRAIN_POLYGON", "bool"),
        ("TRAIN_KEYPOINT", True, "TRAIN_KEYPOINT", "bool"),
        ("TRAIN_POLYLINE", True, "TRAIN_POLYLINE", "bool"),
        ("TRAIN_TAG", True, "TRAIN_TAG", "bool"),
    ],
    "general": [
        ("DEVICE", "cuda", "DEVICE", "text"),
        ("INPUT_SIZE", 640, "INPUT_SIZE", "int"),
        ("VAL_RATIO", 0.2, None, None),
        ("RANDOM_SEED", 42, None, None),
        ("NUM_WORKERS", 4, "NUM_WORKERS", "int"),
        ("TASK_SUBPROCESS", False, "TREVOK_TASK_SUBPROCESS", "bool"),
        ("PROGRESS_EVENTS", True, "TREVOK_PROGRESS", "bool"),
        ("PIXEL_MEAN", (0.485, 0.456, 0.406), None, None),
        ("PIXEL_STD", (0.229, 0.224, 0.225), None, None),
    ],
    "YOLO heads": [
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
    ],
    "polygon route": [
        ("POLYGON_USE_SEG", "auto", "POLYGON_USE_SEG", "text"),
    ],
    "HRNet polygon head": [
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
    ],
    "tag head": [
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
    ],
    "HRNet polyline head": [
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
    ],
    "HRNet keypoint head": [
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
    ],
    "warm start": [
        ("_BASE_BUNDLE_DIR", "", None, None),
        # private run state of our own: the base bundle's pickled YOLO weights are opened
        # only when it was verified with the user's key or accepted unverified on request
        ("_BASE_BUNDLE_TRUSTED", False, None, None),
        ("BASE_BUNDLE_STRICT", False, "TREVOK_BASE_BUNDLE_STRICT", "bool"),
    ],
}


def test_knob_table_is_the_documented_list():
    documented = [row for rows in KNOB_LIST.values() for row in rows]
    assert list(cfg._knob_table) == documented
    knobs = {k: v for k, v in vars(cfg).items() if k.isupper()}
    assert sorted(knobs) == sorted(row[0] for row in documented)
    for name, default, _, kind in documented:
        if kind in (None, "text", "bool", "int", "float"):
            want = list(default) if isinstance(default, tuple) else default
            assert type(knobs[name]) is type(want), name
    assert type(cfg.YOLO_MOSAIC) is int and type(cfg.VAL_RATIO) is float
    lists = [cfg.PIXEL_MEAN, cfg.PIXEL_STD, cfg.POLYGON_SEG_CLASSES, cfg.POLY_SEG_CLASSES,
             cfg.KP_SEG_CLASSES]
    assert all(type(v) is list for v in lists) and len({id(v) for v in lists}) == 5


# ---------------------------------------------------------------------------------------------
# Overrides: the process-wide knobs are put back after every test.

@pytest.fixture
def knobs(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    with restored_knobs():
        yield tmp_path.resolve()


def snapshot():
    return {k: v for k, v in vars(cfg).items() if k.isupper()}


def test_no_arguments_change_nothing(knobs, capsys):
    before = snapshot()
    cfg.apply_overrides()
    assert snapshot() == before and capsys.readouterr() == ("", "")


def test_save_dir_moves_every_head_folder(knobs):
    cfg.apply_overrides(save_dir="out")
    assert {k: getattr(cfg, k) for k in ("SAVE_DIR",) + HEAD_DIRS} == head_dirs(knobs / "out")


@pytest.mark.parametrize("key", ["SAVE_DIR", "Save_Dir", "save_DIR"])
def test_save_dir_key_behaves_like_the_parameter(knobs, key):
    cfg.apply_overrides(**{key: "runs/k"})
    assert {k: getattr(cfg, k) for k in ("SAVE_DIR",) + HEAD_DIRS} == head_dirs(knobs / "runs" / "k")


@pytest.mark.parametrize(
    "kwargs, want",
    [
        (dict(yolo_epochs=10), {"YOLO_EPOCHS": 10}),
        (dict(YOLO_EPOCHS="10"), {"YOLO_EPOCHS": "10"}),
        (dict(Device="cpu", tag_neg_ratio="lots"), {"DEVICE": "cpu", "TAG_NEG_RATIO": "lots"}),
        (dict(dataset=""), {"DATASET_PATH": ""}),
        (dict(dataset="d.xml", images="imgs"), {"DATASET_PATH": "d.xml", "IMG_DIR": "imgs"}),
        (dict(yolo_epochs=None, dataset=None, save_dir=None), {}),
        (dict(polygon_use_seg=False), {"POLYGON_USE_SEG": False}),
        (dict(pixel_mean=None), {}),
    ],
)
def test_knob_writes_are_unconverted(knobs, capsys, kwargs, want):
    before = snapshot()
    cfg.apply_overrides(**kwargs)
    assert snapshot() == {**before, **want}
    assert capsys.readouterr().err == ""


def test_derived_entries_win_over_the_recomputed_paths(knobs):
    cfg.apply_overrides(save_dir="a", DATA_DIR="b")
    assert cfg.DATA_DIR == "b" and cfg.YOLO_BBOX_DIR == under(knobs, "a", "data", "yolo_bbox")
    # a run folder given as a key is applied first too, so the order of the keys does not matter
    cfg.apply_overrides(master_log="log.txt", save_dir="c", SAVE_DIR="d")
    assert cfg.MASTER_LOG == "log.txt" and cfg.SAVE_DIR == under(knobs, "d")
    assert cfg.TAG_SAVE_DIR == under(knobs, "d", "trevok_tag")


@pytest.mark.parametrize(
    "kwargs, warned",
    [
        (dict(epoch=5), ["epoch"]),
        (dict(os=1, apply_overrides=1, use_polygon_seg=True), ["os", "apply_overrides", "use_polygon_seg"]),
        (dict(yolo_epochs_=3, cvat_xml="x.xml", YOLO_LR=0.5, Typo="x"), ["yolo_epochs_", "Typo"]),
        # private run state and the module's own names are never taken from a caller; private
        # knobs say that the run sets them
        (dict(_base_bundle_dir="/evil", _BASE_BUNDLE_DIR="/evil"), [("_base_bundle_dir",), ("_BASE_BUNDLE_DIR",)]),
        (dict(_BASE_BUNDLE_TRUSTED=True, base_bundle_trusted=True),
         [("_BASE_BUNDLE_TRUSTED",), "base_bundle_trusted"]),
        (dict(_knob_table=(), _build=None, __name__="x"), ["_knob_table", "__name__"]),
        (dict(epoch=None), []),
    ],
)
def test_unknown_and_private_keys_warn_and_change_nothing_else(knobs, capsys, kwargs, warned):
    """`warned` lists the names warned about in order; a name in a 1-tuple is a private knob."""
    before = snapshot()
    cfg.apply_overrides(**kwargs)
    expected = "".join(PRIVATE.format(w[0]) if isinstance(w, tuple) else WARNING.format(w) for w in warned)
    assert capsys.readouterr().err == expected
    warned = [w[0] if isinstance(w, tuple) else w for w in warned]
    known = {k.upper(): v for k, v in kwargs.items()
             if k not in warned and v is not None and k.upper() in before}
    assert snapshot() == {**before, **known}
    assert cfg._BASE_BUNDLE_DIR == "" and cfg._BASE_BUNDLE_TRUSTED is False and cfg._build is not None


def test_pipeline_sets_private_run_state_through_its_own_call(knobs):
    cfg._set_run_state(_BASE_BUNDLE_DIR="/verified/base")
    assert cfg._BASE_BUNDLE_DIR == "/verified/base"
    cfg._set_run_state(_BASE_BUNDLE_DIR="")
    assert cfg._BASE_BUNDLE_DIR == ""
    cfg._set_run_state(_BASE_BUNDLE_TRUSTED=True)
    assert cfg._BASE_BUNDLE_TRUSTED is True
    cfg._set_run_state(_BASE_BUNDLE_TRUSTED=False)
    for bad in ("YOLO_EPOCHS", "_NOT_A_KNOB", "_base_bundle_dir"):
        with pytest.raises(KeyError, match=bad):
            cfg._set_run_state(**{bad: 1})


@pytest.mark.parametrize("bad", [5, b"bytes"])
def test_unusable_save_dir_keeps_earlier_writes_and_writes_no_later_one(knobs, bad):
    before = snapshot()
    with pytest.raises(TypeError):
        cfg.apply_overrides("d.xml", "imgs", bad, yolo_epochs=1)
    assert snapshot() == {**before, "DATASET_PATH": "d.xml", "IMG_DIR": "imgs"}


# ---------------------------------------------------------------------------------------------
# The polygon route

class FakeCuda:
    def __init__(self, available):
        self.available = available

    def is_available(self):
        if isinstance(self.available, Exception):
            raise self.available
        return self.available


@pytest.mark.parametrize(
    "choice, device, cuda, want",
    [
        (True, "cpu", False, True),
        (False, "cuda", True, False),
        (" Yes ", "cpu", False, True),
        ("ON", "cpu", False, True),
        ("OFF", "cuda", True, False),
        ("0", "cuda", True, False),
        (1, "cpu", False, True),
        (0, "cuda", True, False),
        (1.0, "cuda", True, True),
        (1.0, "cuda", False, False),
        ("auto", "cuda", True, True),
        ("auto", "cpu", True, False),
        ("auto", "CPU", True, True),
        ("auto", " cpu", True, True),
        ("auto", "cuda:0", True, True),
        ("auto", "cuda", False, False),
        ("", "cuda", True, True),
        ("auto", "cuda", RuntimeError("driver"), False),
    ],
)
def test_polygon_route(knobs, monkeypatch, choice, device, cuda, want):
    import torch

    monkeypatch.setattr(torch, "cuda", FakeCuda(cuda))
    cfg.apply_overrides(polygon_use_seg=choice, device=device)
    assert cfg.use_polygon_seg() is want


def test_polygon_route_without_a_tensor_library_is_yolo(knobs, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    cfg.apply_overrides(device="cuda")
    assert cfg.use_polygon_seg() is False


def test_head_folder_knobs_follow_the_table_of_head_folders(tmp_path):
    # A head added to the table of head folders gets its run-folder knob, moved with SAVE_DIR.
    src = r"""
import importlib.machinery, importlib.util, json
spec = importlib.machinery.PathFinder.find_spec(
    "trevok_infer._head_folders", importlib.util.find_spec("trevok_infer").submodule_search_locations)
table = importlib.util.module_from_spec(spec)
spec.loader.exec_module(table)
table.HEAD_FOLDERS["keypoint2"] = ("trevok_keypoint2", "KEYPOINT2_SAVE_DIR")
sys.modules["trevok_infer._head_folders"] = table
from trevok_engine import config as cfg
cfg.apply_overrides(save_dir="runs")
print(json.dumps([cfg.KEYPOINT2_SAVE_DIR, cfg.TAG_SAVE_DIR, "torch" in sys.modules]))
"""
    cwd = tmp_path.resolve()
    (got,) = run_all([({}, src)], cwd)
    assert got == [str(cwd / "runs" / "trevok_keypoint2"), str(cwd / "runs" / "trevok_tag"), False]
