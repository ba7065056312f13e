"""Whole-file writes: a reader finds the earlier file or the new one, never part of either.

Each write goes to "<path>.partial" first and is renamed over `path` only once complete; on any
failure, an interruption included, the partial file is removed and the error goes on unchanged.
Reads of files a user names (bundles, keys, images) open them through `open_regular`.
Only the standard library is imported here; torch when a checkpoint is saved.
"""

import contextlib
import json
import os


def write_whole(path, write, fsync=False):
    """Call `write(partial_path)`, then move the finished file over `path`.

    `fsync` flushes the file to the device before the rename, so a crash of the machine cannot
    leave a short file in place either.
    """
    partial = os.fspath(path) + ".partial"
    try:
        write(partial)
        if fsync:
            with open(partial, "r+b") as f:
                os.fsync(f.fileno())
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(partial)
        raise


def write_bytes_whole(path, data):
    """Write `data` to `path` as a whole-file write."""

    def write(partial):
        with open(partial, "wb") as f:
            f.write(data)

    write_whole(path, write)


def save_whole(obj, path, fsync=False):
    """torch.save `obj` to `path` as a whole-file write."""
    import torch

    write_whole(path, lambda partial: torch.save(obj, partial), fsync=fsync)


def write_json_whole(path, record):
    """Write `record` as indented ASCII JSON to `path` as a whole-file write."""
    text = json.dumps(record, indent=2, ensure_ascii=True)

    def write(partial):
        with open(partial, "w", encoding="utf-8") as f:
            f.write(text)

    write_whole(path, write)


def open_regular(path):
    """`path` open for binary reading, when it names a regular file (a link to one included).

    A FIFO would stall the first read and a device such as /dev/zero never ends: both are
    refused with OSError (EINVAL, "not a regular file") before a byte is read.
    """
    from trevok_infer import _native

    return os.fdopen(_native.formats_open_regular(os.fsencode(path)), "rb")
