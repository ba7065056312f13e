"""Small image files whose headers claim a huge size, made in the test from a real file."""

import struct
import zlib

import cv2
import numpy as np


def jpeg_claiming(width, height):
    """A real 16 x 16 JPEG (a few hundred bytes) whose frame header declares width x height."""
    data = bytearray(cv2.imencode(".jpg", np.full((16, 16, 3), 120, np.uint8))[1].tobytes())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def png_claiming(width, height):
    """A real 16 x 16 PNG whose IHDR (checksum mended) declares width x height."""
    data = bytearray(cv2.imencode(".png", np.full((16, 16, 3), 120, np.uint8))[1].tobytes())
    data[16:24] = struct.pack(">II", width, height)
    data[29:33] = struct.pack(">I", zlib.crc32(bytes(data[12:29])))
    return bytes(data)


def write_huge_claims(folder):
    """Write huge.jpg (65500 x 65500) and huge.png (20000 x 20000) into `folder`; their names."""
    (folder / "huge.jpg").write_bytes(jpeg_claiming(65500, 65500))
    (folder / "huge.png").write_bytes(png_claiming(20000, 20000))
    return ["huge.jpg", "huge.png"]
