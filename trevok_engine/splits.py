"""The stable train/validation split shared by every trainer and the YOLO export.

An image lands on the same side in every run, process and copy of the dataset:
its side depends only on its name, the seed and the ratio.
"""

from trevok_engine import _native

SPLIT_SCHEME = "name-sha1-v1"


def _split_key(name):
    """The text hashed for one name: "/" separators, only the file name of an absolute path."""
    return _native.split_key(str(name))


def _unit(key, seed):
    """The split value in [0, 1] of one key under one seed."""
    return _native.split_unit(key, str(seed))


def stable_split(items, name_of, val_ratio, seed):
    """Return (train, val): every item once, each side in input order.

    Two or more items always give both sides at least one item; a single item goes
    to validation.
    """
    items = list(items)
    if len(items) <= 1:
        return [], items
    names = [str(name_of(item)) for item in items]
    is_val = _native.split_assign_validation(names, float(val_ratio), str(seed))
    train = [item for item, v in zip(items, is_val) if not v]
    val = [item for item, v in zip(items, is_val) if v]
    return train, val


def require_two_images(ann_key, count):
    """Refuse a head with fewer than two images of its kind: a split cannot give it both sides."""
    if count < 2:
        raise RuntimeError(f"Not enough images with target {ann_key} classes ({count}). Need >= 2.")
