"""Where each head's files lie: its folder inside a run folder or an unpacked bundle, and the
engine knob that names that folder in a training run.

Plain data with no imports: the engine's configuration builds its folder knobs from it before
the inference library, and the tensor library with it, are loaded.
"""

# head name -> (head folder, knob naming its run folder), in training order
HEAD_FOLDERS = {
    "bbox": ("trevok_bb", "BBOX_SAVE_DIR"),
    "polygon": ("trevok_polygon", "POLYGON_SAVE_DIR"),
    "keypoint": ("trevok_keypoint", "KEYPOINT_SAVE_DIR"),
    "polyline": ("trevok_polyline", "POLYLINE_SAVE_DIR"),
    "tag": ("trevok_tag", "TAG_SAVE_DIR"),
}
