"""trevok-infer: detect with a trained bundle, or check a bundle's signature.

Errors a user can cause end the command with "error: <message>" and status 1
(TREVOK_DEBUG=1 shows the traceback); refusals print their text and end with status 1.
"""

import argparse
import errno
import os
import shutil
import sys
import tempfile

from trevok_infer._errors import reconfigure_streams, run_reporting_errors

_REFUSAL = "\n".join(
    [
        "refusing to load an unverified bundle: a trevok_model.pt is executable content "
        "(its YOLO sub-models run code at load time).",
        "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)",
        "  --require-signature      require a valid signature (integrity only, not authenticity)",
        "  --allow-unsigned         load anyway, at your own risk",
    ]
)

_UNSIGNED_WARNING = (
    "! --allow-unsigned: loading with NO verification. A trevok_model.pt is executable "
    "content — only do this for bundles you trust."
)

_SELF_SIGNED = (
    "! --require-signature: the signature proves the bundle intact, not who signed it — anyone "
    "can sign a bundle. "
)
_SELF_SIGNED_WARNING = _SELF_SIGNED + (
    "Its YOLO sub-models load restricted (Ultralytics model classes only); pass --verify-key "
    "<key>.pub to pin a signer you trust."
)
_SELF_SIGNED_FULL_WARNING = _SELF_SIGNED + (
    "With --allow-unsigned its YOLO sub-models load in full, and can run code: only do this for "
    "bundles you trust."
)


def _add_predict(sub):
    p = sub.add_parser("predict", help="run a trained model on images")
    p.add_argument("--model", required=True, help="trevok_model.pt bundle (or an unpacked folder)")
    p.add_argument("--source", required=True, help="image file or folder to label")
    p.add_argument(
        "--output",
        default="trevok_predictions",
        help="output folder for annotated images + CVAT/COCO",
    )
    p.add_argument("--device", default=None, help='"cuda" or "cpu"')
    p.add_argument(
        "--verify-key",
        metavar="PATH",
        default=None,
        help="ed25519 PUBLIC key the bundle must be signed by. Strongly recommended for any "
        "model you did not produce yourself — a bundle is executable content.",
    )
    p.add_argument(
        "--require-signature",
        action="store_true",
        help="refuse a bundle without a valid signature (integrity only; does not verify WHO "
        "signed it, so its YOLO sub-models load restricted — pass --verify-key to pin a trusted signer)",
    )
    p.add_argument(
        "--allow-unsigned",
        action="store_true",
        help="load the bundle with NO verification — a bundle is executable content, so only "
        "use this for bundles you produced or otherwise fully trust",
    )
    return p


def _add_verify(sub):
    p = sub.add_parser("verify", help="check a bundle's signature")
    p.add_argument("model", help="path to trevok_model.pt")
    p.add_argument(
        "--key", required=True, metavar="PATH", help="ed25519 PUBLIC key the bundle must be signed by"
    )
    return p


def _parser():
    parser = argparse.ArgumentParser(
        prog="trevok-infer", description="Run a trained trevok model (detection only)."
    )
    sub = parser.add_subparsers(dest="command", required=True)
    _add_predict(sub)
    _add_verify(sub)
    return parser


def trust_refusal(args):
    """The refusal text when the user chose no verification, else None; the choice's warning goes
    to standard error (a self-signed check and an unsigned load both vouch for nobody)."""
    if not (args.verify_key or args.require_signature or args.allow_unsigned):
        return _REFUSAL
    if args.verify_key:
        return None
    if not args.require_signature:
        print(_UNSIGNED_WARNING, file=sys.stderr)
    else:
        print(_SELF_SIGNED_FULL_WARNING if args.allow_unsigned else _SELF_SIGNED_WARNING, file=sys.stderr)
    return None


def _trust_gate(args):
    """Refuses a load the user chose no verification for; warns of one that vouches for nobody."""
    refusal = trust_refusal(args)
    if refusal:
        raise SystemExit(refusal)


def _check_writable_output(output):
    """Refuse, before any work, an output that is a file or a folder that cannot be made or written."""
    if os.path.exists(output) and not os.path.isdir(output):
        raise NotADirectoryError(f"output {output!r} is a file, not a folder")
    folder = os.path.abspath(output)
    while not os.path.isdir(folder):
        parent = os.path.dirname(folder)
        if os.path.exists(folder) or parent == folder:
            raise NotADirectoryError(f"output {output!r} cannot be created: {folder!r} is not a folder")
        folder = parent
    try:
        shutil.rmtree(tempfile.mkdtemp(prefix=".trevok_write_check_", dir=folder))
    except OSError as exc:
        raise PermissionError(f"output {output!r} cannot be written ({exc.strerror or exc} in {folder!r})") from None


def _check_inputs(args):
    """What opening the model and walking the source would refuse, said as they say it, before any work."""
    if not os.path.exists(args.model):
        raise FileNotFoundError(f"model source not found: {args.model}")
    if not os.path.exists(args.source):
        raise FileNotFoundError(f"predict source not found: {args.source!r}")
    if args.verify_key and not os.path.isfile(args.verify_key):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), args.verify_key)
    _check_writable_output(args.output)


def _save_and_report(results, output):
    for path, reason in results.skipped:
        print(f"skipped {path}: {reason}", file=sys.stderr)
    if len(results) == 0 and results.skipped:
        raise RuntimeError(f"no image could be read ({len(results.skipped)} input(s) skipped); nothing written")
    results.save(output)
    n_det = sum(len(dets) for dets in results)
    print()
    print(f"{len(results)} image(s), {n_det} detection(s) -> {output}")


def run_predict(args, open_model):
    """The predict command: refuse before the model is loaded, then detect, report and save."""
    _trust_gate(args)
    _check_inputs(args)
    model = open_model(
        args.model,
        device=args.device,
        verify_key=args.verify_key,
        require_signature=args.require_signature,
        allow_unsigned=args.allow_unsigned,
    )
    _save_and_report(model.predict(args.source), args.output)
    return 0


def _predict(args):
    from trevok_infer.model import TrevokModel

    return run_predict(args, TrevokModel)


def _verify(args):
    from trevok_infer.bundle import load_bundle

    load_bundle(args.model, verify_key=args.key)
    print(f"OK: {args.model} is signed by {args.key}")
    return 0


def main(argv=None):
    reconfigure_streams([sys.stdout], encoding="utf-8")
    args = _parser().parse_args(argv)
    return run_reporting_errors(lambda: _predict(args) if args.command == "predict" else _verify(args))


if __name__ == "__main__":
    raise SystemExit(main())
