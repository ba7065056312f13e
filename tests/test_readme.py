"""The README's snippets run as written, in README order, on the CPU and without the network, from its
data-making command (`python -m demo.readme_data`) on: every `sh` and `python` block after it, except one
whose first line says it cannot run here (`# needs ...`: a GPU or downloaded weights) or runs in the
clone's own folder (`# in the clone ...`: make targets, benchmarks, tests). `text` blocks are output.
Later snippets use what earlier ones made (keys, run folders, bundles), as a reader following the
README would."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_DATA_COMMAND = "python -m demo.readme_data"
_FENCE = re.compile(r"^```(\w*)\s*$")
_LANGUAGES = ("sh", "python", "text")
_NOT_HERE = ("# needs ", "# in the clone")

# Loaded before any snippet's code: an internet connection attempt is an error, so a snippet that would
# download something fails here instead of passing on a machine that happens to be online. A
# sitecustomize further on the path (the system's, or one of the caller's PYTHONPATH) still runs.
_NO_NETWORK = textwrap.dedent("""
    import importlib.util
    import os
    import socket
    import sys

    _connect = socket.socket.connect

    def _refuse(sock, address):
        if sock.family in (socket.AF_INET, socket.AF_INET6):
            raise OSError(f"network access attempted by a README snippet: {address!r}")
        return _connect(sock, address)  # local sockets (worker processes) stay usable

    socket.socket.connect = _refuse

    _here = os.path.dirname(os.path.abspath(__file__))
    for _folder in sys.path:
        _next = os.path.join(_folder or ".", "sitecustomize.py")
        if os.path.abspath(_folder or ".") != _here and os.path.isfile(_next):
            _spec = importlib.util.spec_from_file_location("_next_sitecustomize", _next)
            _spec.loader.exec_module(importlib.util.module_from_spec(_spec))
            break
""")


def readme_blocks(path=os.path.join(_REPO, "README.md")):
    """(line number, language, code) of each fenced block of the README, from its data command on."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out, i = [], 0
    while i < len(lines):
        fence = _FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
        out.append((i + 2, fence.group(1), "\n".join(lines[i + 1:end]) + "\n"))
        i = end + 1
    start = next(n for n, (_, _, code) in enumerate(out) if code.startswith(_DATA_COMMAND))
    return out[start:]


def runnable_snippets(blocks):
    return [(line, lang, code) for line, lang, code in blocks
            if lang in ("sh", "python") and not code.startswith(_NOT_HERE)]


_BLOCKS = readme_blocks()
_SNIPPETS = runnable_snippets(_BLOCKS)


@pytest.fixture(scope="module")
def readers_folder(tmp_path_factory):
    """An empty folder, as the README's reader starts from, and a new user's shell settings."""
    root = tmp_path_factory.mktemp("readme")
    guard = tmp_path_factory.mktemp("guard")
    (guard / "sitecustomize.py").write_text(_NO_NETWORK, encoding="utf-8")
    # The snippets see the settings a new user's shell has, not the test session's (DEVICE=cpu).
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TREVOK_", "YOLO_")) and k != "DEVICE"}
    env.update(
        PATH=os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", ""),
        PYTHONPATH=os.pathsep.join(p for p in (str(guard), _REPO, env.get("PYTHONPATH")) if p),
        YOLO_CONFIG_DIR=str(guard / "_ultralytics"), YOLO_OFFLINE="1",
        HF_HUB_OFFLINE="1", TORCH_HOME=str(guard / "_torch"), XDG_CACHE_HOME=str(guard / "_cache"),
        PYTHONUNBUFFERED="1", TREVOK_PROGRESS="0",
    )
    return root, env


def test_every_block_says_what_it_is():
    unmarked = [line for line, lang, _ in _BLOCKS if lang not in _LANGUAGES]
    assert not unmarked, (f"README.md lines {unmarked}: give each block from the data command on a language: "
                          "sh or python (run by this test), text (output, a transcript)")
    assert _SNIPPETS[0][2].startswith(_DATA_COMMAND)
    assert {"python", "sh"} <= {lang for _, lang, _ in _SNIPPETS}


@pytest.mark.parametrize("line, language, code", _SNIPPETS, ids=[f"README.md:{s[0]}" for s in _SNIPPETS])
def test_snippet_runs_as_written(readers_folder, line, language, code):
    root, env = readers_folder
    cmd = [sys.executable, "-c", code] if language == "python" else ["bash", "-euo", "pipefail", "-c", code]
    proc = subprocess.run(cmd, cwd=root, env=env, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, f"README.md:{line} ({language}) failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
