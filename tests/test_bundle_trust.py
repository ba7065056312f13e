"""Consent before a bundle's code runs, special files and malformed payloads.

A YOLO head is a full pickle: it loads in Ultralytics' restricted mode unless a pinned key or
an explicit allow vouches for it. Files a user names are read only when regular, and a bundle
whose payload is not what the readers expect ends in one line.
"""

import os
import shutil
import signal
from types import SimpleNamespace

import pytest
import torch

from support.heads import Marker, save_yolo_best, write_images
from trevok_engine import Trevok, _images
from trevok_engine import cli as engine_cli
from trevok_engine import master_test as mt
from trevok_infer import TrevokModel, _heads
from trevok_infer import cli as infer_cli
from trevok_infer._heads import _BBOX_REL
from trevok_infer.bundle import BUNDLE_FORMAT, _cli as inspector, load_bundle, write_bundle
from trevok_infer.signing import sign_payload, verify_payload

REFUSED = "the YOLO model holds objects other than Ultralytics model parts, so it was not loaded"


@pytest.fixture
def deadline():
    """A read that would wait for a FIFO's writer fails the test instead of hanging it."""

    def expired(signum, frame):
        raise TimeoutError("the call did not return")

    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


@pytest.fixture(scope="module")
def crafted(tmp_path_factory, signing_keys):
    """A real box checkpoint that also creates a folder when unpickled in full, as an unsigned
    bundle, a signed one and the folder the bundle inspector unpacks."""
    root = tmp_path_factory.mktemp("crafted")
    run = str(root / "run")
    best = save_yolo_best(os.path.join(run, _BBOX_REL), "yolov8n.yaml", {0: "car"}, 64, "detect")
    ckpt = torch.load(best, map_location="cpu", weights_only=False)
    ckpt["note"] = Marker(str(root / "code_ran"))
    torch.save(ckpt, best)
    quiet = dict(log_fn=lambda line: None)
    unsigned = write_bundle(run, {"bbox": best}, bundle_name="unsigned.pt", **quiet)
    signed = write_bundle(run, {"bbox": best}, bundle_name="signed.pt", sign_key=signing_keys[0], **quiet)
    folder = str(root / "unpacked")
    assert inspector([unsigned, "--unpack", "--into", folder]) == 0
    photo = write_images(str(root / "photos"), 1, 64, 48)[0]
    return SimpleNamespace(unsigned=unsigned, signed=signed, folder=folder, photo=photo,
                           marker=str(root / "code_ran"), public=signing_keys[1])


@pytest.fixture
def marker(crafted):
    shutil.rmtree(crafted.marker, ignore_errors=True)
    yield crafted.marker
    shutil.rmtree(crafted.marker, ignore_errors=True)


@pytest.mark.parametrize("source, trust, runs", [
    ("unsigned", {}, False),
    ("signed", {"require_signature": True}, False),  # integrity only: nobody vouched
    ("folder", {}, False),
    ("signed", {"verify_key": "public"}, True),
    ("unsigned", {"allow_unsigned": True}, True),
    ("folder", {"allow_unsigned": True}, True),
    ("signed", {"require_signature": True, "allow_unsigned": True}, True),
])
def test_yolo_heads_run_code_only_when_vouched_for(crafted, marker, source, trust, runs):
    path = getattr(crafted, source)
    trust = {k: crafted.public if v == "public" else v for k, v in trust.items()}
    if runs:
        model = TrevokModel(path, device="cpu", **trust)
        assert model.tasks() == ["bbox"] and os.path.isdir(marker)
        return
    with pytest.raises(RuntimeError, match=REFUSED) as err:
        TrevokModel(path, device="cpu", **trust)
    shown = f"{path} ({_BBOX_REL})" if source != "folder" else os.path.join(path, _BBOX_REL)
    assert str(err.value).startswith(shown + ": ") and "\n" not in str(err.value)
    assert not os.path.exists(marker)


def test_the_facade_and_the_commands_refuse_unvouched_yolo_code(crafted, marker, tmp_path, capsys, monkeypatch):
    with pytest.raises(RuntimeError, match=REFUSED):
        Trevok(crafted.unsigned, device="cpu").predict(crafted.photo)

    out = str(tmp_path / "out")
    argv = ["predict", "--model", crafted.signed, "--source", crafted.photo, "--output", out, "--device", "cpu",
            "--require-signature"]
    for main in (infer_cli.main, engine_cli.main):
        assert main(argv) == 1
        err = capsys.readouterr().err.splitlines()
        assert err[0] == infer_cli._SELF_SIGNED_WARNING
        assert err[1].startswith(f"error: {crafted.signed} ({_BBOX_REL}): {REFUSED}") and len(err) == 2

    monkeypatch.setenv("TREVOK_BUNDLE", crafted.signed)
    monkeypatch.setattr(mt.cfg, "DEVICE", "cpu")
    for name in ("IMAGES_DIR", "OUTPUT_DIR", "BBOX_MODEL_PATH", "POLYGON_MODEL_PATH", "POLYGON_SEG_PATH",
                 "KEYPOINT_SEG_PATH", "POLYLINE_SEG_PATH", "TAG_MODEL_PATH", "TAG_NAMES_PATH"):
        monkeypatch.setattr(mt, name, getattr(mt, name))
    assert mt.main(["--images", os.path.dirname(crafted.photo), "--output", out, "--require-signature"]) == 1
    err = capsys.readouterr().err.splitlines()
    assert err[0] == infer_cli._SELF_SIGNED_WARNING and REFUSED in err[-1]
    assert not os.path.exists(marker)


def test_without_a_restricted_mode_the_heads_load_in_full_with_one_warning(crafted, marker, monkeypatch, capsys):
    from ultralytics.nn import tasks

    original = tasks.torch_safe_load
    monkeypatch.setattr(tasks, "torch_safe_load", lambda weight: original(weight))  # no safe_only parameter
    monkeypatch.setattr(_heads, "_warned", [])
    for _ in range(2):
        assert TrevokModel(crafted.folder, device="cpu").tasks() == ["bbox"]
    assert capsys.readouterr().err == _heads._UNRESTRICTED_WARNING + "\n"
    assert os.path.isdir(marker)


def test_a_restricted_load_leaves_other_loads_unrestricted(crafted, marker):
    _heads.load_yolo(os.path.join(crafted.folder, _BBOX_REL), restricted=False)
    assert os.path.isdir(marker)
    from ultralytics.nn.tasks import torch_safe_load

    with pytest.raises(TypeError):  # asked for by argument, the library's own safe mode still applies
        torch_safe_load(os.path.join(crafted.folder, _BBOX_REL), safe_only=True)


@pytest.mark.parametrize("allow_unsigned", [False, True])
def test_a_packed_file_that_is_no_yolo_checkpoint_is_one_error(tmp_path, allow_unsigned):
    run = str(tmp_path / "run")
    for name, write in (("junk", lambda p: open(p, "wb").write(b"junk")), ("list", lambda p: torch.save([1], p))):
        best = os.path.join(run, _BBOX_REL)
        os.makedirs(os.path.dirname(best), exist_ok=True)
        write(best)
        bundle = write_bundle(run, {"bbox": best}, bundle_name=name + ".pt", log_fn=lambda line: None)
        with pytest.raises(RuntimeError) as err:
            TrevokModel(bundle, device="cpu", allow_unsigned=allow_unsigned)
        assert str(err.value) == f"{bundle} ({_BBOX_REL}): not a YOLO checkpoint that Ultralytics can load"


def _bytes(data):
    return lambda path: open(path, "wb").write(data)


def _seg_checkpoint(change):
    def write(path):
        ckpt = torch.load(path, weights_only=True)
        change(ckpt)
        torch.save(ckpt, path)

    return write


_NOT_READABLE = ("not a checkpoint the weights-only loader reads (damaged, truncated, another kind of file, "
                 "or holding objects other than tensors and plain values)")

# Each row: the packed file spoiled and how, the packed file the error names and its text; then
# evaluation's own text where it has one.
_NO_CHECKPOINT_ROWS = {
    "hrnet hello": (_heads._KEYPOINT_SEG_REL, _bytes(b"hello"), _heads._KEYPOINT_SEG_REL, _NOT_READABLE, None),
    "tag of NUL bytes": (_heads._TAG_REL, _bytes(bytes(64)), _heads._TAG_REL, _NOT_READABLE, None),
    "tag names of the wrong length": (
        _heads._TAG_NAMES_REL, _bytes(b'["a", "b", "c"]'), _heads._TAG_REL,
        "its weights do not fit the 3 tag name(s) of tag_names.json", None),
    "hrnet of another kind": (
        _heads._KEYPOINT_SEG_REL, _seg_checkpoint(lambda ckpt: ckpt.pop("config")), _heads._KEYPOINT_SEG_REL,
        "not an HRNet head checkpoint (it has no 'config' entry)",
        "Keypoint-seg checkpoint at {shown} is missing 'config' or 'state_dict' — was it saved by "
        "train_keypoint_seg?"),
    "hrnet weights unlike its config": (
        _heads._KEYPOINT_SEG_REL, _seg_checkpoint(lambda ckpt: ckpt["config"].update(classes=["a", "b"])),
        _heads._KEYPOINT_SEG_REL, "not an HRNet head checkpoint (its weights do not fit the network its config "
        "describes)", None),
}


@pytest.fixture(scope="module")
def sound_heads(tmp_path_factory):
    """A run folder with a sound keypoint and tag head, and a folder of one photo."""
    from support.heads import save_seg_checkpoint, save_tag_checkpoint

    root = tmp_path_factory.mktemp("sound")
    save_seg_checkpoint(str(root / "run" / _heads._KEYPOINT_SEG_REL), ["a"], "hrnet_w18_small", 64, 0)
    save_tag_checkpoint(str(root / "run" / os.path.dirname(_heads._TAG_REL)), ["x"], 32, 0)
    write_images(str(root / "photos"), 1, 64, 48)
    return root


@pytest.mark.parametrize("row", sorted(_NO_CHECKPOINT_ROWS))
def test_a_packed_file_that_is_no_checkpoint_of_its_head_is_one_line(row, tmp_path, sound_heads, capsys,
                                                                     monkeypatch):
    spoiled, spoil, named, text, evaluation_text = _NO_CHECKPOINT_ROWS[row]
    run = tmp_path / "run"
    shutil.copytree(sound_heads / "run", run)
    head = "tag" if named == _heads._TAG_REL else "keypoint"
    best = str(run / named)
    spoil(str(run / spoiled))
    bundle = write_bundle(str(run), {head: best}, log_fn=lambda line: None)
    shown = f"{bundle} ({named})"
    with pytest.raises(RuntimeError) as err:
        TrevokModel(bundle, device="cpu", allow_unsigned=True)
    assert str(err.value) == f"{shown}: {text}"

    monkeypatch.setattr(mt.cfg, "DEVICE", "cpu")
    monkeypatch.setenv("TREVOK_BUNDLE", bundle)
    for name in ("TAG_MODEL_PATH", "TAG_NAMES_PATH", "KEYPOINT_SEG_PATH", "IMAGES_DIR", "OUTPUT_DIR"):
        monkeypatch.setattr(mt, name, getattr(mt, name))
    capsys.readouterr()
    assert mt.main(["--images", str(sound_heads / "photos"), "--output", str(tmp_path / "out"),
                    "--allow-unsigned"]) == 1
    want = evaluation_text.format(shown=shown) if evaluation_text else f"{shown}: {text}"
    assert capsys.readouterr().err.splitlines()[-1] == "  ERROR: " + want


# ---- special files -----------------------------------------------------------------------


@pytest.fixture
def specials(tmp_path):
    """A FIFO (a reader would wait for a writer) and a link to /dev/zero (a reader would never end)."""
    fifo, zero = str(tmp_path / "fifo.pt"), str(tmp_path / "zero.pt")
    os.mkfifo(fifo)
    os.symlink("/dev/zero", zero)
    return fifo, zero


def test_special_files_are_refused_as_keys_bundles_and_images(specials, deadline, signing_keys, signed_bundle,
                                                              capsys, tmp_path):
    payload = load_bundle(signed_bundle)
    private, public = signing_keys
    for special in specials:
        for read in (lambda: sign_payload(payload, special), lambda: verify_payload(payload, special),
                     lambda: load_bundle(special)):
            with pytest.raises((OSError, ValueError), match="not a regular file"):
                read()
        shown = f"error: [Errno 22] not a regular file: {special!r}"
        for command, want in (
            (lambda: inspector([special]), shown),
            (lambda: engine_cli.main(["verify", special, "--key", public]), shown),
            (lambda: engine_cli.main(["verify", signed_bundle, "--key", special]),
             f"error: verification key {special!r} is not a regular file"),
            (lambda: engine_cli.main(["sign", signed_bundle, "--key", special, "--out", str(tmp_path / "re.pt")]),
             f"error: signing key {special!r} is not a regular file"),
        ):
            assert command() == 1
            assert capsys.readouterr().err.splitlines()[-1] == want
        assert _images.read_bgr(special) is None
    assert not os.path.exists(tmp_path / "re.pt")


def test_a_key_file_is_read_no_further_than_a_key_can_be(tmp_path, signed_bundle):
    big = tmp_path / "big.pub"
    big.write_bytes(b"k" * 100_000)
    with pytest.raises(ValueError, match=r"^'.*big.pub' is not a key file \(larger than 4096 bytes\)$"):
        verify_payload(load_bundle(signed_bundle), str(big))


def test_predicting_a_special_file_skips_it(specials, deadline, full_model):
    results = full_model.predict(list(specials))
    assert len(results) == 0
    assert results.skipped == [(s, "cannot be read (not a regular file)") for s in specials]


def test_training_images_that_are_special_files_fail_the_head(specials, deadline):
    from trevok_engine import _native
    from trevok_engine.trevok_tag import train_tag

    folder = os.path.dirname(specials[0])
    for special in specials:
        assert _native.samples_read_resized(os.fsencode(special), 16) is None
        with pytest.raises(OSError, match="not a regular file"):
            train_tag.TagDataset([(os.path.basename(special), [1.0])], folder, 16, ["a"], augment=False)[0]


# ---- malformed payloads ------------------------------------------------------------------

PAYLOAD_ROWS = [
    ({}, 'its "files" entry is not a map of file names to bytes'),
    ({"files": ["a.pt"]}, 'its "files" entry is not a map of file names to bytes'),
    ({"files": {"a.pt": "text"}}, 'its "files" entry is not a map of file names to bytes'),
    ({"files": {}, "tasks": ["bbox"]}, 'its "tasks" entry is not a map of task records'),
    ({"files": {}, "tasks": {"bbox": {"kind": "yolo"}}}, 'its "tasks" entry is not a map of task records'),
    ({"files": {}, "tasks": {"bbox": {"kind": "yolo", "weights": "w", "sidecars": "x"}}},
     'its "tasks" entry is not a map of task records'),
    ({"files": {}, "present_types": 5}, 'its "present_types" entry is not a list'),
]


@pytest.mark.parametrize("entries, fault", PAYLOAD_ROWS)
def test_malformed_payloads_end_in_one_line(entries, fault, tmp_path, signing_keys, photos, capsys):
    path = str(tmp_path / "odd.pt")
    torch.save({"format": BUNDLE_FORMAT, **entries}, path)
    want = f"{path} is not a usable trevok bundle ({fault})"
    with pytest.raises(RuntimeError) as err:
        load_bundle(path)
    assert str(err.value) == want
    private, public = signing_keys
    for command in (lambda: inspector([path, "--list"]),
                    lambda: engine_cli.main(["verify", path, "--key", public]),
                    lambda: engine_cli.main(["sign", path, "--key", private]),
                    lambda: infer_cli.main(["predict", "--model", path, "--source", photos, "--allow-unsigned",
                                            "--output", str(tmp_path / "out")])):
        assert command() == 1
        assert capsys.readouterr().err.splitlines()[-1] == f"error: {want}"
