"""Writing a file so that no half-written file is ever left under its final name."""

import os


def replace_atomically(path, write, sync=False):
    """Run `write(partial)` on "<path>.partial", then move it over `path`.

    On any failure the partial file is removed and `path` keeps what it held before.
    `sync` flushes the new file to the device before the rename.
    """
    partial = os.fspath(path) + ".partial"
    try:
        write(partial)
        if sync:
            with open(partial, "r+b") as f:
                os.fsync(f.fileno())
        os.replace(partial, path)
    except BaseException:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise


def write_bytes_atomically(path, data):
    def write(partial):
        with open(partial, "wb") as f:
            f.write(data)

    replace_atomically(path, write)
