from trevok_engine import _native
from trevok_engine.seg_heads import SEG_HEADS, train_seg_head
from trevok_engine.training_utils import AUG_POLYGON, SegDatasetBase, train_seg_model  # noqa: F401


class PolygonSegDataset(SegDatasetBase):
    """Rasterizes each polygon as a filled region on its class channel."""

    ann_key = SEG_HEADS["polygon"].ann_key

    def __init__(self, images, img_dir, input_size, class_names, augment, aug=AUG_POLYGON):
        super().__init__(images, img_dir, input_size, class_names, augment, aug)

    def _rasterize_masks(self, polygons, orig_w, orig_h, S):
        shapes = [(c, e["points"]) for c, e in self._known_entries(polygons)]
        return _native.samples_rasterise_polygons(len(self.class_names), int(S), shapes, orig_w, orig_h)


def train(images, log_fn=print, classes=None):
    """Train the HRNet-W18 polygon segmentation model. `classes` (if given)
    takes precedence over cfg.POLYGON_SEG_CLASSES. Returns the best-checkpoint path."""
    return train_seg_head(SEG_HEADS["polygon"], PolygonSegDataset, images, log_fn, classes)
