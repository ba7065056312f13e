import os
import subprocess
import sys

import pytest
import torch

from trevok_infer import __version__
from trevok_infer import bundle as B
from trevok_infer.signing import generate_keypair

# The seven model paths of a run folder, with the sidecar each one carries.
MODEL_PATHS = {
    "bbox": ("trevok_bb/train/weights/best.pt", None),
    "polygon": ("trevok_polygon/best_polygon_seg.pt", "polygon_classes.json"),
    "polygon_yolo": ("trevok_polygon/train/weights/best.pt", None),
    "keypoint": ("trevok_keypoint/best_seg.pt", "kp_classes.json"),
    "polyline": ("trevok_polyline/best_seg.pt", "polyline_classes.json"),
    "tag": ("trevok_tag/best.pt", "tag_names.json"),
}
KINDS = {"bbox": "yolo", "polygon": "seg", "polygon_yolo": "yolo", "keypoint": "seg",
         "polyline": "seg", "tag": "tag"}


def make_run(root):
    """A run folder with a small real checkpoint at every model path and its sidecar."""
    results = {}
    for i, (head, (rel, sidecar)) in enumerate(MODEL_PATHS.items()):
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        torch.save({"state_dict": {"w": torch.full((2, 3), float(i))}, "epoch": i}, path)
        if sidecar:
            (path.parent / sidecar).write_text(f'["{head}_a", "{head}_b"]', encoding="utf-8")
        results[head] = str(path)
    return results


@pytest.fixture
def keys(tmp_path):
    priv, pub = generate_keypair(str(tmp_path / "keys" / "signing"))
    return priv, pub


@pytest.fixture
def signed(tmp_path, keys):
    run = tmp_path / "run"
    results = make_run(run)
    lines = []
    path = B.write_bundle(run, results, present_types=["polygon", "bbox", "tag"], dataset_format="coco",
                          log_fn=lines.append, sign_key=keys[0], train_meta={"trevok_version": __version__})
    return run, results, path, lines


def rel_files(folder):
    out = {}
    for dirpath, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, folder).replace(os.sep, "/")] = open(p, "rb").read()
    return out


def test_round_trip_every_model_path(signed, keys, tmp_path):
    run, results, path, lines = signed
    assert path == os.path.join(run, "trevok_model.pt")
    payload = B.load_bundle(path, verify_key=keys[1])
    assert list(payload) == ["format", "dataset_format", "present_types", "tasks", "files",
                             "train_meta", "signature"]
    assert payload["format"] == "trevok-bundle/v1" and payload["dataset_format"] == "coco"
    for head, (rel, sidecar) in MODEL_PATHS.items():
        task = payload["tasks"][head]
        sidecars = [rel.rsplit("/", 1)[0] + "/" + sidecar] if sidecar else []
        assert task == {"weights": rel, "kind": KINDS[head], "sidecars": sidecars}
    on_disk = {k: v for k, v in rel_files(run).items() if not k.endswith(".pt") or "/" in k}
    assert payload["files"] == on_disk and len(on_disk) == 10

    # A pinned key as bytes, a required self-signature, and unpacking: every byte comes back.
    B.load_bundle(path, verify_key=open(keys[1], "rb").read())
    B.load_bundle(path, require_signature=True)
    into = str(tmp_path / "out" / "model")
    assert B.unpack_bundle(path, into, verify_key=keys[1]) == into
    assert rel_files(into) == on_disk

    total = sum(len(v) for v in on_disk.values()) / 1e6
    assert lines[0] == f"  [bundle] wrote 10 file(s) ({total:.1f} MB) → {path}"
    assert lines[1] == "    • bbox       yolo  trevok_bb/train/weights/best.pt"
    assert lines[3] == "    • polygon_yolo yolo  trevok_polygon/train/weights/best.pt"
    assert lines[-1] == "    • signed (ed25519) — recipients verify with the matching .pub"
    assert len(lines) == 2 + len(MODEL_PATHS)


def test_unsigned_bundle_details(tmp_path):
    run = tmp_path / "run"
    results = make_run(run)
    meta = {"split": {"val": ["a.jpg"]}}
    same = {"bbox": results["bbox"], "again": results["bbox"], "gone": str(run / "nope.pt"),
            "none": None}
    lines = []
    path = B.write_bundle(str(run), same, present_types={"bbox"}, log_fn=lines.append,
                          bundle_name="runs\\a/lettuce", train_meta=meta)
    meta["split"] = "changed"
    payload = B.load_bundle(path)
    assert path == str(run / "lettuce.pt")
    assert payload["dataset_format"] is None and payload["present_types"] == ["bbox"]
    assert list(payload["files"]) == ["trevok_bb/train/weights/best.pt"]
    assert list(payload["tasks"]) == ["bbox", "again"]
    assert payload["train_meta"] == {"split": {"val": ["a.jpg"]}} and "signature" not in payload
    assert len(lines) == 3
    # Empty meta leaves no key; empty types are an empty list.
    path = B.write_bundle(run, results, log_fn=lines.append, train_meta={})
    payload = B.load_bundle(path)
    assert "train_meta" not in payload and payload["present_types"] == []


def test_shared_sidecar_folder_is_stored_once(tmp_path):
    run = tmp_path / "run"
    folder = run / "trevok_keypoint"
    folder.mkdir(parents=True)
    for n in ("best_seg.pt", "last.pt", "tag_names.json", "kp_classes.json"):
        (folder / n).write_bytes(n.encode())
    lines = []
    path = B.write_bundle(run, {"keypoint": folder / "best_seg.pt", "other": folder / "last.pt"},
                          log_fn=lines.append)
    payload = B.load_bundle(path)
    sidecars = ["trevok_keypoint/kp_classes.json", "trevok_keypoint/tag_names.json"]
    assert payload["tasks"]["keypoint"]["sidecars"] == sidecars
    assert payload["tasks"]["other"] == {"weights": "trevok_keypoint/last.pt", "kind": "unknown",
                                         "sidecars": sidecars}
    assert len(payload["files"]) == 4
    assert lines[2] == "    • other      unknown trevok_keypoint/last.pt"


@pytest.mark.parametrize("results", [None, {}, {"bbox": None}, {"bbox": ""}, {"bbox": "/no/such.pt"}])
def test_nothing_to_bundle(tmp_path, results):
    lines = []
    # A key that would fail proves nothing is signed either.
    assert B.write_bundle(tmp_path, results, log_fn=lines.append, sign_key=b"short") is None
    assert lines == ["  [bundle] nothing to bundle — no checkpoints found."]
    assert os.listdir(tmp_path) == []


def test_file_outside_run_folder_is_refused(tmp_path):
    run = tmp_path / "run"
    run.mkdir()
    outside = tmp_path / "best.pt"
    outside.write_bytes(b"x")
    with pytest.raises(RuntimeError) as err:
        B.write_bundle(str(run), {"tag": str(outside)}, log_fn=lambda s: None)
    assert str(err.value) == (f"cannot bundle {outside}: it is not inside {run} (bundle keys are "
                              "relative to the run folder; unpacking would reject it)")
    assert os.listdir(run) == []


def test_run_folder_through_a_link_gives_plain_keys(tmp_path):
    run = tmp_path / "run"
    results = make_run(run)
    link = tmp_path / "alias"
    link.symlink_to(run, target_is_directory=True)
    path = B.write_bundle(str(link), {"tag": results["tag"]}, log_fn=lambda s: None)
    assert list(B.load_bundle(path)["files"]) == ["trevok_tag/best.pt", "trevok_tag/tag_names.json"]


def fail_save(monkeypatch, where):
    real_save, real_replace = torch.save, os.replace

    def save(obj, f, **options):
        real_save(obj, f, **options)
        if where == "save":
            raise OSError(28, "No space left on device")
        if where == "interrupt":
            raise KeyboardInterrupt

    def replace(a, b):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(B.torch, "save", save)
    if where == "rename":
        monkeypatch.setattr(B.os, "replace", replace)
    return real_replace


@pytest.mark.parametrize("where, error", [("save", OSError), ("interrupt", KeyboardInterrupt),
                                          ("rename", PermissionError)])
def test_failed_write_keeps_earlier_bundle_and_no_partial(tmp_path, monkeypatch, where, error):
    run = tmp_path / "run"
    results = make_run(run)
    path = B.write_bundle(run, results, log_fn=lambda s: None)
    before = open(path, "rb").read()
    fail_save(monkeypatch, where)
    with pytest.raises(error):
        B.write_bundle(run, {"tag": results["tag"]}, log_fn=lambda s: None)
    assert open(path, "rb").read() == before
    assert not [n for n in os.listdir(run) if n.endswith(".partial")]


def test_empty_packed_files_round_trip_signed_and_resigned(tmp_path, keys):
    from trevok_infer.signing import sign_payload

    run = tmp_path / "run"
    results = make_run(run)
    (run / "trevok_tag" / "tag_names.json").write_bytes(b"")
    (run / "trevok_keypoint" / "best_seg.pt").write_bytes(b"")
    path = B.write_bundle(run, results, log_fn=lambda s: None, sign_key=keys[0])
    payload = B.load_bundle(path, verify_key=keys[1])
    assert payload["files"]["trevok_tag/tag_names.json"] == b""
    assert payload["files"]["trevok_keypoint/best_seg.pt"] == b""
    payload["signature"] = sign_payload(payload, keys[0])  # as `trevok sign` saves it again
    B.save_payload(payload, path)
    B.unpack_bundle(path, tmp_path / "into", verify_key=keys[1])
    packed = {k: v for k, v in rel_files(run).items() if k != "trevok_model.pt"}
    assert rel_files(tmp_path / "into") == packed and packed["trevok_tag/tag_names.json"] == b""


@pytest.mark.parametrize("name, cleaned", [
    (None, None), ("", None), (0, None),
    ("runs/a/model", "model.pt"), ("..\\x\\m.PT", "m.PT"), ("a/b/", "b.pt"),
    ("C:\\models\\x.pt", "x.pt"), ("  lettuce  ", "lettuce.pt"), ("model.pt.bak", "model.pt.bak.pt"),
])
def test_clean_bundle_name(name, cleaned):
    assert B._clean_bundle_name(name) == cleaned


@pytest.mark.parametrize("name", [".", "..", "/", "x/..", "   ", "C:", "dir/a:b.pt"])
def test_clean_bundle_name_refuses(name):
    with pytest.raises(ValueError) as err:
        B._clean_bundle_name(name)
    assert str(err.value) == (f"invalid model name {name!r}: give a plain filename like "
                              "trevok_lettuce_v3.pt")


def test_bad_name_after_signing_writes_nothing(tmp_path, keys):
    run = tmp_path / "run"
    results = make_run(run)
    with pytest.raises(ValueError):
        B.write_bundle(run, results, log_fn=lambda s: None, sign_key=keys[0], bundle_name="..")
    assert not [n for n in os.listdir(run) if n.endswith((".pt", ".partial"))]


@pytest.mark.parametrize("key, kind", [
    ("trevok_bb/train/weights/best.pt", "yolo"), ("train/weights/best.pt", "tag"),
    ("trevok_keypoint/best_seg.pt", "seg"), ("trevok_polygon/best_polygon_seg.pt", "seg"),
    ("trevok_polygon/last.pt", "unknown"), ("trevok_tag/best.pt", "tag"),
])
def test_kind_for(key, kind):
    assert B._kind_for(key) == kind


@pytest.mark.parametrize("text, triple", [
    ("2.6.0+cu124", (2, 6, 0)), ("2.7.0a0", (2, 7, 0)), ("2.10.1", (2, 10, 1)),
    ("2.14.1.post3", (2, 14, 1)), ("2.6", (0, 0, 0)), ("v2.6.0", (0, 0, 0)),
    (" 2.6.0", (0, 0, 0)), ("", (0, 0, 0)), (None, (0, 0, 0)),
])
def test_torch_version_tuple(monkeypatch, text, triple):
    monkeypatch.setattr(B.torch, "__version__", text)
    assert B._torch_version_tuple() == triple


@pytest.mark.parametrize("text, waiver, passes", [
    ("2.10.0", None, True), ("2.14.1+cu130", None, True), ("2.10.0a0", None, True),
    ("2.9.1", None, False), ("2.6.0+cu124", None, False), ("2.5.1", None, False), ("", None, False),
    ("2.5.1", "0", True), ("2.5.1", "false", True), ("2.5.1", "", False),
])
def test_torch_gate(tmp_path, monkeypatch, text, waiver, passes):
    monkeypatch.setattr(B.torch, "__version__", text)
    if waiver is None:
        monkeypatch.delenv("TREVOK_ALLOW_UNSAFE_TORCH", raising=False)
    else:
        monkeypatch.setenv("TREVOK_ALLOW_UNSAFE_TORCH", waiver)
    missing = str(tmp_path / "missing.pt")
    if passes:
        with pytest.raises(FileNotFoundError):
            B.load_bundle(missing)
        return
    with pytest.raises(RuntimeError) as err:
        B.load_bundle(missing)
    assert str(err.value) == (
        f"trevok refuses to load a model bundle on torch {text}: torch.load(weights_only=True) "
        "is not a trustworthy sandbox before 2.10.0 (CVE-2025-32434, CVE-2026-24747), so a "
        "malicious bundle could execute code at load time — before its signature is ever "
        "checked. Upgrade to torch>=2.10.0. Set TREVOK_ALLOW_UNSAFE_TORCH=1 to override at your "
        "own risk (only for bundles you produced yourself).")


class Evil:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.mkdir, (self.marker,))


@pytest.mark.parametrize("content", [[1, 2], {"files": {}}, {"format": "trevok-bundle/v2"},
                                     {"format": None}])
def test_not_a_bundle(tmp_path, content):
    path = str(tmp_path / "x.pt")
    torch.save(content, path)
    with pytest.raises(RuntimeError) as err:
        B.load_bundle(path)
    assert str(err.value) == f"{path} is not a trevok bundle (expected format 'trevok-bundle/v1')."


def test_damaged_and_executable_files_are_refused_by_the_loader(tmp_path):
    good = tmp_path / "good.pt"
    torch.save({"format": B.BUNDLE_FORMAT, "files": {}}, good)
    cut = tmp_path / "cut.pt"
    cut.write_bytes(good.read_bytes()[:-40])
    evil = tmp_path / "evil.pt"
    marker = tmp_path / "ran"
    torch.save({"format": B.BUNDLE_FORMAT, "files": {}, "x": Evil(str(marker))}, evil)
    empty = tmp_path / "empty.pt"
    empty.write_bytes(b"")
    image = tmp_path / "image.pt"
    image.write_bytes(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(64))
    text = tmp_path / "text.pt"
    text.write_text("just some words\n")
    for path in (cut, evil, empty, image, text):
        with pytest.raises(RuntimeError) as err:
            B.load_bundle(str(path))
        message = str(err.value)
        assert message.startswith(f"{path} is not a trevok bundle (") and "\n" not in message
        assert "weights_only" not in message
    assert "empty" in str(pytest.raises(RuntimeError, B.load_bundle, str(empty)).value)
    assert not marker.exists()
    with pytest.raises(FileNotFoundError):
        B.load_bundle(str(tmp_path / "none.pt"))


def resign_with(key):
    def change(payload):
        from trevok_infer.signing import sign_payload

        payload["signature"] = sign_payload(payload, key)
    return change


@pytest.mark.parametrize("case", ["changed byte", "renamed key", "moved boundary", "stranger"])
def test_tampered_bundle_file_is_refused_before_writing(tmp_path, signed, keys, case):
    _, _, path, _ = signed
    payload = B.load_bundle(path)
    files = payload["files"]
    if case == "changed byte":
        data = bytearray(files["trevok_tag/best.pt"])
        data[len(data) // 2] ^= 1
        files["trevok_tag/best.pt"] = bytes(data)
    elif case == "renamed key":
        files["trevok_tag/last.pt"] = files.pop("trevok_tag/best.pt")
    elif case == "moved boundary":
        payload["dataset_format"], payload["present_types"] = "cocob", ["box", "polygon", "tag"]
    else:
        resign_with(generate_keypair(str(tmp_path / "stranger"))[0])(payload)
    torch.save(payload, path)
    into = tmp_path / "target"
    expected = "different key" if case == "stranger" else "do not match its signed digest"
    with pytest.raises(RuntimeError, match=expected):
        B.unpack_bundle(path, str(into), verify_key=keys[1])
    if case != "stranger":
        with pytest.raises(RuntimeError, match=expected):
            B.unpack_bundle(path, str(into), require_signature=True)
    assert not into.exists()


def test_verification_mode_choice(tmp_path, signed, keys):
    _, _, path, _ = signed
    other = generate_keypair(str(tmp_path / "other"))
    # A pinned key wins over require_signature; a wrong pin is refused before any folder appears.
    B.load_bundle(path, verify_key=keys[1], require_signature=True)
    into = tmp_path / "never"
    with pytest.raises(RuntimeError, match="different key than the one you pinned"):
        B.unpack_bundle(path, str(into), verify_key=other[1])
    assert not into.exists()

    run = tmp_path / "plain"
    unsigned = B.write_bundle(run, make_run(run), log_fn=lambda s: None)
    B.load_bundle(unsigned)
    with pytest.raises(RuntimeError) as err:
        B.unpack_bundle(unsigned, str(into), require_signature=True)
    assert str(err.value) == f"{unsigned}: bundle is not signed (require_signature=True)"
    assert isinstance(err.value.__cause__, RuntimeError) and not into.exists()


UNSAFE = ["/x", "C:/x", "C:x", "a/../b", "..", "", ".", "./", "\\x", "a\\b", "//srv/x",
          "\\\\srv\\x", "a/b:c", "a/\0b", 5]


@pytest.mark.parametrize("key", UNSAFE)
def test_unsafe_keys_write_nothing(tmp_path, key):
    into = tmp_path / "out"
    payload = {"files": {"first.txt": b"1", "a/second.txt": b"2", key: b"x"}}
    with pytest.raises(RuntimeError) as err:
        B.unpack_payload(payload, str(into))
    shown = repr(key) if isinstance(key, str) else repr(str(key))
    assert str(err.value) == "unsafe path in bundle: " + shown
    assert os.listdir(into) == []


def test_link_out_of_target_is_refused(tmp_path):
    into = tmp_path / "out"
    (into / "sub").mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    (into / "sub" / "link").symlink_to(outside, target_is_directory=True)
    (into / "file").symlink_to(outside / "passwd")
    for key in ("sub/link/best.pt", "file"):
        with pytest.raises(RuntimeError) as err:
            B.unpack_payload({"files": {"ok.txt": b"1", key: b"x"}}, str(into))
        assert str(err.value) == "bundle path escapes target dir: " + repr(key)
    assert os.listdir(outside) == [] and not (into / "ok.txt").exists()


def test_key_normalisation_and_overwrite(tmp_path, monkeypatch):
    into = tmp_path / "out"
    (into / "a").mkdir(parents=True)
    (into / "keep.txt").write_bytes(b"keep")
    (into / "a" / "b2").write_bytes(b"old")
    payload = {"files": {"a//b/./c": b"c", "x/y/": b"y", "a/b2": b"1", "a//b2": b"2"}}
    # A relative target stays relative in the return value.
    monkeypatch.chdir(tmp_path)
    assert B.unpack_payload(payload, "out") == "out"
    assert rel_files(into) == {"keep.txt": b"keep", "a/b/c": b"c", "x/y": b"y", "a/b2": b"2"}
    assert B.unpack_payload({"files": {}}, "empty") == "empty" and os.listdir("empty") == []


def test_payload_shape_errors(tmp_path):
    with pytest.raises(KeyError):
        B.unpack_payload({}, str(tmp_path / "a"))
    with pytest.raises(AttributeError):
        B.unpack_payload({"files": [1]}, str(tmp_path / "b"))
    with pytest.raises(TypeError):
        B.unpack_payload({"files": {"t.txt": "text"}}, str(tmp_path / "c"))


def test_root_target_is_contained_by_components():
    assert B._safe_dest("/", "trevok_unlikely_dir/a.txt") == "/trevok_unlikely_dir/a.txt"
    assert B._is_within("/a/b", "/a") and B._is_within("/a", "/a")
    assert not B._is_within("/ab/c", "/a") and not B._is_within("/", "/a")


def test_inspector_list_and_unpack(signed, tmp_path, capsys, monkeypatch):
    run, _, path, _ = signed
    B._cli([path])
    out = capsys.readouterr().out.splitlines()
    assert out[:4] == ["format         : trevok-bundle/v1", "dataset_format : coco",
                       "present_types  : ['polygon', 'bbox', 'tag']", "tasks:"]
    assert out[4] == "  bbox       yolo  trevok_bb/train/weights/best.pt"
    assert out[5] == ("  polygon    seg   trevok_polygon/best_polygon_seg.pt  "
                      "(+ trevok_polygon/polygon_classes.json)")
    assert out[-1].startswith("files          : 10 (") and out[-1].endswith(" MB)")
    assert not (run / "unpacked").exists()

    # --unpack alone from a relative bundle path: default target beside it, printed absolute.
    monkeypatch.chdir(run)
    B._cli(["trevok_model.pt", "--unpack", "--into", ""])
    assert capsys.readouterr().out == f"unpacked → {run / 'unpacked'}\n"
    assert len(rel_files(run / "unpacked")) == 10

    B._cli([path, "--list", "--unpack", "--into", "there"])
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("format") and out[-1] == "unpacked → there"


def test_inspector_empty_bundle_listing(tmp_path, capsys):
    path = str(tmp_path / "b.pt")
    torch.save({"format": B.BUNDLE_FORMAT, "present_types": [], "files": {}}, path)
    B._cli([path, "--list"])
    assert capsys.readouterr().out.splitlines()[2:] == [
        "present_types  : []", "tasks:", "files          : 0 (0.0 MB)"]


def test_inspector_as_program(signed, tmp_path):
    _, _, path, _ = signed
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    run = lambda *a: subprocess.run([sys.executable, "-m", "trevok_infer.bundle", *a], env=env,
                                    capture_output=True, text=True)
    done = run(path, "--list", "--unpack", "--into", str(tmp_path / "u"))
    assert done.returncode == 0 and done.stdout.endswith(f"unpacked → {tmp_path / 'u'}\n")
    assert done.stderr == ""  # no interpreter warning about the module being imported before it ran
    usage = run()
    assert usage.returncode == 2 and usage.stderr.startswith("usage")
    bad = run(str(tmp_path / "missing.pt"))
    assert bad.returncode == 1 and bad.stderr == (
        f"error: [Errno 2] No such file or directory: '{tmp_path / 'missing.pt'}'\n")
    (tmp_path / "junk.pt").write_bytes(b"garbage")
    junk = run(str(tmp_path / "junk.pt"))
    assert junk.returncode == 1 and junk.stderr.splitlines()[-1].startswith(
        f"error: {tmp_path / 'junk.pt'} is not a trevok bundle (")
