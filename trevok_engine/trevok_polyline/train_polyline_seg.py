from trevok_engine import _native
from trevok_engine.seg_heads import SEG_HEADS, train_seg_head
from trevok_engine.training_utils import (  # noqa: F401
    AUG_LINES,
    HRNetSegModel,
    SegDatasetBase,
    bce_dice_loss,
    compute_iou,
    train_seg_model,
)


class PolylineSegDataset(SegDatasetBase):
    """Rasterizes each polyline as a thick line on its class channel."""

    ann_key = SEG_HEADS["polyline"].ann_key

    def __init__(self, images, img_dir, input_size, class_names, mask_thickness, augment, aug=AUG_LINES):
        super().__init__(images, img_dir, input_size, class_names, augment, aug)
        self.mask_thickness = mask_thickness

    def _rasterize_masks(self, polylines, orig_w, orig_h, S):
        shapes = [(c, e["points"]) for c, e in self._known_entries(polylines)]
        return _native.samples_rasterise_polylines(len(self.class_names), int(S), shapes, orig_w, orig_h,
                                                   int(self.mask_thickness))


def train(images, log_fn=print, classes=None):
    """Train the HRNet-W18 polyline segmentation model. `classes` (if given)
    takes precedence over cfg.POLY_SEG_CLASSES. Returns the best-checkpoint path."""
    return train_seg_head(SEG_HEADS["polyline"], PolylineSegDataset, images, log_fn, classes)
