import os
import subprocess
import sys
import textwrap

import trevok_infer
import trevok_infer.setup
from trevok_infer.setup import _EXTERNAL

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPTIONAL = ["ultralytics", "timm", "torchvision", "cryptography", "skimage", "scipy", "matplotlib"]


def test_surface():
    assert trevok_infer.__all__ == ["TrevokModel", "Results"]
    assert trevok_infer.__version__ == "0.3.3"
    import trevok_engine

    assert trevok_engine.__version__ == trevok_infer.__version__
    namespace = {}
    exec("from trevok_infer import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == ["Results", "TrevokModel"]
    # The build description holds that one text and declares nothing of its own.
    assert _EXTERNAL == "torch,torchvision,ultralytics,timm,cv2,numpy,scipy,skimage,PIL,cryptography,matplotlib"
    assert [k for k in vars(trevok_infer.setup) if not k.startswith("__")] == ["_EXTERNAL"]


def test_imports_without_the_optional_packages():
    script = textwrap.dedent(
        f"""
        import sys
        BLOCKED = {OPTIONAL!r}

        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in BLOCKED:
                    raise ImportError("blocked: " + name)
                return None

        sys.meta_path.insert(0, Blocker())
        import trevok_infer.bundle
        assert trevok_infer.bundle.__name__ and trevok_infer.TrevokModel.__name__ == "TrevokModel"
        import trevok_infer.model, trevok_infer.cli, trevok_infer.signing
        import trevok_infer.postprocess, trevok_infer.draw, trevok_infer.export, trevok_infer.models
        assert trevok_infer.cli.main
        import trevok_infer._heads
        assert "trevok_infer.setup" not in sys.modules  # nothing imports the build description
        import trevok_infer.setup
        loaded = sorted(m for m in sys.modules if m.split(".")[0] in BLOCKED)
        assert not loaded, loaded
        engine = sorted(m for m in sys.modules if m.split(".")[0] == "trevok_engine")
        assert not engine, engine  # inference never needs the engine
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONPATH=REPO)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
