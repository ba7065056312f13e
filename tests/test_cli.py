import argparse
import math
import os
import subprocess
import sys
import types

import pytest

from trevok_engine import cli

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BASE_REFUSAL = (
    "refusing to load an unverified --base-bundle: a trevok bundle is executable content "
    "(its YOLO sub-models run code at load time).\n"
    "  --base-verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --base-require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --base-allow-unsigned         load anyway, e.g. a bundle you trained yourself"
)
BASE_SCOPE = "--base-verify-key / --base-require-signature / --base-allow-unsigned only apply with --base-bundle"
BASE_NOTICE = (
    "! --base-allow-unsigned: loading the base bundle with NO verification — only do this for bundles you trust."
)
SELF_SIGNED_WARNING = (
    "! --require-signature: the signature proves the bundle intact, not who signed it — anyone can sign a bundle. "
    "Its YOLO sub-models load restricted (Ultralytics model classes only); pass --verify-key <key>.pub to pin a "
    "signer you trust."
)
PREDICT_REFUSAL = (
    "refusing to load an unverified bundle: a trevok_model.pt is executable content "
    "(its YOLO sub-models run code at load time).\n"
    "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --allow-unsigned         load anyway, at your own risk"
)
SIGN_WARNING = (
    "! Signing vouches for EVERY byte embedded in this bundle (its YOLO sub-models execute code when loaded). "
    "Sign only a bundle you produced or have fully vetted — signing one you received launders your trust onto "
    "its contents."
)


class FakeTrevok:
    """Stands in for the training facade: records each call, returns what the test asks."""

    calls = []
    returns = "run/trevok_model.pt"
    raises = None

    def __init__(self, model=None, device=None, **infer_kwargs):
        self.model_source, self.device, self._infer_kwargs = model, device, infer_kwargs

    def train(self, dataset, images, output=None, epochs=None, batch=None, imgsz=None, amp=None, device=None,
              format=None, tasks=None, log=None, sign_key=None, model_name=None, model_id=None, base_bundle=None,
              base_verify_key=None, base_require_signature=False, base_allow_unsigned=False, **overrides):
        call = dict(locals())
        del call["self"], call["overrides"]
        FakeTrevok.calls.append((call, overrides))
        if FakeTrevok.raises:
            raise FakeTrevok.raises
        return FakeTrevok.returns


@pytest.fixture
def fake(monkeypatch):
    module = types.ModuleType("trevok_engine.api")
    module.Trevok = FakeTrevok
    monkeypatch.setitem(sys.modules, "trevok_engine.api", module)
    monkeypatch.setattr(FakeTrevok, "calls", [])
    monkeypatch.setattr(FakeTrevok, "returns", "run/trevok_model.pt")
    monkeypatch.setattr(FakeTrevok, "raises", None)
    return FakeTrevok


TRAIN = ["train", "--dataset", "d.xml", "--images", "imgs"]
DEFAULTS = dict(dataset="d.xml", images="imgs", output=None, epochs=None, batch=None, imgsz=None, amp=None,
                device=None, format=None, tasks=None, log=None, sign_key=None, model_name=None, model_id=None,
                base_bundle=None, base_verify_key=None, base_require_signature=False, base_allow_unsigned=False)

# (extra arguments, train's arguments that differ from DEFAULTS, the override mapping)
TRAIN_ROWS = [
    ([], {}, {}),
    (["--output", "o", "--epochs", "3", "--batch", "2", "--imgsz", "64", "--no-amp", "--device", "cpu",
      "--format", "coco", "--sign-key", "k", "--model-name", "m.pt", "--id", "v3"],
     dict(output="o", epochs=3, batch=2, imgsz=64, amp=False, device="cpu", format="coco", sign_key="k",
          model_name="m.pt", model_id="v3"), {}),
    (["--amp"], dict(amp=True), {}),
    (["--tasks", " bbox , tag "], dict(tasks=["bbox", "tag"]), {}),
    (["--tasks", ""], {}, {}),
    (["--tasks", ","], dict(tasks=["", ""]), {}),
    (["--tasks", "bbox,,tag"], dict(tasks=["bbox", "", "tag"]), {}),
    (["--base-bundle", ""], dict(base_bundle=""), {}),
    (["--base-bundle", "b.pt", "--base-verify-key", "k.pub"], dict(base_bundle="b.pt", base_verify_key="k.pub"), {}),
    (["--base-bundle", "b.pt", "--base-require-signature"], dict(base_bundle="b.pt", base_require_signature=True), {}),
    (["--base-bundle", "b.pt", "--base-allow-unsigned"], dict(base_bundle="b.pt", base_allow_unsigned=True), {}),
    (["--set", "K=1", "--set", "K=2"], {}, {"K": 2}),
    (["--set", "N= 5 ", "--set", "T= TRUE ", "--set", "F=false", "--set", "R=1.5", "--set", "S=abc"], {},
     {"N": 5, "T": True, "F": False, "R": 1.5, "S": "abc"}),
    (["--set", "E=", "--set", " K2 =  x y ", "--set", "U=a=b", "--set", "=5"], {},
     {"E": "", "K2": "  x y ", "U": "a=b", "": 5}),
    (["--set", "I=1_000", "--set", "H=0x10", "--set", "X=1e3", "--set", "D=.5", "--set", "Y=1.0", "--set", "Z=1_"],
     {}, {"I": 1000, "H": "0x10", "X": 1000.0, "D": 0.5, "Y": 1.0, "Z": "1_"}),
    (["--set", "EPOCHS=4", "--set", "DEVICE=cpu", "--set", "Log=x"], {}, {"EPOCHS": 4, "DEVICE": "cpu", "Log": "x"}),
]


@pytest.mark.parametrize("extra, changed, overrides", TRAIN_ROWS)
def test_train_passes_options_and_overrides(extra, changed, overrides, fake, capsys):
    assert cli.main(TRAIN + extra) == 0
    [(call, got)] = fake.calls
    assert call == {**DEFAULTS, **changed}
    assert got == overrides and [type(v) for v in got.values()] == [type(v) for v in overrides.values()]
    assert list(got) == list(overrides)
    captured = capsys.readouterr()
    assert captured.out == "\nModel bundle -> run/trevok_model.pt\n" + (
        "Signed. Recipients should verify with the matching .pub:\n"
        "  trevok predict --model run/trevok_model.pt --verify-key <key>.pub ...\n" if "--sign-key" in extra else "")
    assert (captured.err.strip() == BASE_NOTICE) == ("--base-allow-unsigned" in extra)


def test_special_float_words(fake):
    cli.main(TRAIN + ["--set", "A=inf", "--set", "B=-Infinity", "--set", "C=NaN"])
    got = fake.calls[0][1]
    assert got["A"] == math.inf and got["B"] == -math.inf and math.isnan(got["C"])


def test_repeated_main_keeps_no_state(fake):
    cli.main(TRAIN + ["--set", "A=1", "--tasks", "bbox"])
    cli.main(TRAIN)
    assert fake.calls[1] == (DEFAULTS, {})


# (extra arguments, standard error) of refusals: status 1 and nothing trained.
REFUSAL_ROWS = [
    (["--base-verify-key", "k.pub"], BASE_SCOPE),
    (["--base-bundle", "", "--base-allow-unsigned"], BASE_SCOPE),
    (["--base-require-signature"], BASE_SCOPE),
    (["--base-bundle", "b.pt"], BASE_REFUSAL),
    (["--set", "I"], "--set expects KEY=VALUE, got: 'I'"),
    (["--set", "it's"], "--set expects KEY=VALUE, got: \"it's\""),
    (["--set", "a\\b\tc"], "--set expects KEY=VALUE, got: 'a\\\\b\\tc'"),
    (["--base-bundle", "b.pt", "--base-allow-unsigned", "--set", "I"], BASE_NOTICE + "\n--set expects KEY=VALUE, got: 'I'"),
    (["--set", "A=1", "--set", "log=x"], "--set log=...: 'log' is a parameter of train, not a configuration key "
     "(configuration keys are upper case)"),
    (["--set", "device=cpu"], "--set device=...: 'device' is a parameter of train, not a configuration key "
     "(configuration keys are upper case)"),
    (["--set", "base_allow_unsigned=1"], "--set base_allow_unsigned=...: 'base_allow_unsigned' is a parameter of "
     "train, not a configuration key (configuration keys are upper case)"),
]


@pytest.mark.parametrize("extra, err", REFUSAL_ROWS)
def test_train_refusals(extra, err, fake, capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main(TRAIN + extra)
    print(exc.value.code, file=sys.stderr)  # as the interpreter reports a SystemExit with a text
    captured = capsys.readouterr()
    assert captured.err.rstrip("\n") == err and captured.out == ""
    assert fake.calls == []


def test_train_without_bundle_and_with_errors(fake, capsys, monkeypatch):
    fake.returns = None
    assert cli.main(TRAIN) == 0
    assert capsys.readouterr().out == "\nNo model produced (no trainable annotations found).\n"

    fake.raises = FileNotFoundError("dataset not found: d.xml")
    assert cli.main(TRAIN) == 1
    assert capsys.readouterr().err == "error: dataset not found: d.xml\n"
    monkeypatch.setenv("TREVOK_DEBUG", "1")
    with pytest.raises(FileNotFoundError):
        cli.main(TRAIN)


# Runs that could train nothing end before the run folder with one line on standard error.
@pytest.mark.parametrize(
    "extra, err",
    [
        (["--dataset", "nope.xml", "--images", "imgs"],
         "error: Dataset not found        : 'nope.xml' (set DATASET_PATH or CVAT_XML); Images folder not found  : "
         "'imgs' (set IMG_DIR). Fix the above path errors before running."),
        (["--tasks", "boxes"], "error: tasks ['boxes'] name no head to train: pass one or more of bbox, polygon, "
                               "keypoint, polyline, tag (--tasks bbox,tag)"),
        (["--epochs", "0"], "error: YOLO_EPOCHS=0 leaves the bbox head nothing to train: pass --epochs N "
                            "(epochs=N in Python) with N of at least 1"),
        (["--output", "afile"], "error: output "),
    ],
)
def test_train_refusals_say_what_to_pass(extra, err, tmp_path, capsys, monkeypatch):
    from support.engine_knobs import knobs
    from support.synthetic_dataset import write_synthetic_dataset

    data = write_synthetic_dataset(str(tmp_path / "data"), n_images=2, image_size=(32, 32))
    (tmp_path / "afile").write_text("")
    args = ["train", "--dataset", data.paths["cvat"], "--images", data.images_dir, "--output", "run", *extra]
    with knobs():
        code, out, text = _in_process(args, tmp_path, capsys, monkeypatch)
    assert (code, out) == (1, "") and text.startswith(err) and text.count("\n") == 1
    assert not (tmp_path / "run").exists()


# (arguments, text the usage error must hold): status 2.
USAGE_ROWS = [
    ([], "command"),
    (["fly"], "invalid choice"),
    (["train", "--dataset", "d"], "--images"),
    (["train", "--dataset", "d", "--images", "i", "--epochs", "1.5"], "invalid int value"),
    (["train", "--dataset", "d", "--images", "i", "--bogus"], "unrecognized arguments"),
    (["train", "--dataset", "d", "--images", "i", "--set"], "expected one argument"),
    (["keys"], "keys_command"),
    (["keys", "generate"], "--out"),
    (["sign", "m.pt"], "--key"),
    (["verify", "--key", "k"], "model"),
    (["predict", "--model", "m"], "--source"),
]


@pytest.mark.parametrize("argv, needle", USAGE_ROWS)
def test_usage_errors(argv, needle, fake, capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main(argv)
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert needle in err and "trevok" in err
    assert fake.calls == []


def test_help_lists_subcommands_and_options(capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main(["--help"])
    assert exc.value.code == 0
    out = capsys.readouterr().out
    assert out.index("train") < out.index("predict") < out.index("keys") < out.index("sign") < out.index("verify")
    with pytest.raises(SystemExit):
        cli.main(["train", "--help"])
    out = " ".join(capsys.readouterr().out.split())
    for text in ("--set KEY=VALUE", "--sign-key PATH", "--id ID", "--amp, --no-amp", "--dataset DATASET",
                 "--model-name NAME", "--base-bundle PATH"):
        assert text in out
    assert "(default: None)" not in out


def test_predict_goes_through_the_facade(fake, tmp_path, capsys, monkeypatch):
    seen = {}
    monkeypatch.chdir(tmp_path)
    for name in ("m.pt", "s", "k.pub"):
        (tmp_path / name).write_bytes(b"")

    class Results(list):
        skipped = []

        def save(self, out_dir):
            seen["saved"] = out_dir

    def predict(self, source):
        seen["model"] = (self.model_source, self.device, self._infer_kwargs, source)
        return Results([[{"type": "tag"}], [], [{}, {}]])

    fake.predict = predict
    with pytest.raises(SystemExit) as exc:
        cli.main(["predict", "--model", "m.pt", "--source", "s"])
    assert exc.value.code == PREDICT_REFUSAL and "model" not in seen

    assert cli.main(["predict", "--model", "m.pt", "--source", "s", "--allow-unsigned", "--output", "rel"]) == 0
    captured = capsys.readouterr()
    assert seen == {"model": ("m.pt", None, {"verify_key": None, "require_signature": False, "allow_unsigned": True},
                              "s"), "saved": "rel"}
    assert captured.out == "\n3 image(s), 3 detection(s) -> rel\n"
    assert captured.err.startswith("! --allow-unsigned: loading with NO verification.")

    assert cli.main(["predict", "--model", "m.pt", "--source", "s", "--allow-unsigned", "--verify-key", "k.pub",
                     "--device", "cpu"]) == 0
    assert capsys.readouterr().err == ""
    assert seen["model"][:3] == ("m.pt", "cpu", {"verify_key": "k.pub", "require_signature": False,
                                                 "allow_unsigned": True})
    assert seen["saved"] == "trevok_predictions"

    # The early checks say what opening the model and walking the source would say.
    for argv, line in [
        (["--model", "gone.pt", "--source", "s"], "error: model source not found: gone.pt"),
        (["--model", "m.pt", "--source", "gone dir"], "error: predict source not found: 'gone dir'"),
        (["--model", "m.pt", "--source", "s", "--verify-key", "gone.pub"],
         "error: [Errno 2] No such file or directory: 'gone.pub'"),
    ]:
        assert cli.main(["predict", *argv, "--allow-unsigned"]) == 1
        assert capsys.readouterr().err.splitlines()[-1] == line
    del fake.predict


def _trevok(args, cwd):
    env = dict(os.environ, PYTHONPATH=REPO + os.pathsep + os.environ.get("PYTHONPATH", ""))
    env.pop("TREVOK_DEBUG", None)
    return subprocess.run([sys.executable, "-m", "trevok_engine.cli", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, encoding="utf-8")


@pytest.fixture(scope="module")
def small_bundle(tmp_path_factory):
    """An unsigned bundle of one small packed file, as the bundle writer makes it."""
    from trevok_infer.bundle import write_bundle

    root = tmp_path_factory.mktemp("small_run")
    (root / "trevok_tag").mkdir()
    (root / "trevok_tag" / "best.pt").write_bytes(b"weights")
    (root / "trevok_tag" / "tag_names.json").write_text('["a"]')
    return write_bundle(str(root), {"tag": str(root / "trevok_tag" / "best.pt")}, present_types=["tag"],
                        log_fn=lambda line: None)


def _in_process(args, cwd, capsys, monkeypatch):
    monkeypatch.chdir(cwd)
    monkeypatch.delenv("TREVOK_DEBUG", raising=False)
    code = cli.main(args)
    captured = capsys.readouterr()
    return code, captured.out, captured.err


@pytest.mark.parametrize("choice", [["--tasks", "keypoint"], ["--set", "TRAIN_BBOX=false"]])
def test_train_refuses_heads_the_dataset_has_nothing_for(choice, tmp_path, capsys, monkeypatch):
    from support.engine_knobs import knobs
    from support.synthetic_dataset import write_synthetic_dataset

    data = write_synthetic_dataset(str(tmp_path / "data"), n_images=2, image_size=(32, 32))
    args = ["train", "--dataset", data.paths["voc"], "--images", data.images_dir, "--output", "run", *choice]
    with knobs():
        code, out, err = _in_process(args, tmp_path, capsys, monkeypatch)
    assert code == 1 and err.count("\n") == 1
    assert err.startswith("error: the heads chosen for this run (") and "the dataset holds bbox annotations only" in err
    assert "No model produced" not in out
    assert os.listdir(tmp_path / "run") == ["master_train_log.txt"]  # no summary, no bundle


def test_keys_sign_and_verify_as_programs(small_bundle, tmp_path):
    import shutil

    bundle = str(tmp_path / "b.pt")
    shutil.copy(small_bundle, bundle)
    made = _trevok(["keys", "generate", "--out", "new/dir/k1"], tmp_path)
    assert made.returncode == 0, made.stderr
    assert made.stdout == ("private key -> new/dir/k1   (keep secret; never distribute)\n"
                           "public  key -> new/dir/k1.pub    (give to anyone who runs your models)\n")
    assert len((tmp_path / "new/dir/k1").read_bytes()) == 32

    # An existing private or public key is never replaced.
    private = (tmp_path / "new/dir/k1").read_bytes()
    again = _trevok(["keys", "generate", "--out", "new/dir/k1"], tmp_path)
    assert again.returncode == 1 and again.stderr.count("\n") == 1 and "new/dir/k1 already exists" in again.stderr
    assert (tmp_path / "new/dir/k1").read_bytes() == private

    before = open(bundle, "rb").read()
    copy = _trevok(["sign", bundle, "--key", "new/dir/k1", "--out", "signed.pt"], tmp_path)
    assert copy.returncode == 0, copy.stderr
    assert copy.stderr == SIGN_WARNING + "\n" and copy.stdout == "signed -> signed.pt\n"
    assert open(bundle, "rb").read() == before

    ok = _trevok(["verify", "signed.pt", "--key", "new/dir/k1.pub"], tmp_path)
    assert (ok.returncode, ok.stdout) == (0, "OK: signed.pt is signed by new/dir/k1.pub\n")


def test_keys_sign_and_verify_failures(small_bundle, tmp_path, capsys, monkeypatch):
    import shutil

    import torch

    def run(*args):
        return _in_process(list(args), tmp_path, capsys, monkeypatch)

    shutil.copy(small_bundle, tmp_path / "b.pt")
    assert run("keys", "generate", "--out", "k1")[0] == 0 and run("keys", "generate", "--out", "k2")[0] == 0
    (tmp_path / "k3.pub").write_bytes(b"keep")
    with pytest.raises(SystemExit) as half:
        run("keys", "generate", "--out", "k3")
    assert "k3.pub already exists" in half.value.code and "\n" not in half.value.code
    assert not (tmp_path / "k3").exists() and (tmp_path / "k3.pub").read_bytes() == b"keep"
    with monkeypatch.context() as without:
        without.setitem(sys.modules, "cryptography.hazmat.primitives.asymmetric.ed25519", None)
        assert run("keys", "generate", "--out", "k4") == (
            1, "", "error: Bundle signing requires the 'cryptography' package.\n  pip install cryptography\n")
    assert not (tmp_path / "k4").exists()

    assert run("verify", "b.pt", "--key", "k2.pub") == (
        1, "", "error: bundle is not signed, but a verification key was supplied — refusing to load\n")

    # Re-signing in place replaces the signature.
    assert run("sign", "b.pt", "--key", "k1")[:2] == (0, "signed -> b.pt\n")
    assert run("sign", "b.pt", "--key", "k2")[:2] == (0, "signed -> b.pt\n")
    assert not list(tmp_path.glob(".*.partial"))
    assert run("verify", "b.pt", "--key", "k1.pub") == (
        1, "", "error: bundle was signed by a different key than the one you pinned — refusing to load\n")
    assert run("verify", "b.pt", "--key", "k2.pub")[:2] == (0, "OK: b.pt is signed by k2.pub\n")

    payload = torch.load(str(tmp_path / "b.pt"), weights_only=True)
    payload["files"]["trevok_tag/best.pt"] = b"changed"
    torch.save(payload, str(tmp_path / "tampered.pt"))
    assert run("verify", "tampered.pt", "--key", "k2.pub") == (
        1, "", "error: bundle contents do not match its signed digest — tampered\n")
    assert run("verify", "b.pt", "--key", "k2") == (
        1, "", "error: 'k2' is the signer's private key, not its public key: pass the .pub file "
        "(and keep the private key secret)\n")
    assert run("sign", "b.pt", "--key", "k2.pub") == (
        1, "", SIGN_WARNING + "\nerror: 'k2.pub' is a public key: signing needs the private key "
        "(the same path without .pub)\n")

    (tmp_path / "junk.pt").write_bytes(b"not a bundle")
    assert run("sign", "junk.pt", "--key", "k2") == (
        1, "", SIGN_WARNING + "\nerror: junk.pt is not a trevok bundle (not a readable bundle file: damaged, "
        "truncated or another kind of file)\n")
    assert (tmp_path / "junk.pt").read_bytes() == b"not a bundle" and not list(tmp_path.glob(".*.partial"))
    torch.save({"format": "other"}, str(tmp_path / "other.pt"))
    assert run("sign", "other.pt", "--key", "k2")[2].endswith(
        "error: other.pt is not a trevok bundle (expected format 'trevok-bundle/v1').\n")

    code, _, err = run("verify", "b.pt", "--key", "nope.pub")
    assert code == 1 and err.startswith("error: ") and err.count("\n") == 1

    # A failed write leaves the bundle as it was.
    signed = (tmp_path / "b.pt").read_bytes()
    (tmp_path / "ro").mkdir()
    assert run("sign", "b.pt", "--key", "k1", "--out", "ro/missing/x.pt")[0] == 1
    assert (tmp_path / "b.pt").read_bytes() == signed and os.listdir(tmp_path / "ro") == []
    # The system's reason for the file named, not the archive writer's internals.
    (tmp_path / "afile").write_text("")
    assert run("sign", "b.pt", "--key", "k1", "--out", "afile/x.pt") == (
        1, "", SIGN_WARNING + "\nerror: [Errno 20] Not a directory: 'afile/x.pt'\n")
    if os.path.isdir("/sys"):  # a folder nobody writes to, root included
        err = run("sign", "b.pt", "--key", "k1", "--out", "/sys/x.pt")[2]
        assert err.startswith(SIGN_WARNING + "\nerror: [Errno ") and err.endswith(": '/sys/x.pt'\n")



def test_train_then_predict_as_programs(small_bundle, photos, tmp_path):
    from support.synthetic_dataset import write_synthetic_dataset

    write_synthetic_dataset(str(tmp_path / "data"), n_images=6, image_size=(64, 48))
    assert _trevok(["keys", "generate", "--out", "k"], tmp_path).returncode == 0
    trained = _trevok(["train", "--dataset", "data/cvat/annotations.xml", "--images", "data/images",
                       "--output", "run", "--device", "cpu", "--epochs", "1", "--imgsz", "32", "--batch", "2",
                       "--tasks", "tag", "--set", "TAG_PRETRAINED=false", "--set", "NUM_WORKERS=0",
                       "--sign-key", "k"], tmp_path)
    assert trained.returncode == 0, trained.stderr[-3000:]
    bundle = trained.stdout.split("\nModel bundle -> ")[1].split("\n")[0]
    assert trained.stdout.endswith(f"Model bundle -> {bundle}\n"
                                   "Signed. Recipients should verify with the matching .pub:\n"
                                   f"  trevok predict --model {bundle} --verify-key <key>.pub ...\n")
    assert os.path.isfile(os.path.join(tmp_path, bundle))

    refused = _trevok(["predict", "--model", bundle, "--source", photos, "--output", "out"], tmp_path)
    assert (refused.returncode, refused.stderr.strip()) == (1, PREDICT_REFUSAL)
    assert not (tmp_path / "out").exists()

    done = _trevok(["predict", "--model", bundle, "--source", photos, "--output", "out", "--verify-key", "k.pub",
                    "--device", "cpu"], tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.startswith("\n2 image(s), ") and done.stdout.endswith(" detection(s) -> out\n")
    assert sorted(os.listdir(tmp_path / "out")) == ["annotated", "predictions_coco.json", "predictions_cvat.xml"]

    unsigned = _trevok(["predict", "--model", small_bundle, "--source", photos, "--require-signature"], tmp_path)
    assert (unsigned.returncode, unsigned.stderr.splitlines()) == (
        1, [SELF_SIGNED_WARNING, f"error: {small_bundle}: bundle is not signed (require_signature=True)"])


def _write_bad_xml(tmp_path):
    (tmp_path / "imgs").mkdir()
    (tmp_path / "ann.xml").write_text("<annotations><image></annotations>")


def _write_refused_checkpoint(tmp_path):
    import torch

    torch.save({"args": argparse.Namespace(a=1)}, str(tmp_path / "best.pt"))  # an object the loader refuses


def _load_refused_checkpoint():
    from trevok_infer._heads import load_checkpoint

    load_checkpoint("best.pt")


# Each row: what to make in the folder, what runs there (a command line or a call) and the error it ends with.
_MESSAGE_ROWS = {
    "cvat parse error in training": (
        _write_bad_xml, ["train", "--dataset", "ann.xml", "--images", "imgs", "--output", "out", "--device", "cpu"],
        "ann.xml: mismatched tag: line 1, column 22"),
    "sign --out a folder": (
        lambda tmp: (tmp / "folder").mkdir(), ["sign", "b.pt", "--key", "k", "--out", "folder"],
        "refusing to replace 'folder': it is a folder, not a regular file"),
    "verify --key a folder": (
        lambda tmp: (tmp / "folder").mkdir(), ["verify", "b.pt", "--key", "folder"],
        "verification key 'folder' is not a regular file"),
    "weights-only refusal": (
        _write_refused_checkpoint, _load_refused_checkpoint,
        "best.pt: not a checkpoint the weights-only loader reads (damaged, truncated, another kind of file, or "
        "holding objects other than tensors and plain values)"),
}


@pytest.mark.parametrize("row", sorted(_MESSAGE_ROWS))
def test_messages_name_the_file_the_user_gave(row, small_bundle, tmp_path, capsys, monkeypatch):
    import shutil

    from trevok_infer._errors import error_line
    from trevok_infer.signing import generate_keypair

    make, run, want = _MESSAGE_ROWS[row]
    shutil.copy(small_bundle, tmp_path / "b.pt")
    generate_keypair(str(tmp_path / "k"))
    assert _in_process(["sign", "b.pt", "--key", "k"], tmp_path, capsys, monkeypatch)[0] == 0
    make(tmp_path)
    if callable(run):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(Exception) as err:
            run()
        assert error_line(err.value) == want
    else:  # a program of its own: training keeps settings in its process
        done = _trevok(run, tmp_path)
        assert done.returncode == 1 and done.stderr.splitlines()[-1] == "error: " + want
