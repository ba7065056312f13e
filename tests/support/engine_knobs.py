"""Run-configuration knobs set for a block of code and put back afterwards."""

import contextlib
import copy

from trevok_engine import config as cfg

# Training arguments of a whole run at tiny sizes on the CPU, nothing downloaded.
TINY = dict(
    device="cpu",
    epochs=1,
    batch=2,
    imgsz=64,
    POLYGON_USE_SEG=True,
    YOLO_BBOX_MODEL_SIZE="yolov8n.yaml",
    YOLO_POLYGON_MODEL_SIZE="yolov8n-seg.yaml",
    POLYGON_SEG_BACKBONE="hrnet_w18_small",
    KP_SEG_BACKBONE="hrnet_w18_small",
    POLY_SEG_BACKBONE="hrnet_w18_small",
    POLYGON_SEG_PRETRAINED=False,
    KP_SEG_PRETRAINED=False,
    POLY_SEG_PRETRAINED=False,
    TAG_PRETRAINED=False,
    POLYGON_SEG_BATCH_SIZE=2,
    KP_SEG_BATCH_SIZE=2,
    POLY_SEG_BATCH_SIZE=2,
    NUM_WORKERS=0,
    YOLO_AMP=False,
)


@contextlib.contextmanager
def restored_knobs():
    """Every knob (the private run state too) is put back as it was when the block ends.

    Lists are copied, so a knob changed in place is restored as well; a knob the block
    added is removed.
    """
    saved = {k: copy.deepcopy(v) for k, v in vars(cfg).items() if k.isupper()}
    try:
        yield cfg
    finally:
        for name in [k for k in vars(cfg) if k.isupper()]:
            delattr(cfg, name)
        for name, value in saved.items():
            setattr(cfg, name, value)


@contextlib.contextmanager
def knobs(save_dir=None, images=None, **values):
    """Knobs set for the block and restored when it ends; `save_dir` moves the head folders."""
    with restored_knobs():
        cfg.apply_overrides(save_dir=save_dir, images=images)
        for name, value in values.items():
            setattr(cfg, name, value)
        yield cfg


def load_synthetic(root, n_images=6, size=64, seed=0):
    """A generated dataset read back through the CVAT reader: (image list, image folder)."""
    from support.synthetic_dataset import write_synthetic_dataset
    from trevok_engine.trevok_data.loaders import load_dataset

    ds = write_synthetic_dataset(str(root), n_images=n_images, image_size=(size, size), seed=seed)
    images, _ = load_dataset(ds.paths["cvat"], ds.images_dir, log_fn=lambda line: None)
    return images, ds.images_dir
