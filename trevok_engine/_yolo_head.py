"""Training of the heads that run on Ultralytics YOLO: the box head and the YOLO polygon head.

Both export the image list as a YOLO dataset, take their start weights from warm start,
train into <head folder>/train and report each finished epoch as an EPOCH event. Their
only differences are the table in `HEADS` and the extra training arguments.
"""

import os
import time
from dataclasses import dataclass

from trevok_engine import _native
from trevok_engine import config as cfg
from trevok_engine import progress
from trevok_engine._gpu import free_gpu
from trevok_engine.splits import require_two_images
from trevok_engine.trevok_data.coco_to_yolo import _ENTRY_LISTS, participating_images, xml_to_yolo
from trevok_engine.trevok_data.split_annotations import BBOX_TYPE, POLYGON_TYPE, get_labels_for_type
from trevok_infer._heads import ROUTE_YOLO, head_row

_RULE = "─" * 50
_INSTALL_HINT = "ultralytics not installed. Run: pip install ultralytics==8.4.90"


@dataclass(frozen=True)
class YoloHead:
    head: str  # head name: the annotation type, warm start's head, the EPOCH event's head
    model_knob: str  # knob naming the start weights when the head is not warm-started
    save_dir_knob: str  # head folder: warm start's record and the YOLO run folder "train"
    data_dir_knob: str  # folder of the exported YOLO dataset
    segment: bool


BBOX = YoloHead(BBOX_TYPE, "YOLO_BBOX_MODEL_SIZE", head_row(BBOX_TYPE, ROUTE_YOLO).save_dir_knob, "YOLO_BBOX_DIR",
                segment=False)
POLYGON = YoloHead(POLYGON_TYPE, "YOLO_POLYGON_MODEL_SIZE", head_row(POLYGON_TYPE, ROUTE_YOLO).save_dir_knob,
                   "YOLO_POLYGON_DIR", segment=True)


def epoch_callback(head, log_fn):
    """The "on_fit_epoch_end" callback of one training: an EPOCH event per new epoch number.

    Epochs count from 1 and are capped at the planned total (Ultralytics calls the event
    once more after training, one past the last epoch, for the final validation); an
    immediate repeat is dropped. It never raises, so progress never stops a training.
    """
    memory = {"ep": None}

    def _epoch_cb(trainer):
        try:
            total = int(getattr(trainer, "epochs", 0) or 0)
            ep = int(getattr(trainer, "epoch", 0)) + 1
            if total and ep > total:
                ep = total
            if ep == memory["ep"]:
                return
            memory["ep"] = ep
            progress.emit(log_fn, "EPOCH", head=head, epoch=ep, total=total)
        except Exception as exc:  # a trainer whose epoch counters are no numbers
            progress.note_lost("EPOCH", exc)

    return _epoch_cb


def training_arguments(spec, data_yaml, project):
    """The keyword arguments of the YOLO training call, knobs read now."""
    args = dict(
        data=data_yaml,
        epochs=cfg.YOLO_EPOCHS,
        imgsz=cfg.INPUT_SIZE,
        batch=cfg.YOLO_BATCH_SIZE,
        workers=cfg.NUM_WORKERS,
        cache=False,
        lr0=cfg.YOLO_LR,
        patience=cfg.YOLO_PATIENCE,
        amp=cfg.YOLO_AMP,
        device=cfg.DEVICE,
        project=project,
        name="train",
        exist_ok=True,
        augment=cfg.YOLO_AUGMENT,
        val=True,
        save=True,
        save_period=10,
        verbose=True,
        seed=int(cfg.RANDOM_SEED),
    )
    if spec.segment:
        args.update(overlap_mask=True, mask_ratio=2, optimizer=cfg.YOLO_OPTIMIZER,
                    mosaic=cfg.YOLO_MOSAIC, retina_masks=cfg.YOLO_RETINA_MASKS)
    else:
        # Ultralytics' default optimizer "auto" discards lr0; naming one makes YOLO_LR count.
        args.update(overlap_mask=False, optimizer=cfg.YOLO_OPTIMIZER)
    return args


def _check_best(head, best, since):
    """best.pt must have been written by this training: the run folder is reused, and an
    earlier run's file would otherwise pass for this run's model."""
    try:
        written = os.path.getmtime(best)
    except OSError:
        raise RuntimeError(f"{head} training wrote no best.pt: {best!r} does not exist") from None
    if written < since:
        raise RuntimeError(f"{head} training wrote no best.pt in this run: {best!r} is left from an earlier run")


def train_head(spec, images, log_fn):
    """Train one YOLO head from the image list; return the path of its best.pt."""
    call_start = time.time()
    model_name = getattr(cfg, spec.model_knob)
    log_fn("\n" + _RULE)
    log_fn(f"  {spec.head.upper()} MODEL — {model_name}")
    log_fn(_RULE)
    try:
        from ultralytics import YOLO
    except ImportError as exc:
        raise ImportError(_INSTALL_HINT) from exc
    import torch

    # Absolute, or Ultralytics would put the run under runs/<task>/<project>.
    save_dir = os.path.abspath(getattr(cfg, spec.save_dir_knob))
    data_dir = getattr(cfg, spec.data_dir_knob)
    os.makedirs(save_dir, exist_ok=True)
    os.makedirs(data_dir, exist_ok=True)

    # Refused here, as the HRNet heads refuse it, rather than failing inside the YOLO library.
    require_two_images(_ENTRY_LISTS[spec.head], len(participating_images(images, spec.head)))
    classes = get_labels_for_type(images, spec.head)
    log_fn(f"  Classes ({len(classes)}): {classes}")
    log_fn(f"\n  Preparing YOLO {spec.head} dataset...")
    data_yaml = xml_to_yolo(images=images, ann_type=spec.head, label_names=classes, img_dir=cfg.IMG_DIR,
                            output_dir=data_dir, val_ratio=cfg.VAL_RATIO, random_seed=cfg.RANDOM_SEED, log_fn=log_fn)

    from trevok_engine import warm_start

    start_model = warm_start.init_yolo(
        spec.head, label_names=classes, default_model=model_name, knob=spec.model_knob,
        save_dir=save_dir, log_fn=log_fn)
    log_fn(f"\n  Loading {start_model}...")
    model = YOLO(start_model)
    model.add_callback("on_fit_epoch_end", epoch_callback(spec.head, log_fn))
    log_fn(f"  Starting training — {cfg.YOLO_EPOCHS} epochs...")

    start = time.time()
    # On the CPU the YOLO library resets PyTorch's thread count to its own choice, which
    # ignores the CPU affinity (one thread on a two-core machine); the heads trained after
    # this one keep the count the run had.
    threads = torch.get_num_threads()
    try:
        model.train(**training_arguments(spec, data_yaml, save_dir))
    finally:
        if torch.get_num_threads() != threads:
            torch.set_num_threads(threads)
    elapsed = _native.text_time_span(time.time() - start)
    best = os.path.join(save_dir, head_row(spec.head, ROUTE_YOLO).best)
    del model
    free_gpu()
    _check_best(spec.head, best, call_start)
    log_fn(f"\n  {spec.head.capitalize()} training complete | Time: {elapsed}")
    log_fn(f"  Best model → {best}")
    return best
