"""The whole job on the CPU: dataset → trained, signed bundle → annotated unseen images → scores.

    python -m demo.run                       # what `make demo` runs
    python -m demo.run --train 8 --holdout 2 --size 64 --epochs 1   # a quick pass

Every step is the real command line (`trevok keys generate`, `trevok train`, `trevok verify`,
`trevok predict`), run as a child process so its progress streams as a user would see it.
All three HRNet heads (HRNet polygons chosen with POLYGON_USE_SEG) and the YOLO box head train
in the main run; the YOLO polygon route is the other polygon route, so it trains in a second
run of the polygon head alone. Nothing is downloaded: the networks start from scratch
(YOLO from its `.yaml` description).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

from demo import score as _score
from demo.synthetic import write_demo_dataset

_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YOLO_POLYGON_EPOCHS_PER_HRNET_EPOCH = 9


def train_settings(size, epochs, lr=0.001, warmup=20):
    """The `--set` overrides of a from-scratch CPU run at `size` pixels.

    `epochs` is the budget of the HRNet heads, the costly ones on a CPU; the YOLO heads get
    three times as many (their epochs are cheap and they learn slowly from scratch), the tag head
    twice as many. Keypoints and polylines train at two thirds of the size (64 px at least).
    """
    small = max(64, (size * 2 // 3) // 32 * 32)
    radius = max(2, small // 20)
    return {
        "YOLO_BBOX_MODEL_SIZE": "yolov8n.yaml",
        "YOLO_POLYGON_MODEL_SIZE": "yolov8n-seg.yaml",
        "YOLO_EPOCHS": 3 * epochs,
        "YOLO_LR": 0.002,
        "YOLO_AMP": False,
        "POLYGON_USE_SEG": True,
        "NUM_WORKERS": 0,
        "POLYGON_SEG_BACKBONE": "hrnet_w18_small",
        "KP_SEG_BACKBONE": "hrnet_w18_small",
        "POLY_SEG_BACKBONE": "hrnet_w18_small",
        "POLYGON_SEG_PRETRAINED": False,
        "KP_SEG_PRETRAINED": False,
        "POLY_SEG_PRETRAINED": False,
        "TAG_PRETRAINED": False,
        "KP_SEG_INPUT_SIZE": small,
        "POLY_SEG_INPUT_SIZE": small,
        "POLYGON_SEG_LR": lr,
        "KP_SEG_LR": 2 * lr,  # small disks: the slowest head to pick up
        "POLY_SEG_LR": lr,
        "TAG_LR": lr,
        "TAG_EPOCHS": 2 * epochs,
        "TAG_BATCH_SIZE": 8,
        "POLYGON_SEG_WARMUP_ITERS": warmup,
        "KP_SEG_WARMUP_ITERS": warmup,
        "POLY_SEG_WARMUP_ITERS": warmup,
        "POLYGON_SEG_MIN_AREA": 20,
        "KP_SEG_DISK_RADIUS": radius,
        "KP_SEG_NMS_MIN_DIST": 2 * radius,
        "POLY_SEG_MASK_THICKNESS": 3,
    }


def _sets(settings):
    out = []
    for key, value in settings.items():
        out += ["--set", f"{key}={str(value).lower() if isinstance(value, bool) else value}"]
    return out


def _trevok(args, env, log, in_process=()):
    """Run one `trevok` subcommand, streaming its output; stop the demo when it fails.

    Subcommands named in `in_process` run in this interpreter (same command line, same
    working folder), the others as programs.
    """
    log(f"\n$ trevok {' '.join(args)}")
    if args[0] in in_process:
        status = _in_process(args, env["TREVOK_DEMO_WORK"])
    else:
        cmd = [sys.executable, "-m", "trevok_engine.cli", *args]
        status = subprocess.run(cmd, env=env, cwd=env["TREVOK_DEMO_WORK"]).returncode
    if status:
        raise SystemExit(f"error: `trevok {args[0]}` failed with exit status {status}")


def _in_process(args, work):
    from trevok_engine import cli

    before = os.getcwd()
    os.chdir(work)
    try:
        return cli.main(list(args))
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else int(e.code is not None)
    finally:
        os.chdir(before)


def _training_threads():
    """The PyTorch thread count the training children start with (they inherit this environment)."""
    import torch

    return torch.get_num_threads()


def _env(work):
    env = dict(os.environ)
    env["PYTHONPATH"] = _REPO + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    # Ultralytics keeps its settings here, never in the user's folders, and stays offline.
    env["YOLO_CONFIG_DIR"] = os.path.join(work, "ultralytics")
    env["YOLO_OFFLINE"] = "1"
    env["TREVOK_DEMO_WORK"] = work
    env.setdefault("PYTHONUNBUFFERED", "1")
    return env


def run_demo(work="demo_work", output="demo_output", n_train=56, n_holdout=12, size=96, epochs=10,
             seed=0, log=print, in_process=()):
    """Generate, train, verify, predict and score; returns (scores, paths).

    `in_process`: the `trevok` subcommands run in this interpreter instead of as programs.
    """
    work, output = os.path.abspath(work), os.path.abspath(output)
    for folder in (work, output):
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(work)
    env = _env(work)
    started = time.monotonic()

    log(f"1/6 generating {n_train} training and {n_holdout} held-back images ({size}x{size}) in {work}")
    ds = write_demo_dataset(os.path.join(work, "data"), n_train, n_holdout, size, seed)

    key = os.path.join(work, "keys", "demo_signing")
    log("2/6 a fresh signing key")
    _trevok(["keys", "generate", "--out", key], env, log, in_process)

    log("3/6 training every head (boxes: YOLO; polygons, keypoints, polylines: HRNet; tags: EfficientNet)")
    common = ["--dataset", ds.annotations, "--images", ds.images_dir, "--device", "cpu",
              "--imgsz", str(size), "--sign-key", key]
    run_dir = os.path.join(work, "run")
    settings = train_settings(size, epochs)
    _trevok(["train", *common, "--output", run_dir, "--epochs", str(epochs), *_sets(settings)], env, log,
            in_process)
    bundle = os.path.join(run_dir, "trevok_model.pt")

    log("   and the YOLO polygon route, in a second run of the polygon head alone")
    yolo_dir = os.path.join(work, "run_yolo_polygon")
    # From scratch at this size the YOLO polygon head needs far more epochs than the box head
    # before its masks stop depending on the machine's rounding (30 epochs gave 0.70 on one
    # CPU and 0.22 on another).
    yolo_settings = dict(settings, POLYGON_USE_SEG=False, YOLO_EPOCHS=YOLO_POLYGON_EPOCHS_PER_HRNET_EPOCH * epochs)
    _trevok(["train", *common, "--output", yolo_dir, "--tasks", "polygon", *_sets(yolo_settings)], env, log,
            in_process)
    yolo_bundle = os.path.join(yolo_dir, "trevok_model.pt")

    log("4/6 checking the signatures")
    for b in (bundle, yolo_bundle):
        _trevok(["verify", b, "--key", key + ".pub"], env, log, in_process)

    log(f"5/6 annotating the {n_holdout} held-back images")
    _trevok(["predict", "--model", bundle, "--source", ds.holdout_dir, "--output", output,
             "--verify-key", key + ".pub", "--device", "cpu"], env, log, in_process)
    yolo_out = os.path.join(output, "yolo_polygon_route")
    _trevok(["predict", "--model", yolo_bundle, "--source", ds.holdout_dir, "--output", yolo_out,
             "--verify-key", key + ".pub", "--device", "cpu"], env, log, in_process)

    log("6/6 scoring the annotations against the held-back ground truth")
    with open(ds.holdout_truth, encoding="utf-8") as f:
        truth = json.load(f)
    scores = _score.score(os.path.join(output, "predictions_coco.json"), truth)
    scores["polygon_iou_yolo"] = _score.polygon_iou(
        truth, _score.load_predictions(os.path.join(yolo_out, "predictions_coco.json")))
    paths = {"bundle": bundle, "yolo_polygon_bundle": yolo_bundle, "output": output,
             "cvat": os.path.join(output, "predictions_cvat.xml"),
             "coco": os.path.join(output, "predictions_coco.json"),
             "annotated": os.path.join(output, "annotated"),
             "dataset": ds}
    log(f"\nQuality on {n_holdout} held-back images ({n_train} training images, {epochs} HRNet epochs, "
        f"{size} px, from scratch, seed {seed}, {_training_threads()} threads, {time.monotonic() - started:.0f} s):")
    log(_score.format_table(scores))
    log("\nOutputs:")
    for name in ("cvat", "coco", "annotated", "bundle"):
        log(f"  {paths[name]}")
    return scores, paths


def main(argv=None):
    p = argparse.ArgumentParser(prog="python -m demo.run", description=__doc__.splitlines()[0])
    p.add_argument("--work", default="demo_work", help="working folder (dataset, keys, run folders)")
    p.add_argument("--output", default="demo_output", help="where the annotated held-back images go")
    p.add_argument("--train", type=int, default=56, help="training images")
    p.add_argument("--holdout", type=int, default=12, help="held-back images")
    p.add_argument("--size", type=int, default=96, help="image and training size in pixels")
    p.add_argument("--epochs", type=int, default=10,
                   help="epochs of the HRNet heads (the YOLO heads get 3x, tags 2x)")
    p.add_argument("--seed", type=int, default=0)
    a = p.parse_args(argv)
    run_demo(a.work, a.output, a.train, a.holdout, a.size, a.epochs, seed=a.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
