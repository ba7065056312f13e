"""The YOLO training dataset of one head, written from the canonical image list."""

import json
import os

from trevok_engine import _native
from trevok_engine.splits import stable_split
from trevok_infer._heads import HEADS, ROUTE_YOLO

# The image-record list that each YOLO-trained head exports.
_ENTRY_LISTS = {h.name: h.list_key for h in HEADS if h.route == ROUTE_YOLO}


def _flat_name(fname):
    """The image name as one file name: "/" and "\\" become "_", ":" is dropped."""
    return _native.yolo_flatten_name(fname)


def participating_images(images, ann_type):
    """The images that carry annotations of the head's kind: the only ones exported."""
    key = _ENTRY_LISTS[ann_type]
    return [im for im in images if im[key]]


def xml_to_yolo(images, ann_type, label_names, img_dir, output_dir, val_ratio=0.15, random_seed=42, log_fn=print):
    """Write output_dir/{train,val}/{images,labels} and dataset.yaml; return the
    description's path. Lines of the export go to `log_fn`."""
    if ann_type not in _ENTRY_LISTS:
        raise ValueError(f"xml_to_yolo: ann_type must be 'bbox' or 'polygon', not {ann_type!r}")
    img_dir, output_dir = os.fspath(img_dir), os.fspath(output_dir)
    label_to_id = {name: i for i, name in enumerate(label_names)}
    participating = participating_images(images, ann_type)
    train, val = stable_split(participating, lambda im: im["name"], val_ratio, random_seed)

    skipped = {}
    empty_splits = []
    for split, members in (("train", train), ("val", val)):
        written, split_skipped = _native.yolo_export_split(
            members, ann_type == "polygon", label_to_id, img_dir,
            os.path.join(output_dir, split, "images"), os.path.join(output_dir, split, "labels"))
        for reason, count in split_skipped.items():
            skipped[reason] = skipped.get(reason, 0) + count
        if members and not written:
            empty_splits.append((split, len(members)))

    yaml_path = os.path.join(output_dir, "dataset.yaml")
    with open(yaml_path, "w", encoding="utf-8") as f:
        f.write(f"path : {json.dumps(output_dir)}\n")
        f.write("train: train/images\n")
        f.write("val  : val/images\n")
        f.write("\n")
        f.write(f"nc   : {len(label_names)}\n")
        f.write(f"names: {json.dumps(label_names)}\n")

    for reason in sorted(skipped):
        log_fn(f"  ! skipped {skipped[reason]} {reason}")
    if empty_splits:
        split, count = empty_splits[0]
        raise RuntimeError(f"YOLO export: none of the {count} {split} images could be written "
                           f"(zero size or no file under {img_dir!r})")
    log_fn(f"    YOLO dataset written -> {output_dir}")
    log_fn(f"    Train images : {len(train)}")
    log_fn(f"    Val images   : {len(val)}")
    log_fn(f"    Classes ({len(label_names)}): {label_names}")
    log_fn(f"    dataset.yaml : {yaml_path}")
    return yaml_path
