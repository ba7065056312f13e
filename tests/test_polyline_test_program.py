import os
import shutil
import subprocess
import sys

import cv2
import numpy as np
import pytest
import torch

from support.heads import POLYLINE_CLASSES, save_seg_checkpoint, write_images
from trevok_engine import test_polyline_seg as pt

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CPU = torch.device("cpu")


class _Lines(torch.nn.Module):
    """Logits of +10 on given pixels and -10 elsewhere, per class, at the input's size."""

    def __init__(self, size, per_class):
        super().__init__()
        self.logits = torch.full((1, len(per_class), size, size), -10.0)
        for c, pixels in enumerate(per_class):
            if pixels == "half":
                self.logits[0, c] = 0.0  # probability exactly 0.5: background
            for x, y in pixels if pixels != "half" else ():
                self.logits[0, c, y, x] = 10.0

    def forward(self, x):
        return self.logits


def test_chain_length_bound_threshold_and_simplification():
    size = 32
    classes = ["four", "five", "long", "empty", "half"]
    net = _Lines(size, [
        [(x, 5) for x in range(2, 6)],
        [(x, 10) for x in range(2, 7)],
        [(x, 20) for x in range(3, 28)],
        [],
        "half",
    ])
    got = pt._infer_image(net, np.zeros((size, size, 3), np.uint8), size, classes, CPU)
    assert list(got) == classes
    assert got["four"] == [] and got["empty"] == [] and got["half"] == []
    assert [sorted(chain) for chain in got["five"]] == [[(2, 10), (6, 10)]]
    assert [sorted(chain) for chain in got["long"]] == [[(3, 20), (27, 20)]]


def test_load_seg_model(run_folder, tmp_path):
    _, results = run_folder
    head = pt.load_seg_model(results["polyline"], CPU)
    assert (len(head), head.classes, head.input_size, head.mask_thickness) == (4, POLYLINE_CLASSES, 64, 5)
    assert pt._load_head(results["polyline"], CPU)[1] == "hrnet_w18_small"
    thick = save_seg_checkpoint(str(tmp_path / "t.pt"), ["a", "b"], "hrnet_w18_small", 32, seed=5, mask_thickness=9)
    assert pt.load_seg_model(thick, CPU).mask_thickness == 9
    with pytest.raises(FileNotFoundError, match="^Model not found: nope.pt$"):
        pt.load_seg_model("nope.pt", CPU)
    bad = str(tmp_path / "bad.pt")
    torch.save({"config": {}}, bad)
    with pytest.raises(RuntimeError) as err:
        pt.load_seg_model(bad, CPU)
    assert str(err.value) == (
        f"Checkpoint at {bad} is missing 'config' or 'state_dict' keys — was it saved by train_polyline_seg?")


def test_legend_only_on_images_taller_than_it():
    classes = [f"c{i}" for i in range(13)]
    chains = {name: [] for name in classes}
    height = 24 * 13 + 20
    for rows, drawn in ((height, False), (height + 1, True)):
        img = np.full((rows, 300, 3), 100, np.uint8)
        out = pt._draw_annotations(img, chains, classes)
        assert (tuple(out[2, 2]) == pt.LEGEND_BG) == drawn and tuple(img[2, 2]) == (100, 100, 100)
    y = 22 + 24 * 12  # the thirteenth swatch has the first colour
    assert tuple(out[y - 5, 20]) == pt._PALETTE[0] == tuple(out[22 - 5, 20])


def test_chains_are_drawn_open_with_vertex_dots():
    img = np.full((40, 300, 3), 100, np.uint8)  # too short for the legend
    out = pt._draw_annotations(img, {"a": [[(10, 10), (100, 10), (100, 30)]], "b": [[(200, 5)]]}, ["a", "b"])
    want = img.copy()
    cv2.polylines(want, [np.array([(10, 10), (100, 10), (100, 30)], np.int32)], False, pt._PALETTE[0], 2, cv2.LINE_AA)
    for p in [(10, 10), (100, 10), (100, 30)]:
        cv2.circle(want, p, 3, pt._PALETTE[0], -1)
    assert np.array_equal(out, want)  # the one-point chain of "b" is skipped


@pytest.fixture
def program(monkeypatch, run_folder, tmp_path):
    images = tmp_path / "images"
    write_images(str(images), 2, 96, 64)
    cv2.imwrite(str(images / "photo.JPG"), np.full((48, 80, 3), 50, np.uint8))
    (images / "broken.png").write_bytes(b"no image")
    (images / "a.tif").write_bytes(b"not listed")
    monkeypatch.setattr(pt, "MODEL_PATH", run_folder[1]["polyline"])
    monkeypatch.setattr(pt, "IMAGES_DIR", str(images))
    monkeypatch.setattr(pt, "OUTPUT_DIR", str(tmp_path / "drawn"))
    monkeypatch.setattr(pt, "DEVICE", "cpu")
    monkeypatch.setattr(pt.cfg, "POLY_SEG_BACKBONE", "hrnet_w18")
    return images, tmp_path / "drawn"


def test_program_end_to_end(program, capsys):
    images, drawn = program
    pt.main()
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == ["", "═" * 55, "  Polyline-Seg Inference — Standalone Test", "═" * 55]
    assert lines[4] == "  Device       : cpu"
    assert lines[9:15] == ["", "  Loaded model:", "    Backbone     : hrnet_w18_small", "    Classes (1): ['row']",
                            "    Input size   : 64", "    Mask thick   : 5"]
    assert lines[8] == "  Score thresh : 0.5"
    assert lines[15:19] == ["", "  Images found : 4", "", "--- Running inference ---"]
    assert lines[19] == f"  [  1/4] {'broken.png':<40} unreadable, skipped"
    per_image = lines[20:23]
    assert [line.split("] ")[1].split()[0] for line in per_image] == ["img_000.jpg", "img_001.jpg", "photo.JPG"]
    counts = [int(line.split("chains=")[1].split("|")[0]) for line in per_image]
    assert all(line.endswith(f"| row={c}") for line, c in zip(per_image, counts))
    assert "  Images processed : 4" in lines and f"  Total polylines  : {sum(counts)}" in lines
    assert f"    {'row':<20} : {sum(counts)}" in lines
    assert lines[-2:] == ["═" * 55, ""]
    assert sorted(os.listdir(drawn)) == ["img_000.jpg", "img_001.jpg", "photo.JPG"]


def test_program_refusals(program, monkeypatch):
    images, drawn = program
    monkeypatch.setattr(pt, "OUTPUT_DIR", str(images))
    before = sorted(os.listdir(images))
    with pytest.raises(SystemExit) as err:
        pt.main()
    assert "the output folder is the images folder" in str(err.value.code)
    assert sorted(os.listdir(images)) == before
    empty = images.parent / "empty"
    empty.mkdir()
    monkeypatch.setattr(pt, "OUTPUT_DIR", str(drawn))
    monkeypatch.setattr(pt, "IMAGES_DIR", str(empty))
    with pytest.raises(RuntimeError, match=f"^No images found in {empty}$"):
        pt.main()


def test_runs_as_a_program_and_is_not_collected(run_folder, tmp_path):
    run = tmp_path / "run"
    (run / "trevok_polyline").mkdir(parents=True)
    shutil.copy(run_folder[1]["polyline"], run / "trevok_polyline" / "best_seg.pt")
    write_images(str(tmp_path / "images"), 1, 64, 48)
    env = dict(os.environ, PYTHONPATH=REPO + os.pathsep + os.environ.get("PYTHONPATH", ""), IMG_DIR=str(tmp_path / "images"),
               SAVE_DIR=str(run), DEVICE="cpu")
    done = subprocess.run([sys.executable, "-m", "trevok_engine.test_polyline_seg"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, encoding="utf-8")
    assert done.returncode == 0, done.stderr
    assert os.listdir(run / "polyline_seg_test") == ["img_000.jpg"]
    collected = subprocess.run(
        [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
         os.path.join(REPO, "trevok_engine", "test_polyline_seg.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert collected.returncode == 5, collected.stdout  # no tests collected
