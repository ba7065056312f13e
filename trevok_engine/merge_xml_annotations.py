"""Merge CVAT for Images 1.1 XML files that cover disjoint image sets into one file.

Reading, merging and writing run in the native core; this module reports each step. Inputs are
read as untrusted XML: entities a document type declares are refused, never expanded, and nothing
external is fetched. The merged file is written beside its target and moved into place, so an
output that is also an input is never lost half-way.
"""

import argparse
import os
import sys
import xml.etree.ElementTree as ET

from trevok_engine import _native
from trevok_infer.model import _text_name

_RULE = "═" * 55
_THIN_RULE = "─" * 55


def parse_xml(xml_path):
    """(images, labels, image_names) of one input file: the root's `image` elements, the task's
    `label` elements (both lists of elements read like ElementTree's) and the set of image names."""
    if not os.path.exists(xml_path):
        raise FileNotFoundError(f"XML not found: {xml_path}")
    images, labels, names = _native.cvat_merge_read(os.fspath(xml_path))
    return images, labels, set(names)


def check_duplicates(all_parsed):
    """(subset, name) -> paths of the inputs holding it, for images held by more than one input.

    An image is a duplicate only when both match: the parts of a project export hold one name
    once per subset. An image without a subset has the subset "".
    """
    inputs = [(xml_path, _native.cvat_merge_image_keys(images)) for xml_path, images, _labels, _names in all_parsed]
    return {tuple(key): paths for key, paths in _native.cvat_merge_shared_images(inputs)}


def merge_labels(all_labels_lists):
    """The first `label` element of every name, in the order names were first seen."""
    return _native.cvat_merge_labels(list(all_labels_lists))


def build_merged_xml(all_parsed, merged_labels):
    """The root element `annotations` of the merged tree; the inputs stay whole."""
    return _native.cvat_merge_build([images for _p, images, _l, _n in all_parsed], list(merged_labels))


def save_xml(root, output_path):
    """Write the tree under root as indented XML without a declaration."""
    _native.cvat_merge_write(root, os.fspath(output_path))


def _parser():
    parser = argparse.ArgumentParser(
        description="Merge multiple CVAT for Images 1.1 XML files (covering disjoint image sets) "
        "into one XML."
    )
    parser.add_argument("inputs", nargs="+", metavar="XML", help="two or more input CVAT XML files")
    parser.add_argument("--out", required=True, metavar="PATH", help="path for the merged output XML")
    parser.add_argument(
        "--images-dir",
        metavar="DIR",
        default=None,
        help="optional folder of images; when given, verify every annotated image exists on disk "
        "before merging",
    )
    return parser


def _quoted_list(names):
    return "[" + ", ".join(repr(n) for n in names) + "]"


def _run(inputs, out, images_dir):
    print()
    print(_RULE)
    print("  CVAT XML Merger")
    print(_RULE)

    print()
    print("--- Step 1: Parsing XML files ---")
    all_parsed = []
    shown = dict(zip(inputs, _native.cvat_merge_display_names(list(inputs))))
    for xml_path in inputs:
        images, labels, image_names = parse_xml(xml_path)
        all_parsed.append((xml_path, images, labels, image_names))
        name = shown[xml_path]
        print(f"  {name:<25} → {len(images):>3} images | {_native.cvat_merge_child_count(images):>4} annotations")
    total = sum(len(images) for _p, images, _l, _n in all_parsed)
    print()
    print(f"  Total images across all XMLs : {total}")

    print()
    print("--- Step 2: Checking for duplicate image names ---")
    duplicates = check_duplicates(all_parsed)
    if duplicates:
        print()
        print("  DUPLICATES FOUND — merge aborted.")
        print()
        # The subset column only where a duplicate has one: a task export has no subsets.
        subsets = any(subset for subset, _name in duplicates)
        column = f"{'Subset':<15} " if subsets else ""
        print(f"  {column}{'Image Name':<40} Found In")
        print("  " + "─" * 70)
        for subset, name in duplicates:
            column = f"{subset:<15} " if subsets else ""
            print(f"  {column}{name:<40}")
            for path in duplicates[(subset, name)]:
                print(f"    → {shown[path]}")
        print()
        sys.stdout.flush()
        print("  ACTION: Rename the duplicate images in CVAT and re-export before merging.", file=sys.stderr)
        return 1
    print("  No duplicates found — all image names are unique.")

    if images_dir:
        print()
        print("--- Step 3: Verifying images exist on disk ---")
        missing = _native.cvat_merge_missing([images for _p, images, _l, _n in all_parsed], images_dir)
        if missing:
            print(f"  WARNING: {len(missing)} image(s) not found in {_text_name(images_dir)}:")
            for name in missing[:10]:
                print(f"    ✗ {name}")
            if len(missing) > 10:
                print(f"    ... and {len(missing) - 10} more")
            print("  Proceeding with merge anyway.")
        else:
            print(f"  All {total} images verified on disk.")
    else:
        print()
        print("--- Step 3: skipped (no --images-dir given) ---")

    print()
    print("--- Step 4: Merging label definitions ---")
    merged_labels = merge_labels([labels for _p, _i, labels, _n in all_parsed])
    print(f"  Unique labels ({len(merged_labels)}): {_quoted_list(_native.cvat_merge_label_names(merged_labels))}")

    print()
    print("--- Step 5: Building merged XML ---")
    root = build_merged_xml(all_parsed, merged_labels)
    print(f"--- Step 6: Saving to {_text_name(out)} ---")
    save_xml(root, out)

    by_tag = {}
    for _p, images, _l, _n in all_parsed:
        for tag, count in _native.cvat_merge_child_tag_counts(images).items():
            by_tag[tag] = by_tag.get(tag, 0) + count
    print()
    print(_RULE)
    print("  Merge Complete")
    print(_THIN_RULE)
    print(f"  Images merged     : {total}")
    print(f"  Unique labels     : {len(merged_labels)}")
    print()
    print("  Annotations by type:")
    for tag in sorted(by_tag):
        print(f"    {tag:<15}: {by_tag[tag]}")
    print()
    print(f"  Output → {_text_name(out)}")
    print(_RULE)
    print()
    return 0


def main():
    try:
        sys.stdout.reconfigure(errors="replace")
    except (AttributeError, ValueError, OSError):  # a replaced, detached or closed stream stays as it is
        pass
    parser = _parser()
    args = parser.parse_args()
    if len(args.inputs) < 2:
        parser.error("need at least two input XMLs to merge")
    try:
        status = _run(args.inputs, args.out, args.images_dir)
    except (OSError, ET.ParseError, ValueError) as exc:
        if os.environ.get("TREVOK_DEBUG"):
            raise
        sys.stdout.flush()
        print(_text_name(str(exc)), file=sys.stderr)
        status = 1
    if status:
        raise SystemExit(status)


if __name__ == "__main__":
    main()
