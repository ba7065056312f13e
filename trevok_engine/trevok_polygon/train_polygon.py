"""The YOLO polygon head: Ultralytics YOLO instance segmentation trained from the image list's polygons."""

from trevok_engine import _yolo_head


def train(images, log_fn=print):
    """Train the YOLO polygon head; return the path of its best.pt (trevok_polygon/train/weights/best.pt)."""
    return _yolo_head.train_head(_yolo_head.POLYGON, images, log_fn)
