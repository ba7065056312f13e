"""The joint augmentation of a training sample written with cv2 and NumPy, its random values
given: the cross-check of the core's augmentation in the tests and the baseline of the
training-samples benchmark."""

import cv2
import numpy as np


def augment(img, mask, S, gains, flip, angle, scale):
    """`img` (S, S, 3) and `mask` (C, S, S) after the colour gains, the flip, the rotation by
    `angle` degrees and the zoom by `scale`, each skipped where it is None (False for `flip`)."""
    if gains is not None:
        img = np.clip(img.astype(np.float32) * gains, 0, 255).astype(np.uint8)
    if flip:
        img, mask = np.ascontiguousarray(img[:, ::-1]), np.ascontiguousarray(mask[:, :, ::-1])
    if angle is not None:
        M = cv2.getRotationMatrix2D((S / 2, S / 2), angle, 1.0)
        img = cv2.warpAffine(img, M, (S, S), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT_101)
        mask = np.stack([cv2.warpAffine(m, M, (S, S), flags=cv2.INTER_NEAREST, borderMode=cv2.BORDER_CONSTANT,
                                        borderValue=0) for m in mask])
    if scale is not None:
        new_s = int(S * scale)
        img_r = cv2.resize(img, (new_s, new_s), interpolation=cv2.INTER_LINEAR)
        mask_r = np.stack([cv2.resize(m, (new_s, new_s), interpolation=cv2.INTER_NEAREST) for m in mask])
        if new_s >= S:
            off = (new_s - S) // 2
            img, mask = img_r[off:off + S, off:off + S], mask_r[:, off:off + S, off:off + S]
        else:
            off = (S - new_s) // 2
            img = np.zeros((S, S, 3), img.dtype)
            mask = np.zeros((mask.shape[0], S, S), mask.dtype)
            img[off:off + new_s, off:off + new_s] = img_r
            mask[:, off:off + new_s, off:off + new_s] = mask_r
    return img, mask
