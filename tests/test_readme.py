"""Every README snippet marked `<!-- runnable -->` runs as written, in README order, on the CPU and
without the network, in one folder that holds what the README's paths name (`data/annotations.xml`,
`data/images`, `new_images/`, `photos/`). Later snippets use what earlier ones made (keys, run
folders, bundles), as a reader following the README would."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from demo.synthetic import write_demo_dataset

_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_MARK = "<!-- runnable -->"
_FENCE = re.compile(r"^```(\w*)\s*$")

# Loaded before any snippet's code: an internet connection attempt is an error, so a snippet that would
# download something fails here instead of passing on a machine that happens to be online.
_NO_NETWORK = textwrap.dedent("""
    import socket

    _connect = socket.socket.connect

    def _refuse(sock, address):
        if sock.family in (socket.AF_INET, socket.AF_INET6):
            raise OSError(f"network access attempted by a README snippet: {address!r}")
        return _connect(sock, address)  # local sockets (worker processes) stay usable

    socket.socket.connect = _refuse
""")


def runnable_snippets(path=os.path.join(_REPO, "README.md")):
    """(line number, language, code) of each fenced block right after a runnable mark."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = []
    for i, line in enumerate(lines):
        if line.strip() != _MARK or i + 1 >= len(lines):
            continue
        fence = _FENCE.match(lines[i + 1])
        assert fence, f"README.md:{i + 1}: a runnable mark must stand right above a code fence"
        end = next(j for j in range(i + 2, len(lines)) if lines[j].startswith("```"))
        out.append((i + 2, fence.group(1) or "sh", "\n".join(lines[i + 2:end]) + "\n"))
    return out


_SNIPPETS = runnable_snippets()


@pytest.fixture(scope="module")
def readers_folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("readme")
    ds = write_demo_dataset(str(root / "data"), n_train=6, n_holdout=2, image_size=64, seed=3)
    for name in ("new_images", "photos"):
        shutil.copytree(ds.holdout_dir, root / name)
    guard = root / "_guard"
    guard.mkdir()
    (guard / "sitecustomize.py").write_text(_NO_NETWORK, encoding="utf-8")
    # The snippets see the settings a new user's shell has, not the test session's (DEVICE=cpu).
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TREVOK_", "YOLO_")) and k != "DEVICE"}
    env.update(
        PATH=os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", ""),
        PYTHONPATH=os.pathsep.join([str(guard), _REPO]),
        YOLO_CONFIG_DIR=str(root / "_ultralytics"), YOLO_OFFLINE="1",
        HF_HUB_OFFLINE="1", TORCH_HOME=str(root / "_torch"),
        PYTHONUNBUFFERED="1", TREVOK_PROGRESS="0",
    )
    return root, env


def test_readme_has_runnable_snippets():
    languages = {lang for _, lang, _ in _SNIPPETS}
    assert {"python", "sh"} <= languages, languages


@pytest.mark.parametrize("line, language, code", _SNIPPETS, ids=[f"README.md:{s[0]}" for s in _SNIPPETS])
def test_snippet_runs_as_written(readers_folder, line, language, code):
    root, env = readers_folder
    cmd = [sys.executable, "-c", code] if language == "python" else ["bash", "-euo", "pipefail", "-c", code]
    proc = subprocess.run(cmd, cwd=root, env=env, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, f"README.md:{line} ({language}) failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
