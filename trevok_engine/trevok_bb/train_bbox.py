"""The box head: Ultralytics YOLO detection trained from the image list's boxes."""

from trevok_engine import _yolo_head


def train(images, log_fn=print):
    """Train the box head; return the path of its best.pt (trevok_bb/train/weights/best.pt)."""
    return _yolo_head.train_head(_yolo_head.BBOX, images, log_fn)
