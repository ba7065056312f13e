from trevok_engine import _native
from trevok_engine.seg_heads import SEG_HEADS, train_seg_head
from trevok_engine.training_utils import AUG_POINTS, SegDatasetBase, train_seg_model  # noqa: F401


class KeypointSegDataset(SegDatasetBase):
    """Rasterizes each keypoint as a filled disk on its class channel."""

    ann_key = SEG_HEADS["keypoint"].ann_key

    def __init__(self, images, img_dir, input_size, class_names, disk_radius, augment, aug=AUG_POINTS):
        super().__init__(images, img_dir, input_size, class_names, augment, aug)
        self.disk_radius = disk_radius

    def _rasterize_masks(self, keypoints, orig_w, orig_h, S):
        points = [(c, e["x"], e["y"]) for c, e in self._known_entries(keypoints)]
        return _native.samples_rasterise_disks(len(self.class_names), int(S), points, orig_w, orig_h,
                                               int(self.disk_radius))


def train(images, log_fn=print, classes=None):
    """Train the HRNet-W18 keypoint segmentation model. `classes` (if given)
    takes precedence over cfg.KP_SEG_CLASSES. Returns the best-checkpoint path."""
    return train_seg_head(SEG_HEADS["keypoint"], KeypointSegDataset, images, log_fn, classes)
