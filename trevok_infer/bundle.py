"""The single-file model bundle: every best checkpoint of a run, with its sidecar files, in one
PyTorch checkpoint file that holds plain values only.

A bundle is loaded behind a torch-version gate, with the weights-only loader, a format-tag check
and, when asked, a signature check; only then are its files written out, under key rules that keep
every written file inside the target folder. Run as a program, the module lists or unpacks one.
"""

from __future__ import annotations

import argparse
import codecs
import os
import pathlib
import pickle
import re
import sys
import types
from collections.abc import Callable, Iterable, Mapping

import torch

from trevok_infer._files import open_regular, save_whole
from trevok_infer._heads import HEADS, ROUTE_HRNET, ROUTE_TAG, ROUTE_YOLO

BUNDLE_NAME = "trevok_model.pt"
BUNDLE_FORMAT = "trevok-bundle/v1"
# Weights-only loading is exploitable before 2.6.0 (CVE-2025-32434) and before 2.10.0
# (CVE-2026-24747); a bundle is opened before its signature can be checked.
_MIN_SAFE_TORCH = (2, 10, 0)


def _torch_version_tuple():
    match = re.match(r"([0-9]+)\.([0-9]+)\.([0-9]+)", str(torch.__version__ or ""))
    return tuple(int(g) for g in match.groups()) if match else (0, 0, 0)


def _assert_safe_loader():
    if os.environ.get("TREVOK_ALLOW_UNSAFE_TORCH"):
        return
    if _torch_version_tuple() < _MIN_SAFE_TORCH:
        raise RuntimeError(
            f"trevok refuses to load a model bundle on torch {torch.__version__}: "
            "torch.load(weights_only=True) is not a trustworthy sandbox before 2.10.0 "
            "(CVE-2025-32434, CVE-2026-24747), so a malicious bundle could execute code at "
            "load time — before its signature is ever checked. Upgrade to torch>=2.10.0. "
            "Set TREVOK_ALLOW_UNSAFE_TORCH=1 to override at your own risk "
            "(only for bundles you produced yourself)."
        )


# "polygon_classes.json", "kp_classes.json", "polyline_classes.json", "tag_names.json"
_SIDECAR_NAMES = [h.sidecar for h in HEADS if h.sidecar]


def _quoted(value):
    return repr(value if value is None or isinstance(value, str) else str(value))


def _clean_bundle_name(name):
    if not name:
        return None
    part = str(name).strip().replace("\\", "/").rstrip("/").rsplit("/", 1)[-1]
    if part in ("", ".", "..") or ":" in part:
        raise ValueError(
            f"invalid model name {_quoted(name)}: give a plain filename like trevok_lettuce_v3.pt"
        )
    if not part.lower().endswith(".pt"):
        part += ".pt"
    return part


def _relkey(path, root):
    return os.path.relpath(path, root).replace("\\", "/")


def _inside_key(path, root):
    # The resolved pair catches a run folder reached through a link under another name.
    resolved = (os.path.realpath(path), os.path.realpath(root))
    for p, r in ((path, root), resolved):
        try:
            key = _relkey(p, r)
        except ValueError:
            continue
        if key == ".." or key.startswith("../") or os.path.isabs(key):
            continue
        return key
    return None


# The checkpoint kind of each route.
_ROUTE_KINDS = {ROUTE_HRNET: "seg", ROUTE_YOLO: "yolo", ROUTE_TAG: "tag"}
# (sub-folders, file name, kind) of every row's best checkpoint, the ones under sub-folders (a
# YOLO head's train/weights) first: a tag row's best.pt matches only what they do not.
_KIND_RULES = sorted(
    {(os.path.dirname(h.best).replace(os.sep, "/"), os.path.basename(h.best), _ROUTE_KINDS[h.route]) for h in HEADS},
    key=lambda rule: (not rule[0], rule),
)


def _kind_for(relpath):
    last = relpath.rsplit("/", 1)[-1]
    for folders, name, kind in _KIND_RULES:
        if name == last and (not folders or f"/{folders}/" in relpath):
            return kind
    return "unknown"


def _megabytes(files):
    return sum(len(data) for data in files.values()) / 1e6


class _PayloadPickler(pickle._Pickler):
    """The default checkpoint pickle, except that an empty byte string takes the form every other
    byte string has: the default one calls `bytes`, which the weights-only loader refuses."""

    dispatch = dict(pickle._Pickler.dispatch)

    def _save_bytes(self, obj):
        if obj or self.proto >= 3:
            pickle._Pickler.save_bytes(self, obj)
        else:
            self.save_reduce(codecs.encode, ("", "latin1"), obj=obj)

    dispatch[bytes] = _save_bytes


_PAYLOAD_PICKLE = types.SimpleNamespace(__name__="trevok_payload_pickle", Pickler=_PayloadPickler)


def save_payload(payload, path):
    """Save a BundlePayload whole at `path`, in a form the weights-only loader reads back."""
    # Flushed to the device before the rename, so a crash cannot leave a short bundle in place.
    save_whole(payload, path, fsync=True, pickle_module=_PAYLOAD_PICKLE)


def write_bundle(
    save_dir: str | os.PathLike[str],
    results: Mapping[str, str | os.PathLike[str] | None] | None,
    present_types: Iterable[str] | None = None,
    dataset_format: str | None = None,
    log_fn: Callable[[str], object] = print,
    sign_key: bytes | str | os.PathLike[str] | None = None,
    bundle_name: str | None = None,
    train_meta: Mapping[str, object] | None = None,
) -> str | None:
    """Pack every best checkpoint of a run, with its sidecar files, into one bundle file.

    `results` maps a head type to its best checkpoint path inside `save_dir` (a missing
    file or None is left out); `present_types` and `dataset_format` are recorded as given,
    `train_meta` (when non-empty) as a plain map. With `sign_key` (32 raw private key bytes
    or a key file) the payload is signed. The file is named by the last part of
    `bundle_name` (".pt" added when missing), else trevok_model.pt, inside `save_dir`, and
    appears whole by one rename. Returns its path, or None when no checkpoint exists.

    Raises RuntimeError for a checkpoint outside `save_dir`, ValueError for a bundle name
    without a usable file name (".", "..", a ":"), ValueError or FileNotFoundError for a
    signing key that is none, ImportError when signing without the cryptography package,
    and OSError from disk.
    """
    files = {}
    tasks = {}

    def _add(abs_path):
        if not abs_path or not os.path.exists(abs_path):
            return None
        key = _inside_key(abs_path, save_dir)
        if key is None:
            raise RuntimeError(
                f"cannot bundle {abs_path}: it is not inside {save_dir} "
                "(bundle keys are relative to the run folder; unpacking would reject it)"
            )
        with open(abs_path, "rb") as f:
            files[key] = f.read()
        return key

    for head, checkpoint in (results or {}).items():
        key = _add(checkpoint)
        if key is None:
            continue
        folder = os.path.dirname(os.fspath(checkpoint))
        sidecars = [k for k in (_add(os.path.join(folder, n)) for n in _SIDECAR_NAMES) if k]
        tasks[head] = {"weights": key, "kind": _kind_for(key), "sidecars": sidecars}

    if not files:
        log_fn("  [bundle] nothing to bundle — no checkpoints found.")
        return None

    payload = {
        "format": BUNDLE_FORMAT,
        "dataset_format": dataset_format,
        "present_types": list(present_types) if present_types is not None else [],
        "tasks": tasks,
        "files": files,
    }
    if train_meta:
        payload["train_meta"] = dict(train_meta)
    if sign_key:
        from trevok_infer.signing import sign_payload

        payload["signature"] = sign_payload(payload, sign_key)

    path = os.path.join(save_dir, _clean_bundle_name(bundle_name) or BUNDLE_NAME)
    save_payload(payload, path)

    log_fn(f"  [bundle] wrote {len(files)} file(s) ({_megabytes(files):.1f} MB) → {path}")
    for head, task in tasks.items():
        log_fn(f"    • {str(head):<10} {task['kind']:<5} {task['weights']}")
    if sign_key:
        log_fn("    • signed (ed25519) — recipients verify with the matching .pub")
    return path


def _read_payload(bundle_path):
    """The file's top-level value, read weights-only; anything the loader refuses is no bundle.

    Empty, truncated or foreign files (an image, text, a pickle holding code) all end here,
    and the loader's own advice to load the file without its safeguard is not passed on.
    """
    try:
        if isinstance(bundle_path, (str, bytes, os.PathLike)):
            # A FIFO or a device given as the bundle would stall or flood the loader.
            with open_regular(bundle_path) as f:
                return torch.load(f, map_location="cpu", weights_only=True)
        return torch.load(bundle_path, map_location="cpu", weights_only=True)
    except OSError:
        raise
    except EOFError:
        raise RuntimeError(f"{bundle_path} is not a trevok bundle (the file is empty)") from None
    except Exception:
        raise RuntimeError(
            f"{bundle_path} is not a trevok bundle (not a readable bundle file: damaged, "
            "truncated or another kind of file)"
        ) from None


def _is_task_entry(task):
    return (
        isinstance(task, dict)
        and isinstance(task.get("weights"), str)
        and isinstance(task.get("kind"), str)
        and isinstance(task.get("sidecars", []), list)
    )


def _payload_fault(payload):
    """What keeps a payload with the right format tag from being used, or None.

    Signing, verifying, unpacking and the listing read these entries; a payload written by
    anything but `write_bundle` would otherwise fail deep inside one of them.
    """
    files = payload.get("files")
    if not isinstance(files, dict) or not all(
        isinstance(k, str) and isinstance(v, (bytes, bytearray)) for k, v in files.items()
    ):
        return 'its "files" entry is not a map of file names to bytes'
    tasks = payload.get("tasks", {})
    if not isinstance(tasks, dict) or not all(_is_task_entry(t) for t in tasks.values()):
        return 'its "tasks" entry is not a map of task records'
    if not isinstance(payload.get("present_types", []), (list, type(None))):
        return 'its "present_types" entry is not a list'
    return None


def load_bundle(
    bundle_path: str | os.PathLike[str],
    verify_key: bytes | str | os.PathLike[str] | None = None,
    require_signature: bool = False,
) -> dict:
    """Read a bundle file into its payload map, checking it before anything uses it.

    The file is read with PyTorch's weights-only loader (refused on a torch before 2.10.0
    unless TREVOK_ALLOW_UNSAFE_TORCH is set) and must carry the trevok bundle format tag.
    With `verify_key` (a pinned Ed25519 public key: 32 raw bytes or a .pub file) the
    signature must be that key's; else with `require_signature` it must match the key the
    bundle carries (integrity only). Returns the payload as loaded, the same object each
    caller may change and save again; nothing is written to disk.

    Raises RuntimeError for an unsafe torch, a file that is no (usable) bundle and every
    failed verification; OSError when the bundle or a key file cannot be opened; ImportError
    when a signature is checked without the cryptography package.
    """
    _assert_safe_loader()
    payload = _read_payload(bundle_path)
    if not isinstance(payload, dict) or payload.get("format") != BUNDLE_FORMAT:
        raise RuntimeError(
            f"{bundle_path} is not a trevok bundle (expected format {_quoted(BUNDLE_FORMAT)})."
        )
    fault = _payload_fault(payload)
    if fault:
        raise RuntimeError(f"{bundle_path} is not a usable trevok bundle ({fault})")
    if verify_key is not None:
        from trevok_infer.signing import verify_payload

        verify_payload(payload, verify_key)
    elif require_signature:
        from trevok_infer.signing import verify_self_signed

        try:
            verify_self_signed(payload)
        except RuntimeError as exc:
            raise RuntimeError(f"{bundle_path}: {exc} (require_signature=True)") from exc
    return payload


def _is_within(path, root):
    # Compared by components: a root such as "/" already ends with a separator.
    p = pathlib.PurePath(os.path.normcase(path)).parts
    r = pathlib.PurePath(os.path.normcase(root)).parts
    return p[: len(r)] == r


def _safe_dest(into_dir, rel):
    root = os.path.realpath(into_dir)
    if not isinstance(rel, str) or os.path.isabs(rel) or rel.startswith(("/", "\\")):
        raise RuntimeError("unsafe path in bundle: " + _quoted(rel))
    parts = [p for p in rel.split("/") if p not in ("", ".")]
    if not parts or any(
        p == ".." or os.path.isabs(p) or ":" in p or "\\" in p or "\0" in p for p in parts
    ):
        raise RuntimeError("unsafe path in bundle: " + _quoted(rel))
    dst = os.path.realpath(os.path.join(root, *parts))
    if not _is_within(dst, root):
        raise RuntimeError("bundle path escapes target dir: " + _quoted(rel))
    return dst


def unpack_payload(payload: Mapping[str, object], into_dir: str | os.PathLike[str]) -> str | os.PathLike[str]:
    """Write every packed file of a loaded payload under `into_dir`, at its bundle key.

    The folder is created when missing. Every key is checked first: one that is absolute,
    climbs out with "..", or resolves outside `into_dir` (through a link) refuses the whole
    payload with RuntimeError before any file is written. Existing files are replaced.
    Returns `into_dir` exactly as passed (a relative folder stays relative). A payload
    without "files" raises KeyError; OSError comes from disk.
    """
    os.makedirs(into_dir, exist_ok=True)
    # Every key is checked before the first file is written: a refused bundle writes nothing.
    targets = [(_safe_dest(into_dir, rel), data) for rel, data in payload["files"].items()]
    for dst, data in targets:
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "wb") as f:
            f.write(data)
    return into_dir


def unpack_bundle(bundle_path, into_dir, verify_key=None, require_signature=False):
    payload = load_bundle(bundle_path, verify_key=verify_key, require_signature=require_signature)
    return unpack_payload(payload, into_dir)


def _print_listing(payload):
    present = payload.get("present_types")
    print(f"format         : {payload['format']}")
    print(f"dataset_format : {payload.get('dataset_format')}")
    shown = "None" if present is None else "[" + ", ".join(_quoted(t) for t in present) + "]"
    print(f"present_types  : {shown}")
    print("tasks:")
    for head, task in (payload.get("tasks") or {}).items():
        line = f"  {str(head):<10} {str(task['kind']):<5} {task['weights']}"
        if task.get("sidecars"):
            line += "  (+ " + ", ".join(map(str, task["sidecars"])) + ")"
        print(line)
    files = payload["files"]
    print(f"files          : {len(files)} ({_megabytes(files):.1f} MB)")


def _cli(argv=None):
    from trevok_infer._errors import run_reporting_errors

    parser = argparse.ArgumentParser(description="Inspect or unpack a trevok model bundle.")
    parser.add_argument("bundle", help="path to trevok_model.pt")
    parser.add_argument("--unpack", action="store_true", help="write the per-task checkpoints back to disk")
    parser.add_argument("--into", metavar="DIR", default=None, help="target folder for --unpack")
    parser.add_argument("--list", action="store_true", help="list the tasks/files in the bundle")
    args = parser.parse_args(argv)
    return run_reporting_errors(lambda: _run_cli(args))


def _run_cli(args):
    payload = load_bundle(args.bundle)
    if args.list or not args.unpack:
        _print_listing(payload)
    if args.unpack:
        target = args.into or os.path.join(os.path.dirname(os.path.abspath(args.bundle)), "unpacked")
        unpack_bundle(args.bundle, target)
        print(f"unpacked → {target}")
    return 0


if __name__ == "__main__":
    from trevok_infer._errors import reconfigure_streams

    reconfigure_streams([sys.stdout, sys.stderr], errors="replace")
    raise SystemExit(_cli())
