"""Comparing two routes' detections of the same images."""

from collections import Counter

import numpy as np


def differences(a, b, tol=0.5, most=5):
    """Where two routes' detections differ: kinds and counts, or a detection with no
    counterpart of its kind and label within `tol` px. The first few, how many, and the images."""
    found, images = [], set()
    for i, (da, db) in enumerate(zip(a, b)):
        kinds_a, kinds_b = Counter(d["type"] for d in da), Counter(d["type"] for d in db)
        if kinds_a != kinds_b:
            found.append(f"image {i}: {dict(kinds_a)} against {dict(kinds_b)}")
            images.add(i)
            continue
        for x in da:
            cx = coords(x)
            gaps = [float(np.abs(cx - coords(y)).max(initial=0.0)) for y in db
                    if (y["type"], y["label"]) == (x["type"], x["label"]) and coords(y).shape == cx.shape]
            if not gaps or min(gaps) > tol:
                far = f"{min(gaps):.2f} px from the nearest" if gaps else "no counterpart of its size"
                found.append(f"image {i}: {x['type']} {x['label']!r}: {far}")
                images.add(i)
    return found[:most], len(found), sorted(images)


def coords(d):
    if "box" in d:
        return np.asarray(d["box"], float)
    if "points" in d:
        return np.asarray(d["points"], float).reshape(-1, 2)
    if "x" in d:
        return np.asarray([d["x"], d["y"]], float)
    return np.zeros(0)
