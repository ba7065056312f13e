"""Detections drawn onto images, with one stable colour per label.

Colours are (blue, green, red) triples as OpenCV takes them. ``annotate`` never
changes the image or the colour map it is given; the drawing itself runs in the
native core with the interpreter's lock released.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence

import numpy as np

from trevok_infer import _native

_PALETTE = [
    (0, 229, 160),
    (0, 153, 255),
    (255, 107, 53),
    (192, 132, 252),
    (255, 215, 0),
    (255, 99, 132),
    (75, 192, 192),
    (255, 159, 64),
    (153, 102, 255),
    (54, 162, 235),
    (255, 206, 86),
    (46, 204, 113),
    (231, 76, 60),
    (52, 152, 219),
    (155, 89, 182),
]

# The look of drawn detections is the core's (one copy, in its drawing style).
_STYLE = _native.draw_style()
MASK_ALPHA = _STYLE["MASK_ALPHA"]
BOX_THICKNESS = _STYLE["BOX_THICKNESS"]
KP_RADIUS = _STYLE["KP_RADIUS"]
POLY_THICKNESS = _STYLE["POLY_THICKNESS"]
FONT_SCALE = _STYLE["FONT_SCALE"]
LABEL_THICKNESS = _STYLE["LABEL_THICKNESS"]

_MISSING_COLOR = _STYLE["MISSING_COLOR"]


def color_map_for(labels, palette=None):
    """Map each distinct label, in first-seen order, to the next colour of `palette` (default: the
    palette above), starting again at its first colour when it is used up."""
    palette = _PALETTE if palette is None else palette
    seen = set()
    kept = []
    for name in labels:
        if name not in seen:
            seen.add(name)
            kept.append(name)
    return {name: palette[i % len(palette)] for i, name in enumerate(kept)}


def _draw_label(img, label, score, x, y, color, style=None):
    """Draw "<label> <score>%" in a filled box whose bottom-left corner is (x, y)."""
    _native.draw_score_label(img, label, score, x, y, color, style)


def annotate(
    image: np.ndarray,
    all_preds: Sequence[Mapping[str, object]],
    color_map: Mapping[str, tuple[int, int, int]] | None = None,
    style: Mapping[str, object] | None = None,
) -> np.ndarray:
    """Return a copy of ``image`` with every detection of ``all_preds`` drawn.

    ``image`` is an 8-bit BGR array (rows, columns, 3); ``all_preds`` the Detection records
    of that image in its pixel coordinates (truncated toward zero, clipped by the drawing).
    ``image`` and ``color_map`` are never changed; a label the map lacks is drawn grey.
    Without ``color_map`` the colours come from this call's labels in list order.
    ``style`` overrides the sizes above by name, switches layers off with
    DRAW_MASKS / DRAW_BOXES / DRAW_POLYLINES / DRAW_KEYPOINTS / DRAW_TAGS, and with
    COMPENSATED_MEAN takes polygon label anchors from a compensated sum.

    Raises KeyError for a record without a field that its drawing reads and ValueError
    for a box of other than four values or a point of other than two.
    """
    if color_map is None:
        color_map = color_map_for([p["label"] for p in all_preds])
    output = image.copy()
    _native.draw_annotate(output, all_preds, color_map, style)
    return output
