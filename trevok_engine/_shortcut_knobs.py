"""The knobs that count a head's training (epochs, batch size, input size), read off the head table.

The training facade fans its `epochs`, `batch` and `imgsz` shortcuts out over these lists, and the
pipeline names the shortcut that sets a knob when it refuses a count; both read them here.
"""

from trevok_infer._heads import HEADS, ROUTE_HRNET


def count_knobs(head):
    """(epochs, batch size, input size) knobs of a head-table row.

    The YOLO heads and the tag head share the general `INPUT_SIZE`; an HRNet head has its own.
    """
    size = f"{head.prefix}INPUT_SIZE" if head.route == ROUTE_HRNET else "INPUT_SIZE"
    return f"{head.prefix}EPOCHS", f"{head.prefix}BATCH_SIZE", size


# The order in which the lists name the heads' knobs, as users have always seen them (it sets the
# order of the NOTE lines); a head not named here comes after these, in table order.
_EPOCH_ORDER = ("bbox", "polyline", "keypoint", "polygon", "tag")
_SIZE_ORDER = ("bbox", "polygon", "polyline", "keypoint", "tag")


def _knob_list(heads, which, order):
    rank = {name: i for i, name in enumerate(order)}
    ranked = sorted(heads, key=lambda h: rank.get(h.name, len(order)))
    return list(dict.fromkeys(count_knobs(h)[which] for h in ranked))


def shortcut_lists(heads=HEADS):
    """(epoch, batch, HRNet batch, image-size) knob lists of the rows `heads`.

    The batch shortcut reaches the YOLO and tag heads only: a batch size made for YOLO would run
    the HRNet heads out of GPU memory, so their batch sizes form a list of their own.
    """
    seg = [h for h in heads if h.route == ROUTE_HRNET]
    other = [h for h in heads if h.route != ROUTE_HRNET]
    return (_knob_list(heads, 0, _EPOCH_ORDER), _knob_list(other, 1, _EPOCH_ORDER), _knob_list(seg, 1, _EPOCH_ORDER),
            _knob_list(heads, 2, _SIZE_ORDER))


EPOCH_KEYS, BATCH_KEYS, SEG_BATCH_KEYS, IMGSZ_KEYS = shortcut_lists()


def count_option(knob):
    """How a user sets `knob`: the command-line option and keyword, else --set."""
    for keys, option in ((EPOCH_KEYS, "epochs"), (BATCH_KEYS, "batch"), (IMGSZ_KEYS, "imgsz")):
        if knob in keys:
            return f"--{option} N ({option}=N in Python)"
    return f"--set {knob}=N"
