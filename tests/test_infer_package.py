import importlib
import importlib.metadata
import inspect
import os
import subprocess
import sys
import textwrap
import typing

import pytest

import trevok_infer
import trevok_infer.setup
from trevok_infer.setup import _EXTERNAL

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


# The functions a user calls, by module; a class stands for its constructor and its public
# methods and properties.
PUBLIC_API = [
    ("trevok_infer.bundle", "write_bundle"),
    ("trevok_infer.bundle", "load_bundle"),
    ("trevok_infer.bundle", "unpack_payload"),
    ("trevok_infer.signing", "sign_payload"),
    ("trevok_infer.signing", "verify_payload"),
    ("trevok_infer.signing", "generate_keypair"),
    ("trevok_infer.model", "TrevokModel"),
    ("trevok_infer.model", "Results"),
    ("trevok_infer.export", "to_cvat"),
    ("trevok_infer.export", "to_coco"),
    ("trevok_infer.draw", "annotate"),
    ("trevok_engine.api", "Trevok.train"),
    ("trevok_engine.api", "Trevok.predict"),
    ("trevok_engine.trevok_data.loaders", "load_dataset"),
]


def _functions(obj):
    """(name, function) of `obj`, or of a class's constructor, public methods and properties."""
    if not inspect.isclass(obj):
        return [(obj.__qualname__, obj)]
    found = [(f"{obj.__name__}.__init__", obj.__init__)]
    for name, member in vars(obj).items():
        if isinstance(member, property):
            found.append((f"{obj.__name__}.{name}", member.fget))
        elif not name.startswith("_") and inspect.isfunction(member):
            found.append((f"{obj.__name__}.{name}", member))
    return found


@pytest.mark.parametrize("module, name", PUBLIC_API)
def test_public_functions_state_their_contract(module, name):
    obj = importlib.import_module(module)
    for part in name.split("."):
        obj = getattr(obj, part)
    assert inspect.getdoc(obj), f"{name} has no docstring"
    for shown, fn in _functions(obj):
        assert inspect.getdoc(fn), f"{shown} has no docstring"
        signature = inspect.signature(fn)
        bare = [p.name for p in signature.parameters.values()
                if p.name != "self" and p.annotation is inspect.Parameter.empty]
        assert not bare, f"{shown}: parameters without a type: {bare}"
        assert signature.return_annotation is not inspect.Signature.empty, f"{shown} has no return type"
        typing.get_type_hints(fn)  # every annotation names something that exists
