import importlib.metadata
import os
import subprocess
import sys
import textwrap

import trevok_infer

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPTIONAL = ["ultralytics", "timm", "torchvision", "cryptography", "skimage", "scipy", "matplotlib"]


def test_surface():
    assert trevok_infer.__all__ == ["TrevokModel", "Results"]
    # The one version text is the distribution's too.
    assert trevok_infer.__version__ == importlib.metadata.version("trevok")
    import trevok_engine

    assert trevok_engine.__version__ == trevok_infer.__version__
    namespace = {}
    exec("from trevok_infer import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == ["Results", "TrevokModel"]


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
