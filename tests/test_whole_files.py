"""Whole-file writes under real processes: concurrent writers of one target, killed writers."""

import os
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Writes its own byte over the target again and again, in pieces as torch.save does, from the
# moment the "go" file appears; a torn file would mix two bytes.
_WRITER = """
import os, sys, time
from trevok_infer._files import write_whole
target, byte = sys.argv[1], sys.argv[2].encode()
while not os.path.exists(os.path.join(os.path.dirname(target), "go")):
    time.sleep(0.001)
def write(partial):
    with open(partial, "wb") as f:
        for _ in range(64):
            f.write(byte * 16384)
            f.flush()
for _ in range(30):
    write_whole(target, write)
"""


# Starts a whole-file write and hangs in the middle of it until killed.
_HANGING = """
import sys, time
from trevok_infer._files import write_whole
def write(partial):
    with open(partial, "wb") as f:
        f.write(b"x" * 1000)
        f.flush()
        print(partial, flush=True)
        time.sleep(600)
write_whole(sys.argv[1], write)
"""


def _python(code, *args, **kw):
    env = dict(os.environ, PYTHONPATH=REPO + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.Popen([sys.executable, "-c", code, *args], env=env, **kw)


def test_two_writers_of_one_target_each_leave_a_whole_file(tmp_path):
    target = str(tmp_path / "trevok_model.pt")
    writers = [_python(_WRITER, target, byte, stderr=subprocess.PIPE) for byte in "ab"]
    time.sleep(1)  # both started
    (tmp_path / "go").write_bytes(b"")
    for writer in writers:
        assert writer.wait(timeout=120) == 0, writer.stderr.read().decode()
        writer.stderr.close()
    with open(target, "rb") as f:
        data = f.read()
    assert len(data) == 1 << 20 and data.strip(data[:1]) == b""
    assert sorted(os.listdir(tmp_path)) == ["go", "trevok_model.pt"]


def test_a_killed_writers_partial_goes_with_the_next_write_into_its_folder(tmp_path):
    target = tmp_path / "out.xml"
    target.write_bytes(b"earlier")
    hanging = _python(_HANGING, str(target), stdout=subprocess.PIPE, text=True)
    partial = hanging.stdout.readline().strip()
    hanging.send_signal(signal.SIGKILL)
    hanging.wait(timeout=30)
    hanging.stdout.close()
    assert os.path.basename(partial).startswith(".out.xml.") and os.path.exists(partial)
    assert target.read_bytes() == b"earlier"

    # A running writer's file stays; the killed one's goes.
    live = _python(_HANGING, str(tmp_path / "other.bin"), stdout=subprocess.PIPE, text=True)
    try:
        live_partial = live.stdout.readline().strip()
        from trevok_infer._files import write_bytes_whole

        write_bytes_whole(str(tmp_path / "next.txt"), b"new")
        assert not os.path.exists(partial) and os.path.exists(live_partial)
    finally:
        live.kill()
        live.wait(timeout=30)
        live.stdout.close()
    assert sorted(os.listdir(tmp_path)) == sorted(["out.xml", "next.txt", os.path.basename(live_partial)])


# ---- targets that are not regular files ----------------------------------------------------


def _special(kind, path):
    """Makes a `kind` of non-regular file at `path`; a device node only where the system lets us."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        try:
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # a null device of our own
        except OSError:
            pytest.skip("no device nodes can be made here")
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(path)
    elif kind == "loop":
        os.symlink(os.path.basename(path), path)
    else:
        os.mkdir(path)


def _python_writer(path, tmp_path, capsys):
    from trevok_infer._files import write_bytes_whole

    try:
        write_bytes_whole(path, b"data")
    except OSError as exc:
        return 1, str(exc)
    return 0, ""


def _sign(path, tmp_path, capsys):
    from trevok_engine import cli
    from trevok_infer.bundle import write_bundle
    from trevok_infer.signing import generate_keypair

    run = tmp_path / "run"
    (run / "trevok_tag").mkdir(parents=True)
    (run / "trevok_tag" / "best.pt").write_bytes(b"weights")
    bundle = write_bundle(str(run), {"tag": str(run / "trevok_tag" / "best.pt")}, log_fn=lambda line: None)
    private, _ = generate_keypair(str(tmp_path / "key"))
    capsys.readouterr()
    code = cli.main(["sign", bundle, "--key", private, "--out", path])
    return code, capsys.readouterr().err.splitlines()[-1].removeprefix("error: ")


def _merge(path, tmp_path, capsys):
    from trevok_engine import merge_xml_annotations as mx

    inputs = []
    for name in ("a", "b"):
        inputs.append(str(tmp_path / f"{name}.xml"))
        with open(inputs[-1], "w") as f:
            f.write(f'<annotations><image name="{name}.jpg"/></annotations>')
    argv, sys.argv = sys.argv, ["merge_xml_annotations", *inputs, "--out", path]
    try:
        mx.main()
        code = 0
    except SystemExit as exc:
        code = exc.code
    finally:
        sys.argv = argv
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    return code, err.strip()


_KINDS = {"fifo": "a FIFO", "device": "a device", "socket": "a socket", "loop": "a symbolic link that loops",
          "folder": "a folder"}


@pytest.mark.parametrize("special_kind", sorted(_KINDS))
@pytest.mark.parametrize("writer", [_python_writer, _sign, _merge], ids=["python", "sign", "merge"])
def test_a_whole_file_write_refuses_a_target_that_is_not_a_regular_file(special_kind, writer, tmp_path, capsys):
    target = tmp_path / "out"
    _special(special_kind, str(target))
    before = os.lstat(target)
    assert writer(str(target), tmp_path, capsys) == (
        1, f"refusing to replace {str(target)!r}: it is {_KINDS[special_kind]}, not a regular file")
    after = os.lstat(target)
    assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".partial")]
