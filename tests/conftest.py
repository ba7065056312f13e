import os

# The tests train on the CPU; YOLO heads planned on "cuda" without a CUDA device are refused.
os.environ["DEVICE"] = "cpu"

import pytest  # noqa: E402

from support.heads import build_run_folder, yolo_sandbox  # noqa: E402

# Ultralytics reads its settings folder once, at its first import.
yolo_sandbox()


@pytest.fixture(scope="session", autouse=True)
def _private_working_folder(tmp_path_factory):
    """Libraries that drop files into the working folder drop them here."""
    old = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("cwd"))
    yield
    os.chdir(old)


@pytest.fixture(scope="session", autouse=True)
def _private_engine_cache(tmp_path_factory):
    """Converted networks go to a folder of this session, never the user's cache."""
    old = os.environ.get("TREVOK_CACHE_DIR")
    os.environ["TREVOK_CACHE_DIR"] = str(tmp_path_factory.mktemp("cache"))
    yield
    if old is None:
        os.environ.pop("TREVOK_CACHE_DIR", None)
    else:
        os.environ["TREVOK_CACHE_DIR"] = old


@pytest.fixture(scope="session")
def run_folder(tmp_path_factory):
    """A run folder holding every head (both polygon routes), untrained and tiny.

    Returns (root, {head type: checkpoint path}) as training hands them to the bundle writer.
    """
    root = str(tmp_path_factory.mktemp("run"))
    return root, build_run_folder(root)


@pytest.fixture(scope="session")
def signing_keys(tmp_path_factory):
    from trevok_infer.signing import generate_keypair

    return generate_keypair(str(tmp_path_factory.mktemp("keys") / "signing"))


@pytest.fixture(scope="session")
def signed_bundle(run_folder, signing_keys):
    from trevok_infer.bundle import write_bundle

    root, results = run_folder
    return write_bundle(root, results, sign_key=signing_keys[0], log_fn=lambda line: None)


@pytest.fixture(scope="session")
def full_model(run_folder):
    """The run folder opened in place, every head loaded, on the CPU."""
    from trevok_infer import TrevokModel

    return TrevokModel(run_folder[0], device="cpu")


@pytest.fixture(scope="session")
def photos(tmp_path_factory):
    """A folder of two small photos."""
    from support.heads import write_images

    folder = tmp_path_factory.mktemp("photos")
    write_images(str(folder), 2, 96, 64)
    return str(folder)
