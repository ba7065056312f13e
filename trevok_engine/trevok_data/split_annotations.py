"""CVAT for Images parsing and the annotation-type census of an image list.

The five annotation types are the head names of the whole system; an image record
keeps them in the lists `bboxes`, `polygons`, `polylines`, `keypoints`, `tags`.
"""

import os
from collections import defaultdict
import xml.etree.ElementTree as ET  # noqa: F401  (its ParseError is what a broken file raises)

from trevok_engine import _native
from trevok_infer._heads import HEAD_NAMES, HEADS

BBOX_TYPE = "bbox"
POLYGON_TYPE = "polygon"
KEYPOINT_TYPE = "keypoint"
POLYLINE_TYPE = "polyline"
TAG_TYPE = "tag"

ALL_TYPES = list(HEAD_NAMES)

# Record list of each type, in the census order: polyline before keypoint, heads added later last.
_CENSUS_FIRST = (BBOX_TYPE, POLYGON_TYPE, POLYLINE_TYPE, KEYPOINT_TYPE, TAG_TYPE)
_TYPE_LISTS = {
    h.name: h.list_key
    for h in sorted(HEADS, key=lambda h: _CENSUS_FIRST.index(h.name) if h.name in _CENSUS_FIRST else len(HEADS))
}


def _parse_points(points_str):
    """The (x, y) float pairs of a CVAT points text "x1,y1;x2,y2;..."; bad pairs are skipped."""
    return _native.cvat_parse_points(points_str)


def parse_cvat_xml(xml_path):
    """Read a CVAT for Images 1.1 file into (image records, sorted labels)."""
    images, labels = _native.cvat_read(os.fspath(xml_path))
    return images, labels


def count_annotation_types(images):
    """(set of present types, {type: entry count}); no keys at all for no images."""
    counts = defaultdict(int)
    for im in images:
        for ann_type, key in _TYPE_LISTS.items():
            counts[ann_type] += len(im[key])
    present = {t for t, n in counts.items() if n > 0}
    return present, dict(counts)


def get_labels_for_type(images, ann_type):
    """The sorted labels of one type; a label's position is its class id in that head."""
    key = _TYPE_LISTS[ann_type]
    return sorted({entry["label"] for im in images for entry in im[key]})


def filter_images_by_type(images, ann_type):
    """The records (not copies) that hold at least one entry of `ann_type`, in order."""
    key = _TYPE_LISTS[ann_type]
    return [im for im in images if im[key]]


def detect_annotation_types(xml_path):
    """Parse a CVAT file and count its annotation types."""
    images, _ = parse_cvat_xml(xml_path)
    return count_annotation_types(images)
