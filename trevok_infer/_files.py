"""Whole-file writes: a reader finds the earlier file or the new one, never part of either.

Each write goes to a temporary file of its own beside the target (the core's rule,
".<name>.<pid>.<n>.partial", shared with the native writers) and is renamed over `path` only
once complete; on any failure, an interruption included, the temporary file is removed and the
error goes on unchanged. Two writers of one target never share a temporary file, and one left
by a killed process is removed by the next write into its folder.
Reads of files a user names (bundles, keys, images) open them through `open_regular`.
Only the standard library and the native module are imported here; torch when a checkpoint is saved.
"""

import contextlib
import json
import os

from trevok_infer import _native


def write_whole(path, write, fsync=False):
    """Call `write(partial_path)`, then move the finished file over `path`.

    `fsync` flushes the file to the device before the rename, so a crash of the machine cannot
    leave a short file in place either.
    """
    partial = os.fsdecode(_native.formats_create_partial(os.fsencode(path)))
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


def write_text_whole(path, text, newline=None):
    """Write `text` as UTF-8 to `path` as a whole-file write; `newline` as open() takes it."""

    def write(partial):
        with open(partial, "w", encoding="utf-8", newline=newline) as f:
            f.write(text)

    write_whole(path, write)


def save_whole(obj, path, fsync=False, **save_options):
    """torch.save `obj` to `path` as a whole-file write; `save_options` go to torch.save."""
    import torch

    def write(partial):
        with open(partial, "wb") as f:
            try:
                torch.save(obj, f, **save_options)
            except RuntimeError as e:
                # The checkpoint writer reports a failed write (a full disk) as its own
                # "unexpected pos" error; the file system's error is the one that says why.
                if isinstance(e.__context__, OSError):
                    raise e.__context__ from None
                raise

    write_whole(path, write, fsync=fsync)


def write_json_whole(path, record):
    """Write `record` as indented ASCII JSON to `path` as a whole-file write."""
    write_text_whole(path, json.dumps(record, indent=2, ensure_ascii=True))


def open_regular(path):
    """`path` open for binary reading, when it names a regular file (a link to one included).

    A FIFO would stall the first read and a device such as /dev/zero never ends: both are
    refused with OSError (EINVAL, "not a regular file") before a byte is read.
    """
    from trevok_infer import _native

    return os.fdopen(_native.formats_open_regular(os.fsencode(path)), "rb")
