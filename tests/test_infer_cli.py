import io
import json
import os
import subprocess
import sys

import pytest

from support.huge_images import jpeg_claiming
from trevok_infer import cli
from trevok_infer._errors import reconfigure_streams

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

REFUSAL = (
    "refusing to load an unverified bundle: a trevok_model.pt is executable content "
    "(its YOLO sub-models run code at load time).\n"
    "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --allow-unsigned         load anyway, at your own risk"
)
WARNING = (
    "! --allow-unsigned: loading with NO verification. A trevok_model.pt is executable content "
    "— only do this for bundles you trust."
)


def _run(args, cwd):
    env = dict(os.environ, PYTHONPATH=REPO + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run(
        [sys.executable, "-m", "trevok_infer.cli", *args], cwd=cwd, env=env, capture_output=True, text=True, encoding="utf-8"
    )


def test_refusal_signed_run_and_usage_error_as_a_program(signed_bundle, signing_keys, photos, tmp_path):
    refused = _run(["predict", "--model", signed_bundle, "--source", photos], tmp_path)
    assert (refused.returncode, refused.stderr.strip()) == (1, REFUSAL)
    assert os.listdir(tmp_path) == []

    done = _run(["predict", "--model", signed_bundle, "--source", photos, "--verify-key", signing_keys[1]], tmp_path)
    assert done.returncode == 0, done.stderr
    assert WARNING not in done.stderr
    out = tmp_path / "trevok_predictions"
    coco = json.loads((out / "predictions_coco.json").read_text(encoding="utf-8"))
    assert len(coco["images"]) == 2 and len(os.listdir(out / "annotated")) == 2
    assert (out / "predictions_cvat.xml").exists()
    assert done.stdout.endswith(f"\n2 image(s), {len(coco['annotations'])} detection(s) -> trevok_predictions\n")

    usage = _run(["verify", signed_bundle], tmp_path)
    assert usage.returncode == 2 and "trevok-infer verify" in usage.stderr and "--key" in usage.stderr


def test_allow_unsigned_on_a_folder(run_folder, tmp_path, capsys):
    out = str(tmp_path / "o")
    empty = tmp_path / "no_images"
    empty.mkdir()
    assert cli.main(["predict", "--model", run_folder[0], "--source", str(empty), "--output", out, "--allow-unsigned"]) == 0
    captured = capsys.readouterr()
    assert captured.err.strip() == WARNING
    assert captured.out == f"\n0 image(s), 0 detection(s) -> {out}\n"
    assert sorted(os.listdir(out)) == ["annotated", "predictions_coco.json", "predictions_cvat.xml"]


@pytest.mark.parametrize("option", [["--verify-key", "some.pub"], ["--require-signature"]])
def test_verification_options_refuse_a_folder(run_folder, photos, tmp_path, option, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "some.pub").write_bytes(b"\x01" * 32)
    assert cli.main(["predict", "--model", run_folder[0], "--source", photos, "--output", str(tmp_path / "o"), *option]) == 1
    assert capsys.readouterr().err.splitlines()[-1].startswith("error: verify_key/require_signature only apply to a bundle file")
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("options, warning", [
    (["--verify-key", "k.pub"], None),
    (["--verify-key", "k.pub", "--require-signature", "--allow-unsigned"], None),
    (["--allow-unsigned"], WARNING),
    (["--require-signature"], cli._SELF_SIGNED_WARNING),
    (["--require-signature", "--allow-unsigned"], cli._SELF_SIGNED_FULL_WARNING),
])
def test_only_a_pinned_key_vouches_without_a_warning(options, warning, capsys):
    """A self-signed check proves integrity only: it warns as an unsigned load does."""
    args = cli._parser().parse_args(["predict", "--model", "m.pt", "--source", "s", *options])
    assert cli.trust_refusal(args) is None
    err = capsys.readouterr().err
    assert err == ("" if warning is None else warning + "\n")


def test_refusal_reaches_a_caller_as_system_exit(run_folder, photos):
    with pytest.raises(SystemExit) as err:
        cli.main(["predict", "--model", run_folder[0], "--source", photos])
    assert err.value.code == REFUSAL


def test_verify(signed_bundle, signing_keys, tmp_path, capsys):
    assert cli.main(["verify", signed_bundle, "--key", signing_keys[1]]) == 0
    assert capsys.readouterr().out == f"OK: {signed_bundle} is signed by {signing_keys[1]}\n"
    stranger = tmp_path / "stranger.pub"
    stranger.write_bytes(b"\x01" * 32)
    assert cli.main(["verify", signed_bundle, "--key", str(stranger)]) == 1
    captured = capsys.readouterr()
    assert "OK:" not in captured.out
    assert captured.err == "error: bundle was signed by a different key than the one you pinned — refusing to load\n"


def _user_error_cases(tmp, bundle, keys, photos):
    (tmp / "empty.pt").write_bytes(b"")
    (tmp / "garbage.pt").write_bytes(b"garbage, not a bundle")
    (tmp / "image.pt").write_bytes(open(os.path.join(photos, sorted(os.listdir(photos))[0]), "rb").read())
    (tmp / "cut.pt").write_bytes(open(bundle, "rb").read()[:4000])
    (tmp / "stranger.pub").write_bytes(b"\x02" * 32)
    (tmp / "text.pub").write_text("ssh-ed25519 AAAA me@host\n")
    (tmp / "a_file").write_text("x")
    model = ["--model", bundle, "--verify-key", keys[1]]
    src = ["--source", photos]
    return [
        (["predict", "--model", "no.pt", *src, "--allow-unsigned"], "model source not found: no.pt"),
        (["predict", *model, "--source", "nothing"], "predict source not found: 'nothing'"),
        (["predict", "--model", bundle, "--verify-key", "no.pub", *src], "[Errno 2] No such file or directory: 'no.pub'"),
        (["predict", *model, *src, "--output", "a_file"], "output 'a_file' is a file, not a folder"),
        (["predict", *model, *src, "--output", "a_file/sub"], "output 'a_file/sub' cannot be created: "),
        (["predict", *model, *src, "--device", "gpu"], "unknown device 'gpu': use"),
        (["predict", *model, *src, "--device", "cuda:7"], "device 'cuda:7': "),
        (["predict", "--model", "empty.pt", "--verify-key", keys[1], *src], "empty.pt is not a trevok bundle (the file is empty)"),
        (["predict", "--model", "garbage.pt", "--require-signature", *src], "garbage.pt is not a trevok bundle ("),
        (["predict", "--model", "image.pt", "--allow-unsigned", *src], "image.pt is not a trevok bundle ("),
        (["predict", "--model", "cut.pt", "--allow-unsigned", *src], "cut.pt is not a trevok bundle ("),
        (["predict", "--model", bundle, "--verify-key", "stranger.pub", *src], "bundle was signed by a different key"),
        (["verify", bundle, "--key", "text.pub"], "'text.pub' is not an ed25519 public key (a .pub file"),
        (["verify", bundle, "--key", "no.pub"], "[Errno 2] No such file or directory: 'no.pub'"),
    ]


def test_user_errors_are_one_line_before_any_work(signed_bundle, signing_keys, photos, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("TREVOK_DEBUG", raising=False)
    for argv, start in _user_error_cases(tmp_path, signed_bundle, signing_keys, photos):
        assert cli.main(argv) == 1, argv
        captured = capsys.readouterr()
        lines = [line for line in captured.err.splitlines() if not line.startswith("!")]
        assert len(lines) == 1 and lines[0].startswith("error: " + start), (argv, captured.err)
    assert not (tmp_path / "trevok_predictions").exists()
    monkeypatch.setenv("TREVOK_DEBUG", "1")
    with pytest.raises(FileNotFoundError):
        cli.main(["predict", "--model", "no.pt", "--source", photos, "--allow-unsigned"])


def test_skipped_inputs_are_named_and_none_read_fails(run_folder, photos, tmp_path, capsys):
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "notes.jpg").write_text("not an image")
    (bad / "zero.png").write_bytes(b"")
    (bad / "huge.jpg").write_bytes(jpeg_claiming(65500, 65500))
    out = tmp_path / "o"
    argv = ["predict", "--model", run_folder[0], "--allow-unsigned", "--output", str(out)]
    assert cli.main([*argv, "--source", str(bad)]) == 1
    err = capsys.readouterr().err.splitlines()
    skipped = [
        f"skipped {bad / 'huge.jpg'}: declares 65500x65500 pixels, over the limit of 134217728",
        f"skipped {bad / 'notes.jpg'}: not a decodable image",
        f"skipped {bad / 'zero.png'}: empty file",
    ]
    assert err[1:] == [*skipped, "error: no image could be read (3 input(s) skipped); nothing written"]
    assert not out.exists()
    (bad / "good.jpg").write_bytes(open(os.path.join(photos, sorted(os.listdir(photos))[0]), "rb").read())
    assert cli.main([*argv, "--source", str(bad)]) == 0
    captured = capsys.readouterr()
    assert captured.err.splitlines()[1:] == skipped
    assert captured.out.endswith(f"1 image(s), {captured.out.split()[2]} detection(s) -> {out}\n")


@pytest.mark.parametrize("argv", [[], ["train"], ["predict", "--model", "m"], ["predict", "--source", "s", "--model", "m", "--bogus"]])
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as err:
        cli.main(argv)
    assert err.value.code == 2
    assert "trevok-infer" in capsys.readouterr().err


def test_help_exits_0(capsys):
    with pytest.raises(SystemExit) as err:
        cli.main(["predict", "--help"])
    assert err.value.code == 0
    text = capsys.readouterr().out
    assert "--verify-key PATH" in text and "trevok_model.pt bundle (or an unpacked folder)" in text


def _closed_stream():
    stream = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    stream.close()
    return stream


def _detached_stream():
    stream = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    stream.detach()
    return stream


def test_streams_that_cannot_be_switched_are_left_and_the_rest_still_are():
    last = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    reconfigure_streams([io.StringIO(), object(), _closed_stream(), _detached_stream(), last], encoding="utf-8")
    assert last.encoding == "utf-8"

    class Broken(io.StringIO):
        def reconfigure(self, **settings):
            raise RuntimeError("not a stream fault")

    with pytest.raises(RuntimeError, match="not a stream fault"):  # only what a stream raises is taken
        reconfigure_streams([Broken()], encoding="utf-8")
