"""The CPU engine: both routes give the same detections, the cache's rules, and PyTorch as the fallback."""

import os
import shutil
import time
import warnings

import numpy as np
import pytest
import torch

from trevok_infer import TrevokModel
from trevok_infer import _engine
from trevok_infer import _heads as H

from support.detections import differences
from support.heads import write_images


def _same_detections(a, b):
    """Counts of every kind and label equal, each detection within 0.5 px of one of its kind and label."""
    assert len(a) == len(b)
    found, _, _ = differences(a, b)
    assert not found
    tags = [(d["label"], d["score"]) for dets in a for d in dets if d["type"] == "tag"]
    other = [(d["label"], d["score"]) for dets in b for d in dets if d["type"] == "tag"]
    assert [t[0] for t in tags] == [t[0] for t in other]
    assert np.allclose([t[1] for t in tags], [t[1] for t in other], atol=1e-5)


@pytest.fixture
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("TREVOK_CACHE_DIR", str(folder))
    monkeypatch.delenv("TREVOK_ENGINE", raising=False)
    return folder / "engine"


def _copy_heads(root, dest, rels):
    for rel in rels:
        os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
        shutil.copy(os.path.join(root, rel), os.path.join(dest, rel))
    return str(dest)


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    return write_images(str(tmp_path_factory.mktemp("engine_photos")), 3, 96, 64)


def test_engine_route_gives_the_pytorch_detections(run_folder, images, cache, monkeypatch, tmp_path):
    pytest.importorskip("openvino")
    # Both YOLO routes as well: the YOLO polygon head is read when no HRNet polygon head lies beside it.
    yolo_polygon = _copy_heads(run_folder[0], tmp_path / "yolo", [H._POLYGON_YOLO_REL])
    monkeypatch.setenv("TREVOK_ENGINE", "pytorch")
    reference = [list(TrevokModel(run_folder[0], "cpu").predict(images)),
                 list(TrevokModel(yolo_polygon, "cpu").predict(images))]
    monkeypatch.setenv("TREVOK_ENGINE", "openvino")
    for source, expected in zip((run_folder[0], yolo_polygon), reference):
        model = TrevokModel(source, "cpu")
        # Every head on the engine from the first call, the YOLO heads too.
        got = list(model.predict(images))
        assert set(model.engine_routes().values()) == {"openvino"}
        _same_detections(got, expected)
        assert sum(len(d) for d in got) > 0


def test_one_copy_of_each_network_and_pytorch_loaded_again_when_the_engine_fails(
        run_folder, images, cache, monkeypatch, capfd):
    pytest.importorskip("openvino")
    monkeypatch.setenv("TREVOK_ENGINE", "pytorch")
    expected = list(TrevokModel(run_folder[0], "cpu").predict(images))
    monkeypatch.setenv("TREVOK_ENGINE", "openvino")
    model = TrevokModel(run_folder[0], "cpu")
    model.predict(images[0])  # one image: TREVOK_ENGINE=openvino converts every head for it
    assert set(model.engine_routes().values()) == {"openvino"}
    # The PyTorch networks are let go: none of the model's own, and the YOLO model's tensors hold no data.
    for key, head in model.models.items():
        if key == "bbox":
            assert all(t.is_meta for t in head.model.state_dict().values())
        else:
            assert head[0].net is None
    capfd.readouterr()

    def fail(self, x):
        raise RuntimeError("device lost")

    monkeypatch.setattr(_engine._Compiled, "__call__", fail)
    got = list(model.predict(images))
    _same_detections(got, expected)
    assert set(model.engine_routes().values()) == {"pytorch"}
    assert sorted(capfd.readouterr().err.splitlines()) == sorted(
        f"trevok: OpenVINO could not run the {key} head (RuntimeError: device lost); it runs on PyTorch"
        for key in model.models
    )


def test_one_image_calls_reach_the_engine(run_folder, images, cache, monkeypatch, tmp_path):
    pytest.importorskip("openvino")
    root = _copy_heads(run_folder[0], tmp_path / "run", [H._TAG_REL, H._TAG_NAMES_REL, H._BBOX_REL])
    monkeypatch.setattr(_engine, "CACHE_MIN_IMAGES", 2)
    monkeypatch.setattr(_engine, "CONVERT_MIN_IMAGES", 3)
    # The images a model was asked for count over its calls: the third one-image call converts.
    model = TrevokModel(root, "cpu")
    routes = []
    for path in images:
        model.predict(path)
        routes.append(model.engine_routes())
    assert routes == [{"bbox": "pytorch", "tag": "pytorch"}] * 2 + [{"bbox": "openvino", "tag": "openvino"}]
    # A new model reads the cache from its second image on.
    fresh = TrevokModel(root, "cpu")
    fresh.predict(images[0])
    assert set(fresh.engine_routes().values()) == {"pytorch"}
    fresh.predict(images[1])
    assert set(fresh.engine_routes().values()) == {"openvino"}


def test_conversion_waits_for_a_large_job_and_is_kept(run_folder, images, cache, monkeypatch, tmp_path, capfd):
    pytest.importorskip("openvino")
    root = _copy_heads(run_folder[0], tmp_path / "run", [H._TAG_REL, H._TAG_NAMES_REL])
    monkeypatch.setattr(_engine, "CONVERT_MIN_IMAGES", 3)
    monkeypatch.setattr(_engine, "CACHE_MIN_IMAGES", 2)
    model = TrevokModel(root, "cpu")
    before = model.predict(images[:2]).detections
    # A small job reads the cache and, finding nothing, converts nothing.
    assert model.engine_routes() == {"tag": "pytorch"} and not cache.exists()
    model.predict(images)
    assert model.engine_routes() == {"tag": "openvino"}
    (entry,) = os.listdir(cache)
    assert entry.startswith("tag-1x3x64x64-") and os.path.isfile(cache / entry / "model.xml")
    # A new process's model finds the entry, from a job of CACHE_MIN_IMAGES on; once read it serves every call.
    fresh = TrevokModel(root, "cpu")
    fresh.predict(images[0])
    assert fresh.engine_routes() == {"tag": "pytorch"}
    after = fresh.predict(images[:2]).detections
    assert fresh.engine_routes() == {"tag": "openvino"}
    _same_detections(after, before)
    fresh.predict(images[0])
    assert fresh.engine_routes() == {"tag": "openvino"}
    assert capfd.readouterr().err == ""


def test_failed_conversion_says_so_once_and_runs_on_pytorch(run_folder, images, cache, monkeypatch, tmp_path, capfd):
    ov = pytest.importorskip("openvino")
    root = _copy_heads(run_folder[0], tmp_path / "run", [H._TAG_REL, H._TAG_NAMES_REL])
    monkeypatch.setenv("TREVOK_ENGINE", "pytorch")
    expected = list(TrevokModel(root, "cpu").predict(images))

    def refuse(*args, **kwargs):
        raise RuntimeError("no converter for this operation\nsecond line")

    monkeypatch.setattr(ov, "convert_model", refuse)
    monkeypatch.setenv("TREVOK_ENGINE", "openvino")
    model = TrevokModel(root, "cpu")
    got = list(model.predict(images))
    _same_detections(got, expected)
    assert model.engine_routes() == {"tag": "pytorch"}
    assert capfd.readouterr().err.splitlines() == [
        "trevok: OpenVINO could not run the tag head (RuntimeError: no converter for this operation); "
        "it runs on PyTorch"
    ]
    assert not cache.exists() or not [n for n in os.listdir(cache) if not n.startswith(".")]


def test_engine_setting_and_its_absence(run_folder, cache, monkeypatch, capfd):
    root = run_folder[0]
    monkeypatch.setenv("TREVOK_ENGINE", "pytorch")
    model = TrevokModel(root, "cpu")
    assert isinstance(model.models["keypoint_seg"][0], torch.nn.Module)
    monkeypatch.setenv("TREVOK_ENGINE", "fast")
    with pytest.raises(RuntimeError, match=r"^TREVOK_ENGINE='fast': use one of auto, openvino, pytorch$"):
        TrevokModel(root, "cpu")
    # Without OpenVINO every head runs on PyTorch; asking for the engine by name says why it is not used.
    monkeypatch.setattr(_engine, "_installed", lambda: False)
    monkeypatch.setenv("TREVOK_ENGINE", "auto")
    assert not _engine.engine_wanted("cpu") and capfd.readouterr().err == ""
    monkeypatch.setenv("TREVOK_ENGINE", "openvino")
    assert not _engine.engine_wanted("cpu")
    assert "OpenVINO is not installed" in capfd.readouterr().err
    monkeypatch.undo()
    assert not _engine.engine_wanted("meta")  # any device but the CPU keeps PyTorch


def test_cache_folder_follows_the_environment(monkeypatch, tmp_path):
    monkeypatch.delenv("TREVOK_CACHE_DIR", raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert _engine.cache_root() == str(tmp_path / "xdg" / "trevok" / "engine")
    monkeypatch.delenv("XDG_CACHE_HOME")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert _engine.cache_root() == str(tmp_path / "home" / ".cache" / "trevok" / "engine")


def test_cache_keeps_to_its_size_least_recently_used_first(tmp_path):
    root = tmp_path / "engine"
    now = time.time()
    for i, name in enumerate(["a", "b", "c", "d"]):
        (root / name).mkdir(parents=True)
        (root / name / "model.bin").write_bytes(b"x" * 1000)
        os.utime(root / name, (now - 100 + i, now - 100 + i))
    stale = root / ".partial-old"
    stale.mkdir()
    os.utime(stale, (now - 7200, now - 7200))
    fresh_partial = root / ".partial-new"
    fresh_partial.mkdir()  # another process is writing it
    os.utime(root / "a", (now, now))  # read just now: kept over b and c
    _engine.prune_cache(str(root), 2500, keep=str(root / "b"))
    assert sorted(os.listdir(root)) == [".partial-new", "a", "b"]


def test_entry_written_whole_and_a_concurrent_writer_loses_nothing(tmp_path):
    ov = pytest.importorskip("openvino")
    net = torch.nn.Conv2d(3, 2, 1).eval()
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the converter traces, and PyTorch has a word on tracing
        model = ov.convert_model(net, example_input=torch.zeros(1, 3, 4, 4))
    root = str(tmp_path / "engine")
    first = _engine._write_entry(root, "k", model)
    with open(os.path.join(first, "model.xml"), "rb") as f:
        text = f.read()
    # The same entry written again (another process won the race): the first stays, nothing is left behind.
    assert _engine._write_entry(root, "k", model) == first
    assert sorted(os.listdir(root)) == ["k"]
    with open(os.path.join(first, "model.xml"), "rb") as f:
        assert f.read() == text


def test_unreadable_cache_entry_is_dropped_and_pytorch_runs(run_folder, images, cache, tmp_path, capfd):
    pytest.importorskip("openvino")
    root = _copy_heads(run_folder[0], tmp_path / "run", [H._TAG_REL, H._TAG_NAMES_REL])
    key = _engine.entry_key(_engine.file_digest(os.path.join(root, H._TAG_REL)), "tag", (1, 3, 64, 64))
    (cache / key).mkdir(parents=True)
    (cache / key / "model.xml").write_text("<net>cut short")
    model = TrevokModel(root, "cpu")
    assert len(model.predict(images)) == len(images)
    assert model.engine_routes() == {"tag": "pytorch"} and not (cache / key).exists()
    # One line, OpenVINO's own reason in it (its wording is the engine release's).
    (line,) = capfd.readouterr().err.splitlines()
    assert line.startswith(f'trevok: OpenVINO could not run the tag head (RuntimeError: Unable to read the model: "{cache / key}')
    assert line.endswith("); it runs on PyTorch")


def test_a_head_the_cache_holds_is_built_only_when_a_call_needs_pytorch(run_folder, images, cache, monkeypatch):
    pytest.importorskip("openvino")
    monkeypatch.setenv("TREVOK_ENGINE", "openvino")
    expected = list(TrevokModel(run_folder[0], "cpu").predict(images))  # converts every head into the cache
    monkeypatch.delenv("TREVOK_ENGINE")
    built = []
    seg_network = H.seg_network
    monkeypatch.setattr(H, "seg_network", lambda *a, **k: built.append(1) or seg_network(*a, **k))
    model = TrevokModel(run_folder[0], "cpu")
    seg = [key for key in model.models if key.endswith("_seg")]
    assert seg and all(model.models[key][0].net is None for key in seg) and not built
    got = list(model.predict(images))  # a job that reads the cache
    _same_detections(got, expected)
    assert set(model.engine_routes().values()) == {"openvino"} and not built
    # A one-image job reads the cache too.
    one = TrevokModel(run_folder[0], "cpu")
    _same_detections(list(one.predict(images[0])), expected[:1])
    assert set(one.engine_routes().values()) == {"openvino"} and not built
    # A job too small to read the cache runs on PyTorch: each such head is built on its first call.
    monkeypatch.setattr(_engine, "CACHE_MIN_IMAGES", 2)
    small = TrevokModel(run_folder[0], "cpu")
    _same_detections(list(small.predict(images[0])), expected[:1])
    assert all(small.engine_routes()[key] == "pytorch" for key in seg) and len(built) == len(seg)


class _FakeCompiled:
    """A compiled network that records when its working memory goes."""

    outputs = [0]

    def __init__(self, name, log):
        self.name, self.log = name, log

    def create_infer_request(self):
        fake = self

        class Request:
            def infer(self, inputs):
                fake.log.append(f"run {fake.name}")

            def get_output_tensor(self, i):
                return type("T", (), {"data": np.zeros(2, np.float32)})()

        return Request()

    def release_memory(self):
        self.log.append(f"release {self.name}")


def test_a_networks_working_memory_stays_while_it_runs_again_and_goes_when_another_runs():
    log = []
    a, b = _engine._Compiled(_FakeCompiled("a", log)), _engine._Compiled(_FakeCompiled("b", log))
    x = torch.zeros(1, 2)
    for compiled in (a, a, b, b, a):
        compiled(x)
    _engine.release_idle()
    _engine.release_idle()  # nothing is held any more
    assert log == ["run a", "run a", "release a", "run b", "run b", "release b", "run a", "release a"]


def test_images_come_in_chunks_of_bounded_count_and_bytes(monkeypatch):
    from trevok_infer import model as M

    monkeypatch.setattr(M, "_CHUNK_IMAGES", 3)
    monkeypatch.setattr(M, "_CHUNK_BYTES", 100)
    sizes = [10, 10, None, 10, 10, 95, 200, 5]  # None: an unreadable file
    sources = [(f"n{i}", None if s is None else np.zeros(s, np.uint8), f"p{i}", None if s else "bad")
               for i, s in enumerate(sizes)]
    skipped = []
    chunks = [[name for name, _, _ in chunk] for chunk in M._chunks(iter(sources), skipped)]
    # Three images at most; a chunk closes before the image that would take it past the bytes;
    # an image over the limit is a chunk of its own.
    assert chunks == [["n0", "n1", "n3"], ["n4"], ["n5"], ["n6"], ["n7"]]
    assert skipped == [("p2", "bad")]


def test_each_head_runs_over_a_chunk_of_images_before_the_next(run_folder, images, monkeypatch):
    from trevok_infer import model as M

    monkeypatch.setenv("TREVOK_ENGINE", "pytorch")
    model = TrevokModel(run_folder[0], "cpu")
    alone = [list(model.predict(path))[0] for path in images]
    monkeypatch.setattr(M, "_CHUNK_IMAGES", 2)
    calls = []
    for route, run in list(M._ROUTE_PREDICT.items()):
        def recording(self, head, bgr, *args, _run=run):
            calls.append((head.model_key, next(i for i, p in enumerate(images) if np.array_equal(bgr, arrays[i]))))
            return _run(self, head, bgr, *args)

        monkeypatch.setitem(M._ROUTE_PREDICT, route, recording)
    import cv2

    arrays = [cv2.imread(p) for p in images]
    together = list(model.predict(images))
    # Each image keeps its own detections, in head order, however the heads took turns.
    assert together == alone
    keys = [head.model_key for head in model._loaded_rows()]
    assert calls == [(key, i) for chunk in ([0, 1], [2]) for key in keys for i in chunk]
