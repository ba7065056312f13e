"""Annotation quality after training from scratch on the CPU, against fixed targets.

Runs the demo's route (generate → `trevok train` → `trevok verify` → `trevok predict` → score)
with a larger budget than `make demo`, prints every figure beside its target, and for the box
head also trains Ultralytics directly (its own default optimiser) on the same YOLO export, with
the same epochs, size and seed, and scores both on the same held-back images: the pipeline must not lose accuracy
against the library it drives.

    python bench/bench_quality.py                 # the budget below (about 20 minutes on 4 cores)
    QUALITY_TRAIN=160 QUALITY_EPOCHS=20 python bench/bench_quality.py
"""

import contextlib
import io
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from demo import score as _score  # noqa: E402
from demo.run import run_demo, train_settings  # noqa: E402

N_TRAIN = int(os.environ.get("QUALITY_TRAIN", 80))
N_HOLDOUT = int(os.environ.get("QUALITY_HOLDOUT", 24))
SIZE = int(os.environ.get("QUALITY_SIZE", 128))
EPOCHS = int(os.environ.get("QUALITY_EPOCHS", 12))  # of the HRNet heads; see demo.run.train_settings
SEED = 42  # the run configuration's RANDOM_SEED
YOLO_CONF = 0.25  # the inference model's default box confidence


def _direct_ultralytics(work, ds, truth):
    """mAP50 of a box head that Ultralytics trains itself on the pipeline's own YOLO export."""
    os.environ["YOLO_CONFIG_DIR"] = os.path.join(work, "ultralytics")
    os.environ["YOLO_OFFLINE"] = "1"
    from ultralytics import YOLO

    from trevok_engine.trevok_data.coco_to_yolo import xml_to_yolo
    from trevok_engine.trevok_data.loaders import load_dataset
    from trevok_engine.trevok_data.split_annotations import get_labels_for_type

    images, _ = load_dataset(ds.annotations, img_dir=ds.images_dir, log_fn=lambda line: None)
    classes = get_labels_for_type(images, "bbox")
    with contextlib.redirect_stdout(io.StringIO()):
        data = xml_to_yolo(images, "bbox", classes, ds.images_dir, os.path.join(work, "direct_yolo"),
                           val_ratio=0.2, random_seed=SEED)
    project = os.path.join(work, "direct")
    model = YOLO("yolov8n.yaml")
    model.train(data=data, epochs=train_settings(SIZE, EPOCHS)["YOLO_EPOCHS"], imgsz=SIZE, batch=8, workers=0, device="cpu", project=project,
                name="train", exist_ok=True, seed=SEED, amp=False, verbose=False)
    best = YOLO(os.path.join(project, "train", "weights", "best.pt"))
    preds = {}
    for rec in truth:
        r = best.predict(os.path.join(ds.holdout_dir, rec["name"]), conf=YOLO_CONF, imgsz=SIZE,
                         device="cpu", verbose=False)[0]
        preds[rec["name"]] = [
            {"shape_type": "bbox", "label": r.names[int(c)], "score": float(s),
             "bbox": [float(x1), float(y1), float(x2 - x1), float(y2 - y1)]}
            for (x1, y1, x2, y2), c, s in zip(r.boxes.xyxy.tolist(), r.boxes.cls.tolist(), r.boxes.conf.tolist())
        ]
    return _score.box_map(truth, preds)[0]


def main():
    work = tempfile.mkdtemp(prefix="trevok_quality_")
    started = time.monotonic()
    print(f"budget: {N_TRAIN} training / {N_HOLDOUT} held-back images, {SIZE} px, {EPOCHS} epochs, "
          "from scratch, CPU")
    scores, paths = run_demo(os.path.join(work, "work"), os.path.join(work, "output"), N_TRAIN, N_HOLDOUT,
                             SIZE, EPOCHS, seed=0)
    pipeline_s = time.monotonic() - started
    ds = paths["dataset"]
    t0 = time.monotonic()
    direct = _direct_ultralytics(work, ds, ds.holdout_records)
    direct_s = time.monotonic() - t0

    print(f"\n== quality ({pipeline_s:.0f} s for the whole route, {direct_s:.0f} s for the direct box run)")
    print(_score.format_table(scores, with_targets=True))
    print(f"\n  box mAP50: pipeline {scores['box_map50']:.3f}  |  Ultralytics directly {direct:.3f}"
          f"  ({scores['box_map50'] - direct:+.3f})")
    print(f"  settings: {', '.join(f'{k}={v}' for k, v in train_settings(SIZE, EPOCHS).items())}")


if __name__ == "__main__":
    main()
