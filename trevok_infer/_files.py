"""Whole-file writes: a reader finds the earlier file or the new one, never part of either.

Each write goes to "<path>.partial" first and is renamed over `path` only once complete; on any
failure, an interruption included, the partial file is removed and the error goes on unchanged.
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

    def write(partial):
        # Opened here, so a folder that cannot be written fails with the system's reason for the
        # named file, not the archive writer's internal assertion.
        try:
            f = open(partial, "wb")
        except OSError as exc:
            raise type(exc)(exc.errno, exc.strerror, os.fspath(path)) from None
        with f:
            torch.save(obj, f)

    write_whole(path, write, fsync=fsync)


def write_json_whole(path, record):
    """Write `record` as indented ASCII JSON to `path` as a whole-file write."""
    text = json.dumps(record, indent=2, ensure_ascii=True)

    def write(partial):
        with open(partial, "w", encoding="utf-8") as f:
            f.write(text)

    write_whole(path, write)
