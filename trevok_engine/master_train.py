"""The training pipeline: one call from an annotated dataset to one model bundle.

`run` prepares the process (bundle name, overwrite guard, warm-start base bundle, overrides,
run folder, seed, run log), then `_run_body` checks the paths, reads the dataset, plans the heads
that have data and are switched on, trains them one after the other (here or, with
TASK_SUBPROCESS, each in a child interpreter), collects their metrics, writes
training_summary.json and hands the run folder to the bundle writer.

Run as a program it trains with the environment's settings: ``python -m trevok_engine.master_train``.
"""

import fcntl
import hashlib
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from trevok_engine import _native
from trevok_engine import config as cfg
from trevok_engine import progress
from trevok_engine._gpu import free_gpu
from trevok_engine._seed import set_seed as _set_seed
from trevok_engine._shortcut_knobs import count_knobs, count_option
from trevok_engine._task_runner import trainer_module
from trevok_engine.trevok_data.loaders import detect_format, load_dataset
from trevok_engine.trevok_data.split_annotations import POLYGON_TYPE, count_annotation_types
from trevok_infer._files import write_json_whole
from trevok_infer._heads import HEAD_NAMES, HEADS, ROUTE_HRNET, ROUTE_YOLO, head_row, route_of
from trevok_infer.model import _text_name

DEFAULT_BUNDLE_NAME = "trevok_model.pt"

# Knobs shown on the child-process line; the snapshot itself carries every scalar knob.
_DIAG_KEYS = (
    "DEVICE",
    "POLYGON_USE_SEG",
    "YOLO_AMP",
    "NUM_WORKERS",
    "PROGRESS_EVENTS",
    "YOLO_EPOCHS",
    "YOLO_BATCH_SIZE",
    "INPUT_SIZE",
    "POLYGON_SEG_EPOCHS",
    "POLYGON_SEG_BATCH_SIZE",
    "POLYGON_SEG_INPUT_SIZE",
    "POLY_SEG_BATCH_SIZE",
    "POLY_SEG_INPUT_SIZE",
    "KP_SEG_BATCH_SIZE",
    "KP_SEG_INPUT_SIZE",
    "TAG_EPOCHS",
    "TAG_BATCH_SIZE",
)

# Reached by import, never with -m, so the child works with the package installed as an extension.
_CHILD_BOOTSTRAP = "import sys; from trevok_engine._task_runner import main; sys.exit(main(sys.argv[1:]))"

_ULTRA_SEG_FIXED = (8, 4, 52)
_ULTRA_DIVERGES_FROM = (8, 4, 91)

_SUMMARY_NAME = "training_summary.json"
_BANNER = "═" * 55
_THIN = "─" * 55
_ALL_TYPES = list(HEAD_NAMES)
# Where Ultralytics leaves a YOLO head's best checkpoint inside its run folder.
_YOLO_BEST = next(h.best for h in HEADS if h.route == ROUTE_YOLO)
# What the plan's order line says beside a head's name.
_ORDER_NOTES = {"polyline": "(s1→s2)"}
_SWITCHES = {h.name: h.switch for h in HEADS}
_YOLO_BASE_FILES = {h.name: h.checkpoint for h in HEADS if h.route == ROUTE_YOLO}

# Run state: set and cleared by `run` alone; None while no run is in progress.
_log_fn = None
_log_file = None
_sign_key = None
_bundle_name = None
_base_meta = None

# The per-head loop's plan and outcome maps, set by `_run_body` while the heads train.
_heads = None


# ---- run log -------------------------------------------------------------------------------


def log(msg=""):
    """Write one message of the run: to the caller's callable, else the console and the run log.

    A path whose bytes are not UTF-8 is shown as prediction shows such names, U+FFFD in place
    of the bytes no encoding can show, so every stream and the log file can hold the line."""
    msg = _text_name(str(msg))
    if _log_fn is not None:
        _log_fn(msg)
        return
    try:
        print(msg)
    except UnicodeEncodeError:
        print(str(msg).encode("ascii", "replace").decode("ascii"))
    if _log_file is not None:
        _log_file.write(f"{msg}\n")


def validate_paths(log_fn=log):
    """Refuse a missing dataset or image folder; the error names each problem, so a caller that
    sees only the error line still learns which path is wrong. `log_fn` receives each
    "  ERROR: ..." line first; None logs nothing."""
    problems = []
    dataset = cfg.DATASET_PATH
    if not dataset or not os.path.exists(dataset):
        problems.append(f"Dataset not found        : {dataset!r} (set DATASET_PATH or CVAT_XML)")
    images = cfg.IMG_DIR
    if not images or not os.path.exists(images):
        problems.append(f"Images folder not found  : {images!r} (set IMG_DIR)")
    if not problems:
        return
    if log_fn:
        for problem in problems:
            log_fn("  ERROR: " + problem)
    raise FileNotFoundError("; ".join(problems) + ". Fix the above path errors before running.")


def _check_counts():
    """Refuse an epoch count, batch size or image size below 1 of a head that is switched on."""
    for t in _ALL_TYPES:
        if not getattr(cfg, _SWITCHES[t]):
            continue
        for knob in count_knobs(head_row(t, route_of(t, cfg.use_polygon_seg()))):
            value = getattr(cfg, knob)
            if not isinstance(value, (int, float)) or isinstance(value, bool) or value >= 1:
                continue
            # The YOLO library's own batch forms: -1 and a fraction of the GPU memory.
            if knob == "YOLO_BATCH_SIZE" and (value == -1 or 0 < value < 1):
                continue
            raise ValueError(f"{knob}={value} leaves the {t} head nothing to train: pass {count_option(knob)} "
                             "with N of at least 1")


def _check_device(plan):
    """Refuse a CUDA device on a machine without one when `plan` holds a YOLO head: those fail on
    it. The HRNet and tag trainers fall back to the CPU by themselves."""
    from trevok_infer._heads import is_cuda, resolve_device

    if not is_cuda(cfg.DEVICE):
        return
    seg = cfg.use_polygon_seg()
    yolo = [t for t in plan if route_of(t, seg) == ROUTE_YOLO]
    if not yolo:
        return

    try:
        resolve_device(cfg.DEVICE)
    except RuntimeError as exc:
        raise RuntimeError(
            f"{exc}: the YOLO heads of this run ({', '.join(yolo)}) cannot train on it; train on the CPU with "
            '--device cpu (trevok train), device="cpu" (Python) or DEVICE=cpu '
            "(python -m trevok_engine.master_train)"
        ) from None


def _check_before_training(log_fn=None):
    """What makes a run unable to train anything, refused before the run folder is made; the
    caller's `log_fn` receives the path errors' lines."""
    from trevok_infer.cli import _check_writable_output

    validate_paths(log_fn)
    _check_writable_output(cfg.SAVE_DIR)
    _check_counts()


def _refuse_empty_plan(plan, train_flags, present_types):
    """Refuse a choice of heads that finds no annotations of its kinds in a dataset that holds others:
    the run would train nothing although the dataset has something to learn."""
    if plan:
        return
    chosen = [t for t in _ALL_TYPES if train_flags[t]]
    held = [t for t in _ALL_TYPES if t in present_types]
    message = (
        f"the heads chosen for this run ({', '.join(chosen) or 'none'}) have no annotations of their kind: "
        f"the dataset holds {', '.join(held)} annotations only; pass heads among those as --tasks "
        f"(tasks= in Python) or switch them on (--set {_SWITCHES[held[0]]}=true)"
    )
    log("\n  ERROR: " + message)
    raise ValueError(message)


def _check_images_found(images):
    """Refuse an image folder that holds none of the dataset's images: every head would fail."""
    if not images or any(os.path.isfile(os.path.join(cfg.IMG_DIR, im["name"])) for im in images):
        return
    raise FileNotFoundError(
        f"none of the dataset's {len(images)} images is in the images folder {cfg.IMG_DIR!r} "
        f"(no {images[0]['name']!r} there): pass the folder that holds them as --images (images= in Python)"
    )


# ---- bundle naming and the overwrite guard ---------------------------------------------------

_MODEL_ID = re.compile(r"[A-Za-z0-9._-]+")


def _name_from_id(model_id):
    text = str(model_id).strip()
    if not _MODEL_ID.fullmatch(text):
        raise ValueError(
            f"invalid model id {model_id!r}: use only letters, digits, '.', '_' or '-' "
            "(it becomes trevok_<id>.pt)"
        )
    return f"trevok_{text}.pt"


def _resolve_bundle_name(model_name, model_id):
    from trevok_infer.bundle import _clean_bundle_name

    if model_name:
        return _clean_bundle_name(model_name)
    if model_id:
        return _clean_bundle_name(_name_from_id(model_id))
    env_name = os.environ.get("TREVOK_MODEL_NAME")
    if env_name:
        return _clean_bundle_name(env_name)
    env_id = os.environ.get("TREVOK_MODEL_ID")
    if env_id:
        return _clean_bundle_name(_name_from_id(env_id))
    return None


def _effective_save_dir(save_dir, overrides):
    """The run folder a run will write to: a SAVE_DIR override (any case) wins over save_dir,
    as it does when the overrides are applied."""
    for name, value in overrides.items():
        if value is not None and name.upper() == "SAVE_DIR":
            save_dir = value
    return save_dir


def _refuse_overwriting_base(base_bundle, save_dir, resolved_name):
    if not base_bundle:
        return
    folder = cfg.SAVE_DIR if save_dir is None else os.path.abspath(save_dir)
    target = os.path.join(folder, resolved_name or DEFAULT_BUNDLE_NAME)
    try:
        clash = os.path.exists(target) and os.path.samefile(base_bundle, target)
    except OSError:
        clash = False
    if clash:
        raise ValueError(
            f"base_bundle {base_bundle!r} is the file this run would write its new model to "
            f"({target}). Write the new model elsewhere - another output folder, model_name or "
            "model_id - so a failed or partial run can never replace your only copy of the base model."
        )


# ---- base bundle and split check -------------------------------------------------------------


class _LoadedBytes(io.BytesIO):
    """The bundle's bytes as read once, shown by its path in the loader's messages."""

    def __init__(self, data, path):
        super().__init__(data)
        self._path = path

    def __str__(self):
        return str(self._path)


def _read_and_digest(path):
    from trevok_infer._files import open_regular

    with open_regular(path) as f:
        data = f.read()
    digest = hashlib.sha256()
    view = memoryview(data)
    for start in range(0, len(data), 1 << 20):
        digest.update(view[start:start + (1 << 20)])
    return data, digest.hexdigest()


def _open_base_bundle(path, verify_key, require_signature):
    if not path:
        return None
    if os.path.isdir(path):
        raise ValueError(
            f"base_bundle must be a trevok bundle FILE (trevok_*.pt), not a directory: {path!r}"
        )
    if not os.path.isfile(path):
        raise FileNotFoundError(f"base_bundle not found: {path!r}")
    from trevok_infer.bundle import load_bundle, unpack_payload
    from trevok_engine.warm_start import heads_in

    # One read: the digest describes exactly the bytes that were verified and unpacked.
    data, sha256 = _read_and_digest(path)
    payload = load_bundle(_LoadedBytes(data, path), verify_key=verify_key, require_signature=require_signature)
    del data
    folder = tempfile.mkdtemp(prefix="trevok_base_")
    try:
        unpack_payload(payload, folder)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    if verify_key is not None:
        verified = "pinned_key"
    elif require_signature:
        verified = "signature"
    else:
        verified = "none"
    unwritable = []
    meta = {
        "path": os.path.abspath(path),
        "sha256": sha256,
        "verified": verified,
        "heads": heads_in(folder),
        "trained_with": _json_form(payload.get("train_meta"), "train_meta", unwritable),
    }
    if unwritable:
        meta["trained_with_note"] = (
            "the base bundle's training metadata holds values JSON cannot write ("
            + ", ".join(unwritable[:5]) + (", ..." if len(unwritable) > 5 else "")
            + "); they are recorded as their text"
        )
    return {"dir": folder, "meta": meta}


_JSON_TEXT_LIMIT = 200


def _json_form(value, where, unwritable):
    """`value` as JSON can write it: a value it cannot (bytes, a tensor, NaN) becomes its text,
    cut to a few hundred characters, and its place is added to `unwritable`."""
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float) and math.isfinite(value):
        return value
    if isinstance(value, dict):
        return {
            key if isinstance(key, str) else str(key): _json_form(item, f"{where}.{key}", unwritable)
            for key, item in value.items()
        }
    if isinstance(value, (list, tuple)):
        return [_json_form(item, f"{where}[{i}]", unwritable) for i, item in enumerate(value)]
    unwritable.append(where)
    text = str(value)
    return text if len(text) <= _JSON_TEXT_LIMIT else text[:_JSON_TEXT_LIMIT] + "..."


def _split_now():
    from trevok_engine.splits import SPLIT_SCHEME

    return {
        "scheme": SPLIT_SCHEME,
        "seed": int(cfg.RANDOM_SEED),
        "val_ratio": float(cfg.VAL_RATIO),
    }


_PRE_032_NOTE = (
    "the base bundle was trained before trevok 0.3.2 with the old shuffle-based split: most of "
    "this run's validation images were in the base model's training set, so this run's val "
    "metrics will read optimistic. Retrains from this run's bundle onward are not affected."
)


def _as_ratio(value):
    """The ratio as a finite number, or None: NaN and infinity compare as no ratio at all."""
    try:
        ratio = float(value)
    except (TypeError, ValueError):
        return None
    return ratio if math.isfinite(ratio) else None


def _split_check(trained_with):
    now = _split_now()
    if trained_with and not isinstance(trained_with, dict):
        note = (
            f"the base bundle's training metadata is not a record ({type(trained_with).__name__}), "
            "so its split cannot be compared - this run's val metrics may read optimistic"
        )
        return {"clean_val": False, "base": None, "this_run": now, "note": note}
    base = trained_with.get("split") if trained_with else None
    if not base:
        return {"clean_val": False, "base": None, "this_run": now, "note": _PRE_032_NOTE}
    if not isinstance(base, dict):
        note = (
            f"the base bundle's split record is not a record ({type(base).__name__}), "
            "so its split cannot be compared - this run's val metrics may read optimistic"
        )
        return {"clean_val": False, "base": None, "this_run": now, "note": note}
    differing = [key for key in ("scheme", "seed") if base.get(key) != now[key]]
    ratio = _as_ratio(base.get("val_ratio", 0.0))
    # A ratio that is no number counts as a split that cannot be shown to be clean.
    if ratio is None or ratio < now["val_ratio"]:
        differing.append("val_ratio")
    if not differing:
        return {"clean_val": True, "base": base, "this_run": now, "note": None}
    items = ", ".join(f"{key} {base.get(key)!r} vs {now[key]!r} now" for key in differing)
    note = (
        f"the base bundle used a different train/val split ({items}), so this run's validation "
        "set can include images the base model trained on - its val metrics may read optimistic"
    )
    return {"clean_val": False, "base": base, "this_run": now, "note": note}


# ---- YOLO resilience -------------------------------------------------------------------------


_TERMINAL_CODES = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]")


def _plain(text):
    """`text` without terminal colour codes (the YOLO library colours its messages)."""
    return _TERMINAL_CODES.sub("", str(text))


def _mixed_precision_on():
    """Mixed precision runs only with YOLO_AMP on a CUDA device; elsewhere there is no fp16 to retry."""
    if not getattr(cfg, "YOLO_AMP", True):
        return False
    from trevok_infer._heads import is_cuda

    if not is_cuda(cfg.DEVICE):
        return False
    import torch

    return torch.cuda.is_available()


def _train_yolo_with_fp32_fallback(train_fn, images, log, **kw):
    try:
        return train_fn(images=images, log_fn=log, **kw)
    except Exception as first:
        if not _mixed_precision_on():
            raise
        first_text = _plain(first)
    _free_gpu()
    restore = cfg.YOLO_AMP
    log("  AMP (fp16) training failed: " + first_text)
    log("  Retrying once in fp32 (amp=False) — the standard fix for the AMP NaN val-loss on newer GPUs...")
    cfg.YOLO_AMP = False
    try:
        return train_fn(images=images, log_fn=log, **kw)
    finally:
        cfg.YOLO_AMP = restore


def _salvage_yolo_best(save_dir, run_start):
    path = os.path.join(save_dir, _YOLO_BEST)
    try:
        if not os.path.exists(path) or _checkpoint_problem(path):
            return None
        return path if os.path.getmtime(path) >= run_start else None
    except OSError:
        return None


def _checkpoint_problem(path):
    """Why the file at `path` cannot be a head's checkpoint (missing, unreadable, empty), or None."""
    try:
        size = os.path.getsize(path)
    except OSError as e:
        return f"its checkpoint {path} cannot be read: {e.strerror or e}"
    return f"its checkpoint {path} is empty" if size == 0 else None


def _ultralytics_note(plan, polygon_as_seg, version=None):
    yolo_heads = [t for t in plan if route_of(t, polygon_as_seg) == ROUTE_YOLO]
    if not yolo_heads:
        return None
    if version is None:
        try:
            import ultralytics

            version = ultralytics.__version__
        except Exception:
            return None
    match = re.match(r"(\d+)\.(\d+)\.(\d+)", str(version))
    if not match:
        return None
    triple = tuple(int(g) for g in match.groups())
    if triple >= _ULTRA_DIVERGES_FROM:
        return (
            f"Ultralytics {version} is installed. From 8.4.91 on, YOLO training ("
            + ", ".join(yolo_heads)
            + ") diverges on small datasets (measured on 8.4.108 and 8.4.150); trevok supports "
            ">=8.4.52,<8.4.91. Use ultralytics==8.4.90."
        )
    if triple < _ULTRA_SEG_FIXED and POLYGON_TYPE in yolo_heads:
        return (
            f"Ultralytics {version} is installed. 8.4.0-8.4.51 crash YOLO-seg polygon training on "
            "any batch with no assigned object. Use ultralytics==8.4.90."
        )
    return None


# ---- per-head child process ------------------------------------------------------------------


def _cfg_snapshot():
    snap = {}
    for name in sorted(dir(cfg)):
        if not any(c.isalpha() for c in name) or any(c.islower() for c in name):
            continue
        value = getattr(cfg, name, None)
        if isinstance(value, (str, int, float, bool)):
            snap[name] = value
    return snap


def _forwarded_knobs(snap):
    return " ".join(f"{key}={snap[key]}" for key in _DIAG_KEYS if key in snap)


def _child_cmd(task, cfg_path):
    # -P: a folder in the working directory named like a package cannot shadow the engine.
    return [sys.executable, "-P", "-c", _CHILD_BOOTSTRAP, task, cfg_path]


def _run_task_subprocess(task, log):
    from trevok_engine._task_runner import RESULT_SENTINEL

    snap = _cfg_snapshot()
    fd, cfg_path = tempfile.mkstemp(prefix="trevok_cfg_", suffix=".json")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(snap))
        log(f"  (isolating {task} in a subprocess for guaranteed GPU cleanup)")
        log(f"  (forwarding: {_forwarded_knobs(snap)})")
        result = ""
        proc = subprocess.Popen(
            _child_cmd(task, cfg_path),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            encoding="utf-8",
            errors="replace",
            bufsize=1,
        )
        try:
            # Text mode reads universal newlines: "\r", "\n" and "\r\n" each end a line.
            for line in proc.stdout:
                line = line[:-1] if line.endswith("\n") else line
                if line.startswith(RESULT_SENTINEL):
                    result = line[len(RESULT_SENTINEL):].strip()
                    continue
                log(_plain(line))
            status = proc.wait()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        if status != 0:
            raise RuntimeError(f"{task} subprocess exited {status}")
        if not result or not os.path.exists(result):
            raise RuntimeError(f"{task} subprocess produced no checkpoint")
        return result
    finally:
        try:
            os.remove(cfg_path)
        except OSError:
            pass


def _train_task(task, images, log, in_process_fn):
    if cfg.TASK_SUBPROCESS:
        return _run_task_subprocess(task, log)
    return in_process_fn()


# ---- metrics ---------------------------------------------------------------------------------


def _collect_metrics(results):
    import torch

    from trevok_engine import _native

    metrics = {}
    for head, path in (results or {}).items():
        record = {}
        try:
            ckpt = torch.load(path, map_location="cpu", weights_only=True)
            if isinstance(ckpt, dict):
                for key, label in (("best_miou", "mIoU"), ("val_f1", "f1"), ("val_loss", "val_loss")):
                    if key in ckpt:
                        record[label] = _native.metrics_round(float(ckpt[key]))
        except Exception:
            # An Ultralytics best.pt is a whole pickle: its figures are in the run's results.csv.
            try:
                csv_path = os.path.join(os.path.dirname(os.path.dirname(path)), "results.csv")
                if os.path.exists(csv_path):
                    with open(csv_path, "rb") as f:
                        text = f.read().decode("utf-8")
                    record.update(_native.metrics_results_csv(text))
            except (OSError, ValueError, TypeError):
                pass  # no readable results file (none written, a path of None, not UTF-8): no figures
        if record:
            metrics[head] = record
    return metrics


# ---- the pipeline body -----------------------------------------------------------------------


def _elapsed_text(seconds):
    return _native.text_time_span(seconds)


def _log_base_bundle(meta):
    heads = ", ".join(meta.get("heads") or []) or "none"
    log(f"  Base bundle: {meta.get('path')}  (warm start)")
    log(
        f"               sha256 {str(meta.get('sha256'))[:16]}... | verified: {meta.get('verified')}"
        f" | heads: {heads}"
    )
    if meta.get("verified") == "none":
        log(
            "               (not signature-verified - a bundle is executable content; pass "
            "base_verify_key= for bundles you did not produce)"
        )
    if not cfg._BASE_BUNDLE_TRUSTED:
        folder = cfg._BASE_BUNDLE_DIR
        fresh = [t for t, rel in _YOLO_BASE_FILES.items() if folder and os.path.exists(os.path.join(folder, rel))]
        if fresh:
            log(
                "               (YOLO heads start fresh: " + ", ".join(fresh) + " - the base bundle was "
                "not verified with your key; pass base_verify_key= or base_allow_unsigned=True)"
            )


def _run_body():
    """Train every planned head and hand the run to the bundle writer; the bundle path or None."""
    total_start = time.time()
    all_types = list(_ALL_TYPES)

    # Phase 1: opening lines
    log("\n" + _BANNER)
    log("  trevok — Sequential Training Pipeline")
    log(_BANNER)
    log(f"  Dataset    : {cfg.DATASET_PATH}")
    log(f"  Images     : {cfg.IMG_DIR}")
    log(f"  Output     : {cfg.SAVE_DIR}")
    if _base_meta:
        _log_base_bundle(_base_meta)
        if _base_meta.get("trained_with_note"):
            log("  NOTE: " + _base_meta["trained_with_note"])
        _base_meta["split"] = _split_check(_base_meta.get("trained_with"))
        if not _base_meta["split"]["clean_val"]:
            log("  NOTE: " + str(_base_meta["split"]["note"]))

    # Phase 2: paths, dataset, annotation types
    log("\n--- Step 1: Validating paths ---")
    validate_paths()
    log("  All paths OK.")
    log("\n--- Step 2: Loading dataset ---")
    configured = cfg.DATASET_FORMAT
    dataset_fmt = str(configured).strip().lower() if configured else ""
    if not dataset_fmt:
        dataset_fmt = detect_format(cfg.DATASET_PATH)
    log(f"  Format         : {dataset_fmt}")
    images, all_labels = load_dataset(cfg.DATASET_PATH, img_dir=cfg.IMG_DIR, fmt=dataset_fmt, log_fn=log)
    log(f"  Images parsed  : {len(images)}")
    _check_images_found(images)
    log(f"  Labels found   : {list(all_labels)}")
    log("\n--- Step 3: Detecting annotation types ---")
    present_types, counts = count_annotation_types(images)
    log("\n  Annotation types:")
    for t in all_types:
        if t in present_types:
            log(f"    ✓  {t:<12} — {counts.get(t, 0)} annotations")
        else:
            log(f"    ✗  {t:<12} — not present, model will be skipped")
    if not present_types:
        log("\n  ERROR: No annotations found in the dataset.")
        return None

    # Phase 3: the plan
    train_flags = {t: getattr(cfg, _SWITCHES[t]) for t in all_types}
    disabled = sorted(t for t in all_types if not train_flags[t])
    will_train_set = {t for t in present_types if train_flags.get(t)}
    plan = progress.ordered(all_types, will_train_set)
    _refuse_empty_plan(plan, train_flags, present_types)
    plan_index = {t: i + 1 for i, t in enumerate(plan)}
    will_skip = sorted(set(all_types) - set(present_types) | set(disabled))
    if disabled:
        log(f"\n  Disabled    : {disabled}")
    log(f"  Will train  : {plan}")
    log(f"  Will skip   : {will_skip}")
    _check_device(plan)
    ultra_note = _ultralytics_note(plan, cfg.use_polygon_seg())
    if ultra_note:
        log("  NOTE: " + ultra_note)
    os.makedirs(cfg.DATA_DIR, exist_ok=True)
    head_dirs = {h.name: getattr(cfg, h.save_dir_knob) for h in HEADS}
    from trevok_engine.warm_start import clear_record

    for folder in head_dirs.values():
        clear_record(folder)
    log("\n--- Step 4: Training models ---")
    log(_order_line() + "\n")
    results, failures, salvaged_heads = {}, {}, {}
    progress.emit(log, "PLAN", heads=",".join(plan))

    # Phase 4: the heads
    global _heads
    _heads = {"plan": plan, "plan_index": plan_index, "results": results,
              "failures": failures, "salvaged_heads": salvaged_heads}
    try:
        for n, t in enumerate(all_types, start=1):
            _train_head(n, t, images, present_types, plan, plan_index, results, failures, salvaged_heads,
                        total_start)
            _free_gpu()
    finally:
        _heads = None

    # Phase 5: summary, summary file, bundle
    return _finish(total_start, dataset_fmt, present_types, plan, disabled, will_skip, head_dirs,
                   results, failures, salvaged_heads)


def _order_line():
    """The heads in training order, as the run log shows them before the first one trains."""
    return "  Order: " + " → ".join(" ".join(filter(None, (t, _ORDER_NOTES.get(t)))) for t in _ALL_TYPES)


def _train_head(n, t, images, present_types, plan, plan_index, results, failures, salvaged_heads, total_start):
    import importlib

    if not getattr(cfg, _SWITCHES[t]):
        log(f"\n  [{n}/{len(_ALL_TYPES)}] {t.upper()} — disabled in config")
        return
    if t not in present_types:
        log(f"\n  [{n}/{len(_ALL_TYPES)}] {t.upper()} — skipped (no annotations)")
        return
    route = route_of(t, cfg.use_polygon_seg())
    hrnet, yolo = route == ROUTE_HRNET, route == ROUTE_YOLO
    log("\n" + _BANNER)
    log(f"  [{n}/{len(_ALL_TYPES)}] {head_row(t, route).title}")
    log(_BANNER)
    _head_start(t)
    try:
        module = trainer_module(t, hrnet)
        kwargs = {}
        if hrnet:
            from trevok_engine.trevok_data.split_annotations import get_labels_for_type

            kwargs["classes"] = get_labels_for_type(images, t)
            log(f"  {t.capitalize()} classes (auto-derived): {kwargs['classes']}")
        train = importlib.import_module(module).train
        if yolo:

            def _yolo_head(images, log_fn):
                return _train_task(t, images, log_fn, lambda: train(images=images, log_fn=log_fn))

            path = _train_yolo_with_fp32_fallback(_yolo_head, images, log)
        else:
            path = _train_task(t, images, log, lambda: train(images=images, log_fn=log, **kwargs))
        # A trainer that hands back no checkpoint trained nothing, here as in a child process.
        if not path:
            raise RuntimeError(f"{t} trainer produced no checkpoint")
        # An empty file would be packed and then fail every load of this head.
        problem = _checkpoint_problem(path)
        if problem:
            raise RuntimeError(f"{t} trainer finished, but {problem}")
        results[t] = path
    except Exception as e:
        reason = _plain(e)
        log(f"  FAILED: {reason}")
        salvaged = _salvage_yolo_best(getattr(cfg, head_row(t, route).save_dir_knob), total_start) if yolo else None
        if salvaged:
            log("  Recovered best-so-far checkpoint -> bundling it: " + salvaged)
            results[t] = salvaged
            salvaged_heads[t] = reason
        else:
            failures[t] = reason
    _head_end(t)


def _head_start(t):
    """HEAD_START of head t: its place in the plan and the plan's length."""
    progress.emit(log, "HEAD_START", head=t, index=_heads["plan_index"][t], total=len(_heads["plan"]))


def _head_end(t):
    """HEAD_END of head t with its recorded outcome: failed, else salvaged, else ok."""
    if t in _heads["failures"]:
        status = "failed"
    elif t in _heads["salvaged_heads"]:
        status = "salvaged"
    else:
        status = "ok"
    progress.emit(log, "HEAD_END", head=t, status=status)


def _free_gpu():
    """Release the memory a finished stage left cached, so the next head starts clean."""
    free_gpu()


def _finish(total_start, dataset_fmt, present_types, plan, disabled, will_skip, head_dirs,
            results, failures, salvaged_heads):
    from trevok_engine import warm_start

    total_elapsed = _elapsed_text(time.time() - total_start)
    log("\n" + _BANNER)
    log("  Pipeline Complete — Summary")
    log(_THIN)
    log("  Total time : " + total_elapsed)
    log("\n  Trained successfully:")
    if results:
        for t, path in results.items():
            log(f"    ✓  {t:<22} → {path}")
    else:
        log("    None")
    if failures:
        log("\n  Failed:")
        for t, err in failures.items():
            log(f"    ✗  {t:<22} : {err}")
    head_init = warm_start.summarize(plan, head_dirs, active=bool(_base_meta))
    if _base_meta:
        log("\n  Initialisation (base bundle):")
        for t, rec in head_init.items():
            line = f"    {t:<10} {rec.get('init')}"
            if rec.get("reason"):
                line += " - " + str(rec["reason"])
            log(line)
    log("\n  Full log → " + str(cfg.MASTER_LOG))
    log(_BANNER + "\n")

    summary_path = os.path.join(cfg.SAVE_DIR, _SUMMARY_NAME)
    summary = {
        "dataset_path": cfg.DATASET_PATH,
        "dataset_format": dataset_fmt,
        "present_types": list(present_types),
        "heads": list(plan),
        "skipped_types": list(will_skip),
        "disabled_types": list(disabled),
        "results": dict(results),
        "metrics": _collect_metrics(results),
        "failures": dict(failures),
        "salvaged": dict(salvaged_heads),
        "partial": bool(failures or salvaged_heads),
        "base_bundle": _base_meta,
        "head_init": head_init,
        "total_time": total_elapsed,
    }
    write_json_whole(summary_path, summary)
    log("  Summary JSON → " + summary_path)

    bundle_path = None
    bundle_error = None
    try:
        from trevok_engine import __version__
        from trevok_infer.bundle import write_bundle

        train_meta = {"trevok_version": __version__, "split": _split_now()}
        bundle_path = write_bundle(
            cfg.SAVE_DIR,
            results,
            present_types=present_types,
            dataset_format=dataset_fmt,
            log_fn=log,
            sign_key=_sign_key,
            bundle_name=_bundle_name,
            train_meta=train_meta,
        )
        if bundle_path:
            log("  Single-file model → " + str(bundle_path))
    except Exception as e:
        bundle_error = f"{type(e).__name__}: {e}"
        log("  [bundle] skipped: " + bundle_error)

    try:
        with open(summary_path) as f:
            record = json.load(f)
        record["bundle"] = bundle_path
        record["bundle_error"] = bundle_error
        write_json_whole(summary_path, record)
    except Exception as e:
        log(f"  [summary] could not record the bundle outcome: {e}")
    if bundle_error:
        raise RuntimeError("the model bundle was not written: " + bundle_error)
    if plan and not bundle_path:
        raise RuntimeError(_nothing_trained(plan, failures))
    return bundle_path or None


def _nothing_trained(plan, failures):
    reasons = "; ".join(
        f"{t}: {(str(failures[t]).strip().splitlines() or ['failed'])[0]}" for t in plan if t in failures
    )
    if len(failures) == len(plan):
        return "every planned head failed: " + reasons
    return "no head produced a checkpoint to bundle" + (": " + reasons if reasons else "")


# ---- the run ---------------------------------------------------------------------------------


def _remove_earlier_summary(folder):
    try:
        os.remove(os.path.join(folder, _SUMMARY_NAME))
    except FileNotFoundError:
        pass


_LOCK_NAME = ".trevok_train.lock"


def _hold_run_folder(folder):
    """Hold `folder` for this run: another training into it is refused while this one runs.

    An advisory lock on a file in the folder, which names the holder's pid; the system drops
    the lock when the process ends, so a crashed run leaves no lock that blocks the next.
    Returns what `_release_run_folder` takes.
    """
    path = os.path.join(folder, _LOCK_NAME)
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip() or "unknown"
            os.close(fd)
            raise RuntimeError(
                f"run folder {folder} is in use by another training (process {holder}); "
                "wait for it to end or train into another output folder"
            ) from None
        except BaseException:
            os.close(fd)
            raise
        try:
            # A holder that just ended removed the file it locked: lock the one in place.
            current = os.stat(path)
        except FileNotFoundError:
            current = None
        if current is not None and os.path.samestat(current, os.fstat(fd)):
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()}\n".encode("ascii"), 0)
            return fd, path
        os.close(fd)


def _release_run_folder(lock):
    fd, path = lock
    try:
        os.remove(path)
    except OSError:
        pass
    os.close(fd)


def run(
    dataset=None,
    images=None,
    save_dir=None,
    log_fn=None,
    sign_key=None,
    model_name=None,
    model_id=None,
    base_bundle=None,
    base_verify_key=None,
    base_require_signature=False,
    base_allow_unsigned=False,
    **overrides,
):
    """Train every head the dataset supports and write one bundle; returns its path or None.

    The path is the bundle this run wrote; a dataset with no annotations returns None, whatever an
    earlier run left in the folder, and a choice of heads none of which has annotations of its kind
    in the dataset is refused with ValueError once the dataset is read. A run
    whose bundle could not be written, or whose every planned head failed, raises RuntimeError
    with the reason after its summary is written; an earlier bundle stays as it was. A second
    run into the folder of a running one is refused. `sign_key` (32 raw ed25519 private-key
    bytes or a key file path) is checked before anything trains and goes to the bundle writer. A base bundle's
    YOLO heads are unpickled only when it was verified with `base_verify_key`, or when
    `base_allow_unsigned` says the caller trusts it; its HRNet and tag heads load weights-only.
    """
    global _log_fn, _log_file, _sign_key, _bundle_name, _base_meta

    # Path objects are kept as text: the summary file and the child snapshot hold only text.
    sign_key, base_bundle, base_verify_key = (cfg._path_text(v) for v in (sign_key, base_bundle, base_verify_key))
    if sign_key:
        from trevok_infer.signing import check_private_key

        # Refused now, not after every head has trained.
        check_private_key(sign_key)
    resolved_name = _resolve_bundle_name(model_name, model_id)
    _refuse_overwriting_base(base_bundle, _effective_save_dir(save_dir, overrides), resolved_name)
    base = _open_base_bundle(base_bundle, base_verify_key, base_require_signature)
    bundle_path = None
    try:
        cfg.apply_overrides(dataset=dataset, images=images, save_dir=save_dir, **overrides)
        trusted = base is not None and (base_verify_key is not None or bool(base_allow_unsigned))
        cfg._set_run_state(_BASE_BUNDLE_DIR=base["dir"] if base else "", _BASE_BUNDLE_TRUSTED=trusted)
        _check_before_training(log_fn)
        os.makedirs(cfg.SAVE_DIR, exist_ok=True)
        lock = _hold_run_folder(cfg.SAVE_DIR)
        try:
            _remove_earlier_summary(cfg.SAVE_DIR)
            _set_seed(int(cfg.RANDOM_SEED))
            _log_fn = log_fn
            _sign_key = sign_key
            _bundle_name = resolved_name
            _base_meta = base["meta"] if base else None
            if not log_fn:
                _log_file = open(cfg.MASTER_LOG, "w", encoding="utf-8", buffering=1)
            bundle_path = _run_body()
        finally:
            if _log_file is not None:
                _log_file.close()
            _log_file = _log_fn = _sign_key = _bundle_name = None
            _release_run_folder(lock)
    finally:
        _base_meta = None
        cfg._set_run_state(_BASE_BUNDLE_DIR="", _BASE_BUNDLE_TRUSTED=False)
        if base is not None:
            shutil.rmtree(base["dir"], ignore_errors=True)
    return bundle_path


def main():
    run()


if __name__ == "__main__":
    from trevok_infer._errors import run_reporting_errors

    # A user's error ends the program in one line, as the command line's do.
    sys.exit(run_reporting_errors(lambda: main() or 0))
