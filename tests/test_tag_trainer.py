import json
import math
import os
import random

import numpy as np
import pytest
import torch
from PIL import Image

from support.engine_knobs import knobs, load_synthetic
from support.huge_images import jpeg_claiming
from trevok_engine.trevok_tag import train_tag as tt


def rec(name, *tags, key=True):
    r = {"id": name, "name": name, "width": 8, "height": 8,
         "bboxes": [], "polygons": [], "polylines": [], "keypoints": []}
    if key:
        r["tags"] = [{"label": t} for t in tags]
    return r


# ---------------------------------------------------------------------------------------------
# Tag names and samples

def test_tag_names_in_code_point_order():
    images = [rec("1", "b", "A"), rec("2", "a", "é"), rec("3"), rec("4", "b")]
    assert tt.get_tag_names_from_xml(images) == ["A", "a", "b", "é"]
    assert tt.get_tag_names_from_xml([rec("1")]) == []


def test_sample_vectors():
    images = [rec("twice", "a", "a"), rec("unknown", "zzz"), rec("nokey", key=False), rec("both", "b", "a"),
              dict(rec("null"), tags=None)]
    pos, neg = tt.build_tag_samples(images, ["a", "b"], 10.0, 0)
    assert [(n, v.tolist()) for n, v in pos] == [("twice", [1.0, 0.0]), ("both", [1.0, 1.0])]
    assert all(v.dtype == torch.float32 for _, v in pos + neg)
    assert sorted(n for n, _ in neg) == ["nokey", "null", "unknown"]
    assert all(v.tolist() == [0.0, 0.0] for _, v in neg)


@pytest.mark.parametrize("n_pos, ratio, n_neg", [
    (1, 0.3, 0), (2, 0.3, 1), (4, 0.3, 1), (5, 0.3, 2), (15, 0.3, 4), (25, 0.3, 8),
    (3, 0.3, 1),   # 0.8999999999999999 rounds to 1
    (5, 0.5, 2),   # 2.5: ties go to the even integer
    (25, 1.0, 20),  # more asked for than exist: all of them
    (4, 0.0, 0), (4, -1.0, 0), (0, 0.3, 0),
])
def test_negative_count_and_draw_order(n_pos, ratio, n_neg):
    negatives = [rec(f"n{i:02d}") for i in range(20)]
    images = [rec(f"p{i:02d}", "t") for i in range(n_pos)] + negatives
    state = random.getstate()
    pos, neg = tt.build_tag_samples(images, ["t"], ratio, 42)
    assert random.getstate() == state  # the process-wide generator is left alone
    assert [n for n, _ in pos] == [f"p{i:02d}" for i in range(n_pos)]
    drawn = [f"n{i:02d}" for i in random.Random(42).sample(range(20), n_neg)] if n_neg else []
    assert [n for n, _ in neg] == drawn
    again = tt.build_tag_samples(images, ["t"], ratio, 42)[1]
    assert [n for n, _ in again] == drawn


def test_seed_chooses_the_negatives():
    images = [rec(f"p{i}", "t") for i in range(10)] + [rec(f"n{i:02d}") for i in range(20)]
    picks = {tuple(n for n, _ in tt.build_tag_samples(images, ["t"], 0.3, seed)[1]) for seed in range(5)}
    assert len(picks) > 1


@pytest.mark.parametrize("ratio", [math.nan, math.inf])
def test_non_finite_ratio_raises(ratio):
    with pytest.raises((ValueError, OverflowError)):
        tt.build_tag_samples([rec("p", "t"), rec("n")], ["t"], ratio, 0)


# ---------------------------------------------------------------------------------------------
# Dataset

def test_dataset_items(tmp_path):
    folder = tmp_path / "imgs"
    folder.mkdir()
    Image.new("RGBA", (20, 10), (10, 200, 30, 0)).save(folder / "rgba.png")
    Image.new("L", (7, 9), 128).save(folder / "grey.png")
    odd = os.fsencode(str(folder)) + b"/caf\xe9.png"  # not UTF-8: reached through bytes only
    with open(odd, "wb") as f:
        Image.new("RGB", (5, 5), (1, 2, 3)).save(f, format="PNG")
    elsewhere = tmp_path / "abs.png"
    Image.new("RGB", (12, 12), (255, 0, 0)).save(elsewhere)
    vec = torch.tensor([1.0, 0.0])
    samples = [("rgba.png", vec), ("grey.png", vec), (os.fsdecode(odd), vec), (str(elsewhere), vec)]

    plain = tt.TagDataset(samples, str(folder), 16, ["a", "b"], augment=False)
    assert len(plain) == 4 and plain.samples is samples and plain.tag_names == ["a", "b"]
    for i in range(4):
        img, label = plain[i]
        assert img.shape == (3, 16, 16) and img.dtype == torch.float32 and label is vec
        assert torch.equal(img, plain[i][0])
    red = plain[3][0][:, 0, 0]
    mean, std = torch.tensor([0.485, 0.456, 0.406]), torch.tensor([0.229, 0.224, 0.225])
    assert torch.allclose(red, (torch.tensor([1.0, 0.0, 0.0]) - mean) / std, atol=1e-5)

    torch.manual_seed(0)
    augmented = tt.TagDataset(samples[:1], str(folder), 16, ["a", "b"], augment=True)
    assert augmented[0][0].shape == (3, 16, 16)
    with pytest.raises(FileNotFoundError):
        tt.TagDataset([("missing.png", vec)], str(folder), 16, ["a", "b"], augment=False)[0]
    # A header claiming 65500 x 65500 pixels is refused before Pillow decodes anything.
    (folder / "huge.jpg").write_bytes(jpeg_claiming(65500, 65500))
    with pytest.raises(FileNotFoundError, match="^unreadable image: .*huge.jpg$"):
        tt.TagDataset([("huge.jpg", vec)], str(folder), 16, ["a", "b"], augment=False)[0]


# ---------------------------------------------------------------------------------------------
# Per-tag thresholds

def reference_thresholds(logits, labels):
    """The calibration written out with NumPy in single precision."""
    probs = torch.sigmoid(logits).numpy()
    y = labels.numpy().astype(np.float32)
    floor = np.float32(1e-6)
    out = []
    for c in range(probs.shape[1]):
        best_t, best_f1 = 0.5, 0.0
        for t in torch.linspace(0.05, 0.95, 19).numpy():
            pred = (probs[:, c] > t).astype(np.float32)
            tp = np.sum(pred * y[:, c], dtype=np.float32)
            fp = np.sum(pred * (1 - y[:, c]), dtype=np.float32)
            fn = np.sum((1 - pred) * y[:, c], dtype=np.float32)
            precision = tp / max(tp + fp, floor)
            recall = tp / max(tp + fn, floor)
            f1 = np.float32(2) * precision * recall / max(precision + recall, floor)
            if float(f1) > best_f1:
                best_f1, best_t = float(f1), float(t)
        out.append(round(best_t, 3))
    return out


def logit(p):
    return math.log(p / (1 - p))


def test_threshold_table():
    y = [1, 1, 1, 0, 0]
    columns = [
        ([0.9, 0.2, 0.7, 0.6, 0.1], [0, 0, 0, 0, 0], 0.5),   # no positive
        ([0.82, 0.82, 0.82, 0.33, 0.33], y, 0.35),           # first value with F1 = 1
        ([0.97] * 5, y, 0.05),                               # every value ties
        ([0.01] * 5, y, 0.5),                                # never predicted
        ([0.2, 0.2, 0.2, 0.12, 0.12], y, 0.15),              # 0.15 itself, not its float32 neighbour
    ]
    logits = torch.tensor([[logit(p) for p in col] for col, _, _ in columns], dtype=torch.float32).T
    labels = torch.tensor([lab for _, lab, _ in columns], dtype=torch.float32).T
    got = tt._per_class_thresholds(logits, labels)
    assert got == [want for _, _, want in columns]
    assert all(type(t) is float for t in got)
    assert got == reference_thresholds(logits, labels)


def test_thresholds_match_the_reference_on_random_outputs():
    gen = torch.Generator().manual_seed(3)
    logits = torch.randn(200, 7, generator=gen) * 2
    labels = (torch.rand(200, 7, generator=gen) < torch.linspace(0.02, 0.7, 7)).float()
    labels[:, 3] = (torch.sigmoid(logits[:, 3]) > 0.6).float()  # separable: ties over several values
    got = tt._per_class_thresholds(logits, labels)
    assert got == reference_thresholds(logits, labels)
    assert set(got) <= {round(0.05 * i, 3) for i in range(1, 20)}


def test_threshold_shapes():
    assert tt._per_class_thresholds(torch.zeros(0, 3), torch.zeros(0, 3)) == [0.5, 0.5, 0.5]
    assert tt._per_class_thresholds(torch.zeros(4, 0), torch.zeros(4, 0)) == []
    with pytest.raises(ValueError):
        tt._per_class_thresholds(torch.zeros(4, 2), torch.zeros(2, 4))
    with pytest.raises(ValueError):
        tt._per_class_thresholds(torch.zeros(4), torch.zeros(4))


# ---------------------------------------------------------------------------------------------
# The trainer

TINY = dict(DEVICE="cpu", INPUT_SIZE=64, NUM_WORKERS=0, TAG_PRETRAINED=False, TAG_BATCH_SIZE=4, TAG_LR=1e-3)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    return load_synthetic(tmp_path_factory.mktemp("tagdata"), n_images=6, size=64, seed=0)


@pytest.fixture(scope="module")
def tag_run(dataset, tmp_path_factory):
    """Two real epochs of EfficientNet-B0 at 64 px, with per-tag thresholds and a checkpoint each epoch."""
    images, img_dir = dataset
    save_dir = str(tmp_path_factory.mktemp("tagrun"))
    lines = []
    with knobs(save_dir=save_dir, images=img_dir, TAG_EPOCHS=2, TAG_CHECKPOINT_EVERY=1,
               TAG_PER_CLASS_THRESH=True, **TINY):
        best = tt.train(images=images, log_fn=lines.append)
    return save_dir, best, lines, images


def test_tag_run_files(tag_run):
    save_dir, best, lines, images = tag_run
    folder = os.path.join(save_dir, "trevok_tag")
    assert best == os.path.join(folder, "best.pt")
    names = tt.get_tag_names_from_xml(images)
    assert sorted(os.listdir(folder)) == ["best.pt", "checkpoint_ep1.pt", "checkpoint_ep2.pt",
                                          "tag_names.json", "train_log.csv"]

    ckpt = torch.load(best, map_location="cpu", weights_only=True)
    assert list(ckpt) == ["epoch", "model_state_dict", "tag_names", "input_size", "val_loss", "val_f1",
                          "thresholds"]
    assert ckpt["tag_names"] == names and ckpt["input_size"] == 64 and ckpt["epoch"] in (1, 2)
    assert 0.0 <= ckpt["val_f1"] <= 1.0 and len(ckpt["thresholds"]) == len(names)
    periodic = torch.load(os.path.join(folder, "checkpoint_ep2.pt"), map_location="cpu", weights_only=True)
    assert list(periodic) == ["epoch", "model_state_dict", "tag_names", "input_size"] and periodic["epoch"] == 2

    with open(os.path.join(folder, "train_log.csv"), "rb") as f:
        rows = f.read().split(b"\r\n")
    assert rows[0] == b"epoch,train_loss,val_loss,val_f1,epoch_time" and rows[-1] == b""
    assert [r.split(b",")[0] for r in rows[1:-1]] == [b"1", b"2"]
    assert len(rows[1].split(b",")[1].split(b".")[1]) == 6 and len(rows[1].split(b",")[3].split(b".")[1]) == 4
    with open(os.path.join(folder, "tag_names.json"), "rb") as f:
        assert f.read() == json.dumps(names).encode()

    assert lines[:3] == ["\n" + "─" * 50, "  TAG MODEL — EfficientNet-B0 Multi-label", "─" * 50]
    assert lines[3] == f"  Tags found  : {names}"
    assert sum(line.startswith("  Epoch    1/2 | train ") for line in lines) == 1
    assert not any(line.startswith("  Epoch    2/2") for line in lines)
    assert lines[-3].startswith("\n  Tag training complete | Time: 0:00:")
    assert lines[-2:] == [f"  Best model → {best}", f"  Tag names  → {os.path.join(folder, 'tag_names.json')}"]


def test_tag_run_predicts(tag_run, dataset):
    from trevok_infer import TrevokModel

    save_dir, _, _, images = tag_run
    model = TrevokModel(save_dir, device="cpu")
    assert model.tasks() == ["tag"]
    results = model.predict(os.path.join(dataset[1], images[0]["name"]))
    assert len(results) == 1
    names = tt.get_tag_names_from_xml(images)
    assert all(d["type"] == "tag" and d["label"] in names and 0.0 <= d["score"] <= 1.0 for d in results[0])


def test_non_ascii_names_and_no_periodic_checkpoints(tmp_path):
    folder = tmp_path / "imgs"
    folder.mkdir()
    images = []
    for i, tags in enumerate([["Été"], ["b"], ["Été", "b"], [], []]):
        Image.new("RGB", (16, 16), (40 * i, 10, 200)).save(folder / f"{i}.png")
        images.append(dict(rec(f"{i}.png", *tags)))
    with knobs(save_dir=str(tmp_path / "run"), images=str(folder), TAG_EPOCHS=1, TAG_CHECKPOINT_EVERY=0,
               TAG_PER_CLASS_THRESH=False, TAG_NEG_RATIO=1.0, **dict(TINY, INPUT_SIZE=32)):
        best = tt.train(images=images, log_fn=lambda line: None)
    out = tmp_path / "run" / "trevok_tag"
    assert sorted(os.listdir(out)) == ["best.pt", "tag_names.json", "train_log.csv"]
    assert (out / "tag_names.json").read_bytes() == b'["b", "\\u00c9t\\u00e9"]'
    ckpt = torch.load(best, map_location="cpu", weights_only=True)
    assert ckpt["tag_names"] == ["b", "Été"] and "thresholds" not in ckpt


def test_nothing_to_train_returns_none(tmp_path):
    lines = []
    with knobs(save_dir=str(tmp_path), **TINY):
        assert tt.train(images=[rec("a.png"), rec("b.png")], log_fn=lines.append) is None
    assert lines[3:] == ["  Tags found  : []", "  No tags found — skipping tag model."]
    assert os.listdir(tmp_path / "trevok_tag") == []


@pytest.mark.parametrize("epochs", [0, -3])
def test_epochs_below_one_refused_before_anything(tmp_path, epochs):
    with knobs(save_dir=str(tmp_path), TAG_EPOCHS=epochs, **TINY):
        with pytest.raises(ValueError, match="TAG_EPOCHS"):
            tt.train(images=[rec("a.png", "x"), rec("b.png", "x")], log_fn=lambda line: None)
    assert not os.path.exists(tmp_path / "trevok_tag")


def test_single_sample_refused_before_any_file(tmp_path):
    # One tagged image; its 0.3 share of background images rounds to none.
    images = [rec("a.png", "x")] + [rec(f"n{i}.png") for i in range(5)]
    with knobs(save_dir=str(tmp_path), TAG_EPOCHS=1, **TINY):
        with pytest.raises(ValueError, match="at least 2 samples"):
            tt.train(images=images, log_fn=lambda line: None)
    assert os.listdir(tmp_path / "trevok_tag") == []
