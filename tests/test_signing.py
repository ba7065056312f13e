import copy
import os
import stat
import sys

import pytest

from trevok_infer import signing as S

NOT_SIGNED_PINNED = "bundle is not signed, but a verification key was supplied — refusing to load"
OTHER_KEY = "bundle was signed by a different key than the one you pinned — refusing to load"
TAMPERED = "bundle contents do not match its signed digest — tampered"
FORGED = "bundle signature is invalid — tampered or forged"
NO_KEY = "bundle signature carries no valid ed25519 public key"


def base_payload():
    return {
        "format": "trevok-bundle/v1",
        "dataset_format": "coco",
        "present_types": ["tag", "bbox"],
        "tasks": {"tag": {"weights": "trevok_tag/best.pt", "kind": "tag", "sidecars": []}},
        "files": {"trevok_tag/best.pt": b"abc", "trevok_bb/train/weights/best.pt": b""},
    }


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    return S.generate_keypair(str(tmp_path_factory.mktemp("k") / "signing"))


@pytest.fixture(scope="module")
def stranger(tmp_path_factory):
    return S.generate_keypair(str(tmp_path_factory.mktemp("s") / "stranger"))


def signed_with(payload, key):
    payload = copy.deepcopy(payload)
    payload["signature"] = S.sign_payload(payload, key)
    return payload


def test_digest_is_pinned_and_ignores_order_and_uncovered_entries():
    p = base_payload()
    assert S.payload_digest(p) == "f8855dbc43b2416f1e9d7894a6ee3bc8657c6c53cd8cf07231ce7c54e75e7c7d"
    q = dict(p, present_types=["bbox", "tag"], tasks={}, train_meta={"x": 1}, signature={"a": 1})
    q["files"] = dict(reversed(list(p["files"].items())))
    assert S.payload_digest(q) == S.payload_digest(p)
    assert len({S.payload_digest(dict(p, present_types=v)) for v in (None, [])}
               | {S.payload_digest({k: v for k, v in p.items() if k != "present_types"})}) == 1


@pytest.mark.parametrize("a, b", [
    # text shifted across every field boundary
    ({"format": "ab", "dataset_format": "c"}, {"format": "a", "dataset_format": "bc"}),
    ({"dataset_format": "cocob", "present_types": ["box"]},
     {"dataset_format": "coco", "present_types": ["bbox"]}),
    ({"present_types": ["bboxtag"]}, {"present_types": ["bbox", "tag"]}),
    ({"present_types": ["tagtrevok_tag"], "files": {"/best.pt": b"x"}},
     {"present_types": ["tag"], "files": {"trevok_tag/best.pt": b"x"}}),
    ({"files": {"a": b"1", "b": b"2"}}, {"files": {"ab": b"1", "": b"2"}}),
    # absent and None differ; duplicates count
    ({}, {"dataset_format": None}),
    ({"present_types": ["bbox"]}, {"present_types": ["bbox", "bbox"]}),
    ({"files": {"a": b"1"}}, {"files": {"b": b"1"}}),
])
def test_digest_distinguishes(a, b):
    assert S.payload_digest(a) != S.payload_digest(b)


def test_sign_block_and_determinism(pair):
    p = base_payload()
    before = copy.deepcopy(p)
    block = S.sign_payload(p, pair[0])
    assert p == before and list(block) == ["alg", "digest", "sig", "public_key"]
    assert block["alg"] == "ed25519" and block["digest"] == S.payload_digest(p)
    assert len(block["sig"]) == 64 and block["public_key"] == open(pair[1], "rb").read()
    again = S.sign_payload(dict(p, signature=block), bytearray(open(pair[0], "rb").read()))
    assert again == block
    assert S.verify_payload(dict(p, signature=block), pair[1]) is True
    assert S.verify_self_signed(dict(p, signature=block)) == block["public_key"]
    assert S.is_signed(dict(p, signature=block)) and not S.is_signed(dict(p, signature={}))


def swap_block_from(p, key, change):
    # A block honestly made for another payload, moved onto this one.
    other = base_payload()
    change(other)
    p["signature"] = S.sign_payload(other, key)


def rename_key(p):
    p["files"]["trevok_tag/BEST.pt"] = p["files"].pop("trevok_tag/best.pt")


def shift_types_into_key(p):
    p["present_types"] = ["bbox", "tagtrevok_tag"]
    p["files"]["/best.pt"] = p["files"].pop("trevok_tag/best.pt")


def pub_of(path):
    return open(path, "rb").read()


# (change to a signed payload, message of verify_payload, message of verify_self_signed);
# None means that check still passes.
TAMPERING = {
    "changed byte": (lambda p, k: p["files"].update({"trevok_tag/best.pt": b"abd"}), TAMPERED, TAMPERED),
    "added file": (lambda p, k: p["files"].update({"extra.json": b"{}"}), TAMPERED, TAMPERED),
    "removed file": (lambda p, k: p["files"].pop("trevok_bb/train/weights/best.pt"), TAMPERED, TAMPERED),
    "renamed key": (lambda p, k: rename_key(p), TAMPERED, TAMPERED),
    "format/dataset boundary": (lambda p, k: p.update(format="trevok-bundle/v1c", dataset_format="oco"),
                                TAMPERED, TAMPERED),
    "dataset/types boundary": (lambda p, k: p.update(dataset_format="cocob", present_types=["box", "tag"]),
                               TAMPERED, TAMPERED),
    "types/key boundary": (lambda p, k: shift_types_into_key(p), TAMPERED, TAMPERED),
    "present type changed": (lambda p, k: p.update(present_types=["tag"]), TAMPERED, TAMPERED),
    "dataset_format None": (lambda p, k: p.update(dataset_format=None), TAMPERED, TAMPERED),
    "swapped block": (lambda p, k: swap_block_from(p, k["pair"][0], rename_key), TAMPERED, TAMPERED),
    "digest replaced, old sig": (lambda p, k: p["signature"].update(
        digest=S.payload_digest(dict(p, format="x"))) or p.update(format="x"), FORGED, FORGED),
    "public key swapped": (lambda p, k: p["signature"].update(public_key=pub_of(k["stranger"][1])),
                           OTHER_KEY, FORGED),
    "re-signed by stranger": (lambda p, k: p.update(signature=S.sign_payload(p, k["stranger"][0])),
                              OTHER_KEY, None),
    "sig missing": (lambda p, k: p["signature"].pop("sig"), FORGED, FORGED),
    "sig empty": (lambda p, k: p["signature"].update(sig=b""), FORGED, FORGED),
    "sig not bytes": (lambda p, k: p["signature"].update(sig="00" * 64), FORGED, FORGED),
    "31-byte public key": (lambda p, k: p["signature"].update(public_key=p["signature"]["public_key"][:31]),
                           OTHER_KEY, NO_KEY),
    "capital alg": (lambda p, k: p["signature"].update(alg="Ed25519"),
                    "unsupported signature algorithm: 'Ed25519'",
                    "unsupported signature algorithm: 'Ed25519'"),
    "alg missing": (lambda p, k: p["signature"].pop("alg"), "unsupported signature algorithm: None",
                    "unsupported signature algorithm: None"),
    "block not a map": (lambda p, k: p.update(signature="ed25519"), "unsupported signature algorithm: None",
                        "unsupported signature algorithm: None"),
    "unsigned": (lambda p, k: p.pop("signature"), NOT_SIGNED_PINNED, "bundle is not signed"),
    "empty block": (lambda p, k: p.update(signature={}), NOT_SIGNED_PINNED, "bundle is not signed"),
    "tasks and meta changed": (lambda p, k: p.update(tasks={}, train_meta={"a": 1}), None, None),
}


@pytest.mark.parametrize("case", list(TAMPERING))
def test_tampering(case, pair, stranger):
    change, pinned_msg, self_msg = TAMPERING[case]
    p = signed_with(base_payload(), pair[0])
    change(p, {"pair": pair, "stranger": stranger})
    for check, msg in ((lambda: S.verify_payload(p, pair[1]), pinned_msg),
                       (lambda: S.verify_self_signed(p), self_msg)):
        if msg is None:
            check()
            continue
        with pytest.raises(RuntimeError) as err:
            check()
        assert str(err.value) == msg
        if msg == FORGED:
            assert type(err.value.__cause__).__name__ == "InvalidSignature"


def test_pinned_key_forms(pair, tmp_path):
    p = signed_with(base_payload(), pair[0])
    assert S.verify_payload(p, pub_of(pair[1])) and S.verify_payload(p, bytearray(pub_of(pair[1])))
    with_newline = tmp_path / "k.pub"
    with_newline.write_bytes(pub_of(pair[1]) + b"\n")
    with pytest.raises(RuntimeError, match="k.pub' is not an ed25519 public key .*this one 33"):
        S.verify_payload(p, str(with_newline))
    # The signer's private key given where its public key belongs.
    with pytest.raises(RuntimeError, match="is the signer's private key, not its public key"):
        S.verify_payload(p, pair[0])
    with pytest.raises(ValueError, match="signing.pub' is a public key: signing needs the private key"):
        S.sign_payload(p, pair[1])
    with pytest.raises(FileNotFoundError):
        S.verify_payload(p, str(tmp_path / "missing.pub"))
    # The key file is read only once the block is known to exist.
    with pytest.raises(RuntimeError, match="not signed"):
        S.verify_payload(base_payload(), str(tmp_path / "missing.pub"))
    with pytest.raises(ValueError):
        S.sign_payload(p, b"\x01" * 31)


def test_missing_cryptography_fails_every_call(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "cryptography.hazmat.primitives.asymmetric.ed25519", None)
    calls = [lambda: S.sign_payload(base_payload(), b"k" * 32),
             lambda: S.verify_payload(base_payload(), b"k" * 32),
             lambda: S.verify_self_signed(base_payload()),
             lambda: S.generate_keypair(str(tmp_path / "d" / "key"))]
    for call in calls:
        with pytest.raises(ImportError) as err:
            call()
        assert str(err.value) == ("Bundle signing requires the 'cryptography' package.\n"
                                  "  pip install cryptography")
        assert isinstance(err.value.__cause__, ImportError)
    assert os.listdir(tmp_path) == []


def test_generate_keypair(tmp_path, monkeypatch, capsys):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization

    # Even with a permissive umask and no later chmod, the key is never readable by others.
    monkeypatch.setattr(S, "_restrict_to_owner", lambda path: True)
    old = os.umask(0)
    try:
        priv, pub = S.generate_keypair(str(tmp_path / "new" / "dir" / "signing"))
    finally:
        os.umask(old)
    assert (priv, pub) == (str(tmp_path / "new/dir/signing"), str(tmp_path / "new/dir/signing.pub"))
    secret = open(priv, "rb").read()
    assert len(secret) == 32 and len(pub_of(pub)) == 32
    derived = Ed25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert derived == pub_of(pub)
    assert stat.S_IMODE(os.stat(priv).st_mode) == 0o600
    assert capsys.readouterr().err == ""

    # A second run refuses and leaves the pair alone.
    with pytest.raises(FileExistsError) as err:
        S.generate_keypair(priv)
    assert err.value.filename == priv and priv in str(err.value)
    assert open(priv, "rb").read() == secret and pub_of(pub) == derived

    # A bare name lands in the current folder; a relative path comes back as given.
    monkeypatch.chdir(tmp_path)
    assert S.generate_keypair("bare") == ("bare", "bare.pub")
    assert os.path.getsize(tmp_path / "bare") == 32


_GENERATE_UNDER_NO_FILE_SPACE = """
import resource, sys
from trevok_infer.signing import generate_keypair
resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
generate_keypair(sys.argv[1])
"""


def _full_disk_in_a_child(path):
    import subprocess

    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=repo + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run([sys.executable, "-c", _GENERATE_UNDER_NO_FILE_SPACE, path], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 1 and f"File too large: {path!r}" in done.stderr, done.stderr


def _public_write_fails(path):
    from trevok_infer import _files

    def fail(target, data):
        raise OSError(28, "No space left on device", target)

    original = _files.write_bytes_whole
    _files.write_bytes_whole = fail
    try:
        with pytest.raises(OSError, match="No space left"):
            S.generate_keypair(path)
    finally:
        _files.write_bytes_whole = original


@pytest.mark.parametrize("fail", [_full_disk_in_a_child, _public_write_fails])
def test_a_failed_generate_leaves_nothing_and_the_retry_works(fail, tmp_path):
    path = str(tmp_path / "k")
    fail(path)
    assert os.listdir(tmp_path) == []
    assert S.generate_keypair(path) == (path, path + ".pub") and os.path.getsize(path) == 32


def test_owner_only_on_this_platform(tmp_path):
    path = tmp_path / "k"
    path.write_bytes(b"x" * 32)
    os.chmod(path, 0o644)
    assert S._restrict_to_owner(str(path)) is True
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600 and path.read_bytes() == b"x" * 32
    assert S._restrict_to_owner(str(tmp_path / "missing")) is False


@pytest.mark.parametrize("git_entry", ["folder", "file"])
def test_warnings_never_show_key_bytes(tmp_path, monkeypatch, capsys, git_entry):
    repo = tmp_path / "repo"
    (repo / "a" / "b").mkdir(parents=True)
    if git_entry == "folder":
        (repo / ".git").mkdir()
    else:
        (repo / ".git").write_text("gitdir: elsewhere")
    monkeypatch.setattr(S, "_restrict_to_owner", lambda path: False)
    out_path = str(repo / "a" / "b" / "it's")
    priv, pub = S.generate_keypair(out_path)
    err = capsys.readouterr().err
    shown = repr(out_path)
    assert err.splitlines() == [
        f"WARNING: could not restrict permissions on the private key {shown}. Protect it manually "
        "— anyone who can read it can forge signed bundles.",
        f"WARNING: the private key {shown} is inside a git repository ({repo}). Never commit it - "
        ".gitignore it. Anyone who can read it can forge signed bundles."]
    secret = open(priv, "rb").read()
    assert secret.hex() not in err and os.path.getsize(pub) == 32
    assert S._inside_git_worktree(str(tmp_path / "elsewhere" / "k")) is None


def test_private_key_rewritten_when_read_back_differs(tmp_path, monkeypatch):
    def scramble(path):
        with open(path, "wb") as f:
            f.write(b"garbage")
        return True

    monkeypatch.setattr(S, "_restrict_to_owner", scramble)
    priv, pub = S.generate_keypair(str(tmp_path / "k"))
    assert len(open(priv, "rb").read()) == 32
    assert S.verify_payload(signed_with(base_payload(), priv), pub)
    assert stat.S_IMODE(os.stat(priv).st_mode) == 0o600
