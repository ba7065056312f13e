"""Image files of the evaluation programs: listing a folder, reading and writing pixels.

Files are read and written as bytes and decoded or encoded in memory: OpenCV's own
file functions take a path as text and cannot open every name a folder can hold.
"""

import os

import cv2

from trevok_infer._files import write_bytes_whole
from trevok_infer.model import _imread, _read_image


def list_images(folder, exts):
    """Paths of the entries of `folder` (not its sub-folders) ending in one of `exts`.

    The extensions match ignoring letter case, as the Windows file system does, and
    names that begin with a dot are left out. An empty `folder` lists the working
    folder. Sorted by the full path text.
    """
    exts = tuple(e.lower() for e in exts)
    names = [n for n in os.listdir(folder or ".") if not n.startswith(".") and n.lower().endswith(exts)]
    return sorted(os.path.join(folder, n) for n in names)


def read_bgr(path):
    """The file's pixels as an 8-bit three-channel BGR array, or None when unreadable."""
    return _imread(path)


def read_bgr_with_reason(path):
    """(pixels, None), or (None, why the file cannot be used) in prediction's words."""
    return _read_image(path)


def write_image(path, image):
    """Encode `image` in the format of the path's extension and write it whole; True on success."""
    try:
        ok, data = cv2.imencode(os.path.splitext(path)[1], image)
    except cv2.error:
        return False
    if not ok:
        return False
    try:
        write_bytes_whole(path, data.tobytes())
    except OSError:
        return False
    return True
