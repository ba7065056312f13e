"""From network output to Detection records.

`preprocess` and `seg_probs` turn an image into the per-class probability map
(float32, (classes, rows, columns) at the image's own size); the decoders turn
maps into polygon, keypoint and polyline Detections and tag logits into tag
Detections. The geometry runs in the compiled core: it reads float32 and float64
maps in place (other real dtypes are converted once), releases the GIL while it
works, and returns plain Python records. Every decoder is a pure function.
"""

import numpy as np
import torch
import torch.nn.functional as F

from trevok_infer import _native

# The statistics the network inputs are normalised with; the core holds them, and the
# training samples are normalised by the same native code.
_IMAGENET_MEAN = np.array(_native.IMAGE_MEAN, dtype=np.float32)
_IMAGENET_STD = np.array(_native.IMAGE_STD, dtype=np.float32)

# The polyline decoder's defaults are the core's (one copy, in its decoder settings).
_POLYLINE_SETTINGS = _native.decode_polyline_settings()
MIN_CHAIN_LEN = _POLYLINE_SETTINGS["MIN_CHAIN_LEN"]
DP_EPSILON = _POLYLINE_SETTINGS["DP_EPSILON"]
POLYLINE_GAP_BRIDGE = _POLYLINE_SETTINGS["POLYLINE_GAP_BRIDGE"]
POLYLINE_MAX_TURN_DEG = _POLYLINE_SETTINGS["POLYLINE_MAX_TURN_DEG"]
POLYLINE_TANGENT_PIXELS = _POLYLINE_SETTINGS["POLYLINE_TANGENT_PIXELS"]

_SKELETONIZE_BACKEND = None

_NEIGHBOR_OFFSETS = ((-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1))

# Where the contrib thinning is found: the core carries it, with OpenCV contrib's
# names and results.
_cv_contrib = _native


# ---------------------------------------------------------------------------
# Image to network input and probability map


def preprocess(bgr, input_size, device):
    """BGR uint8 image -> normalised RGB float32 tensor (1, 3, S, S) on `device`.

    Pixel-area resize to S x S, RGB order, (v / 255 - mean) / std in float32: the same
    native path the training samples take, so a head sees the pixels it was trained on.
    """
    x = _native.image_preprocess(np.ascontiguousarray(bgr), int(input_size))
    return torch.from_numpy(x).unsqueeze(0).to(device)


@torch.no_grad()
def seg_probs(model, bgr, input_size, device, orig_h, orig_w):
    """Per-class probability map (C, orig_h, orig_w), float32 NumPy on the CPU."""
    x = preprocess(bgr, input_size, device)
    logits = model(x)
    probs = torch.sigmoid(logits).float()
    probs = F.interpolate(probs, size=(orig_h, orig_w), mode="bilinear", align_corners=False)
    return probs.squeeze(0).cpu().numpy()


# ---------------------------------------------------------------------------
# Shared argument handling


def _prob_map(probs):
    """The map as the core reads it: float32/float64 C-contiguous, else one converted copy."""
    arr = np.asarray(probs)
    if arr.dtype != np.float32 and arr.dtype != np.float64:
        if arr.dtype.kind in "biu":
            arr = arr.astype(np.float64)
        elif arr.dtype.kind == "f":
            arr = arr.astype(np.float32 if arr.dtype.itemsize < 4 else np.float64)
        else:
            raise TypeError(f"probs must hold real numbers, got dtype {arr.dtype}")
    return np.ascontiguousarray(arr)


def _mask_u8(mask, what):
    arr = np.asarray(mask)
    if arr.ndim != 2:
        raise ValueError(f"{what} must be a 2-D array (rows, columns), got {arr.ndim} dimension(s)")
    if arr.dtype != np.uint8:
        arr = (arr > 0).astype(np.uint8)
    return np.ascontiguousarray(arr)


# ---------------------------------------------------------------------------
# Skeletonisation


def _choose_skeleton_backend():
    global _SKELETONIZE_BACKEND
    try:
        _cv_contrib.ximgproc.THINNING_ZHANGSUEN
        _SKELETONIZE_BACKEND = "ximgproc"
    except AttributeError:
        try:
            from skimage.morphology import skeletonize as _sk  # noqa: F401
        except ImportError as exc:
            raise ImportError(
                "Neither cv2.ximgproc nor scikit-image is available.\n"
                "Install one of: opencv-contrib-python | scikit-image"
            ) from exc
        _SKELETONIZE_BACKEND = "skimage"
    return _SKELETONIZE_BACKEND


def skeletonize(mask_uint8):
    """One-pixel-wide skeleton (uint8, 0/255) of a 0/255 mask."""
    backend = _SKELETONIZE_BACKEND or _choose_skeleton_backend()
    if backend == "ximgproc":
        return _cv_contrib.ximgproc.thinning(mask_uint8, _cv_contrib.ximgproc.THINNING_ZHANGSUEN)
    from skimage.morphology import skeletonize as sk_skeletonize

    return sk_skeletonize(np.asarray(mask_uint8) > 0).astype(np.uint8) * 255


# ---------------------------------------------------------------------------
# Skeleton tracing, simplification and stitching


def trace_polylines(skel_uint8, min_len=MIN_CHAIN_LEN):
    """Pixel chains [(x, y), ...] of a skeleton, broken at junctions, line ends first."""
    return _native.decode_trace(_mask_u8(skel_uint8, "skeleton"), float(min_len))


def simplify_chain(chain):
    """Open Douglas-Peucker vertices of a chain (tolerance DP_EPSILON, read now)."""
    if len(chain) < 3:
        return chain
    return _native.decode_simplify(chain, float(DP_EPSILON))


def _endpoint_tangent(chain, at_tail, k=POLYLINE_TANGENT_PIXELS):
    """Outward unit direction (dx, dy) at a chain's tail or head; (0.0, 0.0) without one."""
    return _native.decode_endpoint_tangent(chain, bool(at_tail), int(k))


def stitch_chains(chains, gap_bridge, max_turn_deg=POLYLINE_MAX_TURN_DEG):
    """Join chains end to end across gaps of at most `gap_bridge` pixels that turn by at
    most `max_turn_deg` on both sides; `chains` itself when there is nothing to do."""
    if gap_bridge <= 0 or len(chains) < 2:
        return chains
    return _native.decode_stitch(chains, float(gap_bridge), float(max_turn_deg), _STITCH_TANGENT_PIXELS)


# Defaults bound when the module loads, as stitch_chains' and _endpoint_tangent's own:
# stitching always estimates end directions with the latter, and the polyline decoder
# stitches with the former.
_STITCH_TANGENT_PIXELS = int(POLYLINE_TANGENT_PIXELS)
_STITCH_MAX_TURN_DEG = float(POLYLINE_MAX_TURN_DEG)


# ---------------------------------------------------------------------------
# Decoders


def decode_polygons(probs, classes, orig_h, orig_w, thresh=0.5, min_area=100, eps_ratio=0.002):
    """Polygon Detections: the outer contours of each class's region above `thresh`."""
    return _native.decode_polygons(_prob_map(probs), list(classes), int(orig_h), int(orig_w),
                                   float(thresh), float(min_area), float(eps_ratio))


def decode_keypoints(probs, classes, orig_h, orig_w, input_size, thresh=0.5, nms_min_dist=8):
    """Keypoint Detections: the peak of each region above `thresh`, suppressed within a
    class closer than `nms_min_dist` pixels of the network's input grid."""
    scale_x = orig_w / input_size
    scale_y = orig_h / input_size
    return _native.decode_keypoints(_prob_map(probs), list(classes), float(scale_x), float(scale_y),
                                    float(thresh), float(nms_min_dist))


def decode_polylines(probs, classes, orig_h, orig_w, thresh=0.5, gap_bridge=POLYLINE_GAP_BRIDGE):
    """Polyline Detections: each class's region thinned, traced, stitched and simplified."""
    probs = _prob_map(probs)
    classes = list(classes)
    gap = float(gap_bridge)
    if gap != gap:
        raise ValueError("gap_bridge must be a number, got nan")
    line = (int(orig_h), int(orig_w), gap, _STITCH_MAX_TURN_DEG,
            _STITCH_TANGENT_PIXELS, float(MIN_CHAIN_LEN), float(DP_EPSILON))
    thresh = float(thresh)
    # The thinning library is looked for only once some class has a pixel to thin.
    if _SKELETONIZE_BACKEND is None and _native.decode_any_above(probs, len(classes), thresh):
        _choose_skeleton_backend()
    if _SKELETONIZE_BACKEND in (None, "ximgproc"):
        return _native.decode_polylines(probs, classes, line[0], line[1], thresh, *line[2:])
    out = []
    for c in range(len(classes)):
        mask = _native.decode_class_mask(probs, c, thresh)
        if mask is None:
            continue
        skel = skeletonize(mask)
        out.extend(_native.decode_polylines_from_skeleton(probs, classes, c, _mask_u8(skel, "skeleton"),
                                                          *line))
    return out


def decode_tags(logits, tag_names, thresh=0.5):
    """Tag Detections: the tags whose sigmoid probability is above their threshold."""
    probs = np.atleast_1d(torch.sigmoid(logits).squeeze().detach().float().cpu().numpy())
    each = per_tag(thresh)
    out = []
    for i, name in enumerate(tag_names):
        t = float(thresh[i]) if each else float(thresh)
        if probs[i] > t:
            out.append({"type": "tag", "label": name, "score": float(probs[i])})
    return out


def per_tag(thresh):
    """Whether `thresh` holds one threshold per tag (a list or an array, an empty one too) rather than one
    for every tag."""
    return hasattr(thresh, "__len__")


# ---------------------------------------------------------------------------
# The YOLO library's results


def decode_yolo_boxes(results, names, orig_h=None, orig_w=None):
    """Box Detections of the YOLO library's results, in result and library order.

    `names` is the head's class-name list indexed by class id (a class id past its end is
    labelled "class_<id>"); boxes are in the pixels the library reports, so the image size is
    not needed.
    """
    out = []
    for res in results:
        boxes = res.boxes
        if boxes is None:
            continue
        xyxy = boxes.xyxy.cpu().tolist()
        cls = boxes.cls.cpu().tolist()
        conf = boxes.conf.cpu().tolist()
        for i in range(len(boxes)):
            x1, y1, x2, y2 = (float(v) for v in xyxy[i])
            out.append({"type": "bbox", "box": [x1, y1, x2, y2], "score": float(conf[i]),
                        "label": class_label(names, int(cls[i]))})
    return out


def decode_yolo_polygons(results, names, orig_h, orig_w):
    """Polygon Detections of the YOLO library's mask outlines, scaled to an `orig_h` x `orig_w` image.

    An outline of fewer than 3 points is dropped; a result without boxes gives class 0 and score 1.0.
    """
    out = []
    for res in results:
        masks = res.masks
        if masks is None:
            continue
        sx = orig_w / res.orig_shape[1]
        sy = orig_h / res.orig_shape[0]
        boxes = res.boxes
        has_boxes = boxes is not None and len(boxes) > 0
        if has_boxes:
            cls = boxes.cls.cpu().tolist()
            conf = boxes.conf.cpu().tolist()
        outlines = masks.xy
        for i in range(len(masks)):
            xy = outlines[i]
            if len(xy) < 3:
                continue
            points = [(float(x * sx), float(y * sy)) for x, y in xy]
            c, score = (int(cls[i]), float(conf[i])) if has_boxes else (0, 1.0)
            out.append({"type": "polygon", "points": points, "score": score, "label": class_label(names, c)})
    return out


def class_label(names, c):
    """The label of class id `c`: its name, or "class_<c>" past the end of the list."""
    return names[c] if c < len(names) else f"class_{c}"
