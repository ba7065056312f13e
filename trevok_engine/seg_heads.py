"""What tells the three HRNet head trainers apart, and the one routine they share.

Each trainer module (keypoint, polygon-seg, polyline) holds its dataset class and a
`train` that hands its row of `SEG_HEADS` to `train_seg_head`, which reads the head's
knobs at the call, converts them and runs `train_seg_model`.
"""

from dataclasses import dataclass

from trevok_engine import config as cfg
from trevok_engine.training_utils import train_seg_model
from trevok_infer._heads import ROUTE_HRNET, head_row


@dataclass(frozen=True)
class SegHead:
    head: str  # head name: warm start, progress events, messages
    prefix: str  # knob prefix
    ann_key: str  # image-record list the head trains on
    save_dir_knob: str
    title: str
    name: str
    best_name: str
    sidecar_name: str
    csv_name: str
    periodic_prefix: str
    extra_key: str = ""  # head extra stored in the checkpoint's config, "" for none
    extra_knob: str = ""
    extra_min: int = 0  # smallest value the drawing accepts


def _seg_head(head, **trainer):
    # Names, knobs and files come from the head table; the rest is the trainer's own.
    row = head_row(head, ROUTE_HRNET)
    return SegHead(head=head, prefix=row.prefix, ann_key=row.list_key, save_dir_knob=row.save_dir_knob,
                   best_name=row.best, sidecar_name=row.sidecar, **trainer)


SEG_HEADS = {
    "keypoint": _seg_head(
        "keypoint",
        title="KEYPOINT MODEL - HRNet-W18 per-class disk segmentation",
        name="Keypoint-seg",
        csv_name="train_log_kp_seg.csv",
        periodic_prefix="kp_seg_ep",
        extra_key="disk_radius",
        extra_knob="KP_SEG_DISK_RADIUS",
        extra_min=0,
    ),
    "polygon": _seg_head(
        "polygon",
        title="POLYGON MODEL - HRNet-W18 per-class segmentation",
        name="Polygon-seg",
        csv_name="train_log_polygon_seg.csv",
        periodic_prefix="polygon_seg_ep",
    ),
    "polyline": _seg_head(
        "polyline",
        title="POLYLINE MODEL - HRNet-W18 segmentation",
        name="Polyline-seg",
        csv_name="train_log_seg.csv",
        periodic_prefix="seg_ep",
        extra_key="mask_thickness",
        extra_knob="POLY_SEG_MASK_THICKNESS",
        extra_min=1,
    ),
}


def _class_list(head, classes):
    knob = head.prefix + "CLASSES"
    if classes:
        names = list(classes)
    else:
        configured = getattr(cfg, knob)
        names = list(configured) if configured else []
    if not names:
        raise RuntimeError(f"No {head.head} classes — pass classes=... or set cfg.{knob}.")
    return names


def _extra_value(head):
    value = int(getattr(cfg, head.extra_knob))
    if value < head.extra_min:
        raise ValueError(f"{head.extra_knob} must be at least {head.extra_min}, got {value}")
    return value


def train_seg_head(head, dataset_cls, images, log_fn, classes):
    """Train one HRNet head from the configuration as it stands now; returns the best-checkpoint path."""
    class_list = _class_list(head, classes)
    knob = lambda suffix: getattr(cfg, head.prefix + suffix)  # noqa: E731 - read at each use
    input_size = int(knob("INPUT_SIZE"))
    extra = (_extra_value(head),) if head.extra_knob else ()

    def make_dataset(imgs, augment):
        return dataset_cls(imgs, cfg.IMG_DIR, input_size, class_list, *extra, augment)

    return train_seg_model(
        images,
        ann_key=head.ann_key,
        classes=class_list,
        make_dataset=make_dataset,
        save_dir=getattr(cfg, head.save_dir_knob),
        log_fn=log_fn,
        title=head.title,
        name=head.name,
        device_pref=cfg.DEVICE,
        backbone=knob("BACKBONE"),
        pretrained=knob("PRETRAINED"),
        input_size=input_size,
        epochs=int(knob("EPOCHS")),
        batch_size=int(knob("BATCH_SIZE")),
        lr=float(knob("LR")),
        weight_decay=float(knob("WEIGHT_DECAY")),
        warmup_iters=int(knob("WARMUP_ITERS")),
        bce_w=float(knob("BCE_WEIGHT")),
        dice_w=float(knob("DICE_WEIGHT")),
        save_every=int(knob("CHECKPOINT_EVERY")),
        val_thresh=float(knob("THRESH")),
        num_workers=cfg.NUM_WORKERS,
        ckpt_config_extra={head.extra_key: extra[0]} if extra else {},
        best_name=head.best_name,
        sidecar_name=head.sidecar_name,
        csv_name=head.csv_name,
        periodic_prefix=head.periodic_prefix,
        seed=int(cfg.RANDOM_SEED),
        val_ratio=float(cfg.VAL_RATIO),
        head_key=head.head,
    )
