"""trevok: train on a dataset, detect with a bundle, make signing keys, sign and verify bundles.

Errors a user can cause (a missing file, a wrong key, a failed verification, an unreadable
dataset) end the command with one line "error: ..." and status 1; TREVOK_DEBUG=1 shows the
traceback instead. Refusals print their text and end with status 1, usage errors with status 2.
"""

import argparse
import inspect
import os
import sys

from trevok_infer import cli as _infer_cli
from trevok_infer._errors import reconfigure_streams, run_reporting_errors

_BASE_SCOPE_REFUSAL = (
    "--base-verify-key / --base-require-signature / --base-allow-unsigned only apply with --base-bundle"
)

_BASE_REFUSAL = "\n".join(
    [
        "refusing to load an unverified --base-bundle: a trevok bundle is executable content "
        "(its YOLO sub-models run code at load time).",
        "  --base-verify-key <key>.pub   verify it was signed by a key you trust  (recommended)",
        "  --base-require-signature      require a valid signature (integrity only, not authenticity)",
        "  --base-allow-unsigned         load anyway, e.g. a bundle you trained yourself",
    ]
)

_BASE_UNSIGNED_NOTICE = (
    "! --base-allow-unsigned: loading the base bundle with NO verification — only do this for "
    "bundles you trust."
)

_SIGN_WARNING = (
    "! Signing vouches for EVERY byte embedded in this bundle (its YOLO sub-models execute code "
    "when loaded). Sign only a bundle you produced or have fully vetted — signing one you received "
    "launders your trust onto its contents."
)

def _trevok():
    from trevok_engine.api import Trevok

    return Trevok


def _train_parameter_names(trevok_cls):
    params = inspect.signature(trevok_cls.train).parameters.values()
    return {p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}


def _add_train(sub):
    p = sub.add_parser("train", help="train models on your dataset")
    p.add_argument("--dataset", required=True, help="annotation file/folder (CVAT XML, COCO, YOLO, VOC, LabelMe)")
    p.add_argument("--images", required=True, help="folder of images")
    p.add_argument("--output", default=None, help="output folder (default: ./trevok_output)")
    p.add_argument("--epochs", type=int, default=None, help="epoch budget applied to every task")
    p.add_argument(
        "--batch",
        type=int,
        default=None,
        help="batch size for the YOLO + tag heads (the HRNet seg heads keep their own small default to "
        "avoid OOM; set --set POLYGON_SEG_BATCH_SIZE=N to change theirs)",
    )
    p.add_argument(
        "--imgsz",
        type=int,
        default=None,
        help="training image size for every task (default 640); raise it (e.g. 1280) to detect small "
        "objects better",
    )
    p.add_argument(
        "--amp",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="mixed-precision (fp16) YOLO training (default on); --no-amp forces fp32 (fixes NaN "
        "val-loss on new GPUs such as Blackwell)",
    )
    p.add_argument("--device", default=None, help='"cuda" or "cpu"')
    p.add_argument("--format", default=None, help="force dataset format (cvat/coco/yolo/voc/labelme)")
    p.add_argument("--tasks", default=None, help="comma-separated subset of bbox,polygon,keypoint,polyline,tag")
    p.add_argument(
        "--set",
        dest="overrides",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="set any config key (repeatable), e.g. --set YOLO_LR=0.005 --set YOLO_PATIENCE=50 --set "
        "RANDOM_SEED=0. Use trevok key names, not Ultralytics ones (lr/patience/imgsz/amp are exposed "
        "as --epochs/--batch/--imgsz/--amp or YOLO_LR/YOLO_PATIENCE)",
    )
    p.add_argument(
        "--sign-key",
        metavar="PATH",
        default=None,
        help="ed25519 private key to sign the produced trevok_model.pt with (see `trevok keys generate`)",
    )
    p.add_argument(
        "--model-name",
        metavar="NAME",
        default=None,
        help="output bundle filename (default: trevok_model.pt), e.g. trevok_lettuce_v3.pt",
    )
    p.add_argument(
        "--id",
        dest="model_id",
        metavar="ID",
        default=None,
        help="shortcut: name the bundle trevok_<ID>.pt (ignored if --model-name is given)",
    )
    p.add_argument(
        "--base-bundle",
        metavar="PATH",
        default=None,
        help="continue training from a previous trevok bundle: every head starts from its best "
        "checkpoint in PATH (classes matched by name; new classes start fresh)",
    )
    p.add_argument(
        "--base-verify-key",
        metavar="PATH",
        default=None,
        help="ed25519 PUBLIC key the --base-bundle must be signed by (recommended — a bundle is "
        "executable content)",
    )
    p.add_argument(
        "--base-require-signature",
        action="store_true",
        help="refuse a --base-bundle without a valid signature (integrity only; pin a signer with "
        "--base-verify-key)",
    )
    p.add_argument(
        "--base-allow-unsigned",
        action="store_true",
        help="load the --base-bundle with NO verification — only for bundles you produced or "
        "otherwise fully trust",
    )
    return p


def _add_predict(sub):
    return _infer_cli._add_predict(sub)


def _add_keys(sub):
    p = sub.add_parser("keys", help="manage bundle signing keys")
    keys = p.add_subparsers(dest="keys_command", required=True)
    g = keys.add_parser("generate", help="create an ed25519 signing keypair")
    g.add_argument("--out", required=True, metavar="PATH", help="private key path; public key is written to PATH.pub")
    return p


def _add_sign(sub):
    p = sub.add_parser("sign", help="sign an existing trevok_model.pt")
    p.add_argument("model", help="path to trevok_model.pt")
    p.add_argument("--key", required=True, metavar="PATH", help="ed25519 private key to sign with")
    p.add_argument("--out", metavar="PATH", default=None, help="write the signed bundle here (default: in place)")
    return p


def _add_verify(sub):
    return _infer_cli._add_verify(sub)


def _parser():
    parser = argparse.ArgumentParser(
        prog="trevok", description="Universal auto-annotator — train on your dataset and detect."
    )
    sub = parser.add_subparsers(dest="command", required=True)
    _add_train(sub)
    _add_predict(sub)
    _add_keys(sub)
    _add_sign(sub)
    _add_verify(sub)
    return parser


def _set_value(text):
    low = text.strip().lower()
    if low == "true":
        return True
    if low == "false":
        return False
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _parse_set(pairs):
    overrides = {}
    for item in pairs:
        if "=" not in item:
            raise SystemExit(f"--set expects KEY=VALUE, got: {item!r}")
        key, value = item.split("=", 1)
        overrides[key.strip()] = _set_value(value)
    return overrides


def _tasks(text):
    if not text:
        return None
    return [name.strip() for name in text.split(",")]


def _train(args):
    tasks = _tasks(args.tasks)
    trusted = bool(args.base_verify_key) or args.base_require_signature or args.base_allow_unsigned
    if not args.base_bundle:
        if trusted:
            raise SystemExit(_BASE_SCOPE_REFUSAL)
    elif not trusted:
        raise SystemExit(_BASE_REFUSAL)
    elif args.base_allow_unsigned and not (args.base_verify_key or args.base_require_signature):
        print(_BASE_UNSIGNED_NOTICE, file=sys.stderr)

    overrides = _parse_set(args.overrides)
    trevok_cls = _trevok()
    # A key spelled like one of train's own parameters would collide with it in the call.
    taken = _train_parameter_names(trevok_cls)
    for key in overrides:
        if key in taken:
            raise SystemExit(
                f"--set {key}=...: {key!r} is a parameter of train, not a configuration key "
                "(configuration keys are upper case)"
            )
    trust = {"base_allow_unsigned": True} if args.base_allow_unsigned else {}
    path = trevok_cls().train(
        dataset=args.dataset,
        images=args.images,
        output=args.output,
        epochs=args.epochs,
        batch=args.batch,
        imgsz=args.imgsz,
        amp=args.amp,
        device=args.device,
        format=args.format,
        tasks=tasks,
        sign_key=args.sign_key,
        model_name=args.model_name,
        model_id=args.model_id,
        base_bundle=args.base_bundle,
        base_verify_key=args.base_verify_key,
        base_require_signature=args.base_require_signature,
        **trust,
        **overrides,
    )
    print()
    if path:
        print(f"Model bundle -> {path}")
        if args.sign_key:
            print("Signed. Recipients should verify with the matching .pub:")
            print(f"  trevok predict --model {path} --verify-key <key>.pub ...")
    else:
        print("No model produced (no trainable annotations found).")
    return 0


def _predict(args):
    return _infer_cli.run_predict(args, _trevok())


def _keys_generate(args):
    for path in (args.out, args.out + ".pub"):
        if os.path.lexists(path):
            raise SystemExit(f"error: {path} already exists; keys generate never replaces a key — choose another --out")
    from trevok_infer.signing import generate_keypair

    private, public = generate_keypair(args.out)
    print(f"private key -> {private}   (keep secret; never distribute)")
    print(f"public  key -> {public}    (give to anyone who runs your models)")
    return 0


def _sign(args):
    print(_SIGN_WARNING, file=sys.stderr)
    from trevok_infer.bundle import load_bundle, save_payload
    from trevok_infer.signing import sign_payload

    payload = load_bundle(args.model)
    payload["signature"] = sign_payload(payload, args.key)
    target = args.out or args.model
    save_payload(payload, target)
    print(f"signed -> {target}")
    return 0


def _dispatch(parser, args):
    if args.command == "train":
        return _train(args)
    if args.command == "predict":
        return _predict(args)
    if args.command == "keys" and args.keys_command == "generate":
        return _keys_generate(args)
    if args.command == "sign":
        return _sign(args)
    if args.command == "verify":
        return _infer_cli._verify(args)
    parser.error("unknown command")


def main(argv=None):
    reconfigure_streams([sys.stdout], encoding="utf-8")
    parser = _parser()
    args = parser.parse_args(argv)
    return run_reporting_errors(lambda: _dispatch(parser, args))


if __name__ == "__main__":
    raise SystemExit(main())
