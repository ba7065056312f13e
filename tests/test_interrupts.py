"""Ctrl-C and SIGTERM end a command with "interrupted" after the same clean-up: no unpacked bundle
left in the temporary folder, no half-written bundle left in the run folder."""

import os
import signal
import subprocess
import sys
import textwrap
import time

from trevok_infer._errors import run_reporting_errors

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


_KILL_SELF = """
import os, signal, sys, time
from trevok_infer._errors import run_reporting_errors

def kill_self():
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(30)

before = signal.getsignal(signal.SIGTERM)
status = run_reporting_errors(kill_self)
assert signal.getsignal(signal.SIGTERM) == before  # a host's own handling is back
sys.exit(status)
"""


def test_ctrl_c_ends_with_one_line(capsys, monkeypatch):
    monkeypatch.delenv("TREVOK_DEBUG", raising=False)
    before = signal.getsignal(signal.SIGTERM)
    assert run_reporting_errors(lambda: (_ for _ in ()).throw(KeyboardInterrupt)) == 130
    assert capsys.readouterr().err == "interrupted\n"
    assert signal.getsignal(signal.SIGTERM) == before  # a host's own handling is back


# In a fresh interpreter: the signal goes to the whole process, not to this test session.
def test_sigterm_ends_with_one_line():
    env = {k: v for k, v in os.environ.items() if k != "TREVOK_DEBUG"}
    env["PYTHONPATH"] = REPO
    proc = subprocess.run([sys.executable, "-c", _KILL_SELF], env=env, capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (143, "interrupted\n")


# The driver makes the command wait at the named point, says so in a file, and is then stopped.
_DRIVER = textwrap.dedent(
    """
    import os, sys, time
    sys.path.insert(0, os.path.join({repo!r}, "tests"))
    ready = sys.argv[1]

    def wait_here():
        open(ready, "w").close()
        time.sleep(60)

    {setup}
    """
)

_PREDICT = """
from trevok_infer import cli, model

model.TrevokModel.predict = lambda self, source: wait_here()
sys.exit(cli.main(sys.argv[2:]))
"""

_TRAIN = """
import torch
from support import fake_trainers
from trevok_engine import cli

class Patch:
    def setitem(self, mapping, key, value):
        mapping[key] = value

fake_trainers.install(Patch())
real_save = torch.save

def save_then_wait(obj, f, *args, **kw):
    real_save(obj, f, *args, **kw)
    name = os.path.basename(getattr(f, "name", ""))
    if name.startswith(".trevok_model.pt.") and name.endswith(".partial"):
        f.flush()
        wait_here()

torch.save = save_then_wait
sys.exit(cli.main(sys.argv[2:]))
"""


def _stop_at_ready(setup, args, tmp_path):
    env = dict(os.environ, PYTHONPATH=REPO, TMPDIR=str(tmp_path / "tmp"))
    env.pop("TREVOK_DEBUG", None)
    (tmp_path / "tmp").mkdir()
    ready = tmp_path / "ready"
    script = _DRIVER.format(repo=REPO, setup=textwrap.indent(textwrap.dedent(setup), "").strip())
    proc = subprocess.Popen([sys.executable, "-c", script, str(ready), *args], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 120
    while not ready.exists() and proc.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    assert ready.exists(), proc.communicate()[1][-2000:]
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    return proc.returncode, err


def test_sigterm_during_predict_removes_the_unpacked_bundle(signed_bundle, photos, tmp_path):
    status, err = _stop_at_ready(_PREDICT, ["predict", "--model", signed_bundle, "--source", photos,
                                            "--output", "out", "--require-signature"], tmp_path)
    assert (status, err.splitlines()[-1]) == (143, "interrupted")
    assert os.listdir(tmp_path / "tmp") == []


def test_sigterm_during_the_bundle_write_leaves_no_partial_file(tmp_path):
    from support.synthetic_dataset import write_synthetic_dataset

    data = write_synthetic_dataset(str(tmp_path / "data"), n_images=4, image_size=(48, 32))
    status, err = _stop_at_ready(_TRAIN, ["train", "--dataset", data.paths["cvat"], "--images", data.images_dir,
                                          "--output", "run", "--device", "cpu", "--set", "POLYGON_USE_SEG=true"],
                                 tmp_path)
    assert (status, err.splitlines()[-1]) == (143, "interrupted")
    left = os.listdir(tmp_path / "run")
    assert not [n for n in left if n.endswith(".partial")] and "trevok_model.pt" not in left and left
    assert os.listdir(tmp_path / "tmp") == []
