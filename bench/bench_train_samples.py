"""Training samples: the native pixel path against the same steps in cv2/NumPy.

For each of the three segmentation datasets, `__getitem__` at 512 x 512 with
augmentation on (its own record), over photos of 800 x 600 (JPEG) carrying a few
annotations, timed against a reference written with cv2 and NumPy that takes the same
random draws. Then one CPU training step of HRNet-W18 at 512 x 512, batch 2, measured
in the same run: the data preparation of one batch should stay under 10 % of it.

    python bench/bench_train_samples.py [--repeat N]
"""

import argparse
import os
import sys
import tempfile
import time

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import augment_opencv  # noqa: E402
from trevok_engine import training_utils as tu  # noqa: E402
from trevok_engine.trevok_keypoint.train_keypoint_seg import KeypointSegDataset  # noqa: E402
from trevok_engine.trevok_polygon_seg.train_polygon_seg import PolygonSegDataset  # noqa: E402
from trevok_engine.trevok_polyline.train_polyline_seg import PolylineSegDataset  # noqa: E402

S = 512
W, H = 800, 600
CLASSES = ["a", "b", "c"]
_MEAN = np.array([0.485, 0.456, 0.406], np.float32)
_STD = np.array([0.229, 0.224, 0.225], np.float32)


def _photos(folder, n, rng):
    records = []
    for i in range(n):
        img = np.zeros((H, W, 3), np.uint8)
        img[:] = rng.integers(0, 255, 3)
        for _ in range(12):
            c = tuple(int(v) for v in rng.integers(0, 255, 3))
            cv2.circle(img, (int(rng.integers(0, W)), int(rng.integers(0, H))), int(rng.integers(10, 120)), c, -1)
        img = cv2.add(img, rng.integers(0, 40, img.shape, dtype=np.uint8))
        name = f"photo_{i}.jpg"
        cv2.imwrite(os.path.join(folder, name), img, [cv2.IMWRITE_JPEG_QUALITY, 90])
        pts = lambda k: [(float(rng.uniform(0, W)), float(rng.uniform(0, H))) for _ in range(k)]  # noqa: E731
        records.append({
            "name": name,
            "keypoints": [{"label": CLASSES[j % 3], "x": x, "y": y} for j, (x, y) in enumerate(pts(8))],
            "polygons": [{"label": CLASSES[j % 3], "points": pts(6)} for j in range(4)],
            "polylines": [{"label": CLASSES[j % 3], "points": pts(4)} for j in range(4)],
        })
    return records


# ---- the same steps with cv2 and NumPy ------------------------------------------------


def _ref_aug(img, mask, aug):
    gains = angle = scale = None
    if aug.get("color_jitter") and np.random.rand() < 0.5:
        gains = np.random.uniform(0.7, 1.3, size=3).astype(np.float32)
    flip = bool(aug.get("hflip")) and np.random.rand() < 0.5
    d = aug.get("rotate_deg")
    if d and np.random.rand() < 0.5:
        angle = float(np.random.uniform(-d, d))
    sr = aug.get("scale_range")
    if sr and np.random.rand() < 0.3:
        scale = float(np.random.uniform(sr[0], sr[1]))
    return augment_opencv.augment(img, mask, S, gains, flip, angle, scale)


def _ref_masks(kind, entries, w, h, idx):
    mask = np.zeros((len(CLASSES), S, S), np.uint8)
    for e in entries:
        c = idx.get(e["label"])
        if c is None:
            continue
        if kind == "keypoints":
            x, y = int(round(e["x"] * S / w)), int(round(e["y"] * S / h))
            if 0 <= x < S and 0 <= y < S:
                cv2.circle(mask[c], (x, y), 6, color=1, thickness=-1, lineType=cv2.LINE_8)
            continue
        pts = np.array(e["points"], dtype=np.float32)
        pts[:, 0] = pts[:, 0] * S / w
        pts[:, 1] = pts[:, 1] * S / h
        pts = pts.astype(np.int32)
        if kind == "polygons":
            cv2.fillPoly(mask[c], [pts], color=1)
        else:
            cv2.polylines(mask[c], [pts.reshape(-1, 1, 2)], isClosed=False, color=1, thickness=5, lineType=cv2.LINE_8)
    return mask


def _ref_item(folder, rec, kind, aug, idx):
    path = os.path.join(folder, rec["name"])
    img = cv2.imread(path)
    if img is None:
        data = np.fromfile(path, dtype=np.uint8)
        img = cv2.imdecode(data, cv2.IMREAD_COLOR)
    h, w = img.shape[:2]
    img = cv2.resize(img, (S, S), interpolation=cv2.INTER_AREA)
    img = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
    mask = _ref_masks(kind, rec[kind], w, h, idx)
    img, mask = _ref_aug(img, mask, aug)
    x = img.astype(np.float32) / 255.0
    x = (x - _MEAN) / _STD
    return torch.from_numpy(x.transpose(2, 0, 1)).contiguous(), torch.from_numpy(mask.astype(np.float32))


# ---- timing ---------------------------------------------------------------------------


def _per_item(fn, n, repeat):
    best = float("inf")
    for _ in range(repeat):
        np.random.seed(0)
        t = time.perf_counter()
        for i in range(n):
            fn(i)
        best = min(best, (time.perf_counter() - t) / n)
    return best


def _train_step_seconds(repeat):
    from trevok_infer.models import HRNetSegModel

    torch.manual_seed(0)
    model = HRNetSegModel(backbone="hrnet_w18", num_classes=len(CLASSES), pretrained=False).train()
    opt = torch.optim.AdamW(model.parameters(), lr=1e-4)
    x = torch.randn(2, 3, S, S)
    y = (torch.rand(2, len(CLASSES), S, S) > 0.5).float()

    def step():
        opt.zero_grad(set_to_none=True)
        loss = tu.bce_dice_loss(model(x), y, 1.0, 1.0)[0]
        loss.backward()
        opt.step()

    step()  # first step allocates
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        step()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--images", type=int, default=16)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory(prefix="trevok_bench_samples_") as folder:
        records = _photos(folder, args.images, rng)
        idx = {name: i for i, name in enumerate(CLASSES)}
        datasets = {
            "keypoints": KeypointSegDataset(records, folder, S, CLASSES, 6, True),
            "polygons": PolygonSegDataset(records, folder, S, CLASSES, True),
            "polylines": PolylineSegDataset(records, folder, S, CLASSES, 5, True),
        }
        print(f"torch threads {torch.get_num_threads()}, cv2 threads {cv2.getNumThreads()}; "
              f"{args.images} JPEG photos {W}x{H} -> {S}x{S}, augmentation on")
        print(f"{'dataset':<12} {'native ms':>10} {'cv2/NumPy ms':>13} {'speed-up':>9}")
        worst = float("inf")
        slowest = 0.0
        for kind, ds in datasets.items():  # warm-up: page cache, thread pools, first-call costs
            ds[0], _ref_item(folder, ds.samples[0], kind, ds.aug, idx)
        for kind, ds in datasets.items():
            n = len(ds)
            native = _per_item(lambda i: ds[i], n, args.repeat)
            ref = _per_item(lambda i: _ref_item(folder, ds.samples[i], kind, ds.aug, idx), n, args.repeat)
            worst = min(worst, ref / native)
            slowest = max(slowest, native)
            print(f"{kind:<12} {native * 1e3:10.2f} {ref * 1e3:13.2f} {ref / native:8.2f}x")
        # Where the time goes: reading and shrinking (both routes in OpenCV, of two
        # releases) against everything after it (the native code's own work).
        from trevok_engine import _native

        paths = [os.path.join(folder, r["name"]) for r in records]
        native_read = _per_item(lambda i: _native.samples_read_resized(os.fsencode(paths[i]), S), len(paths), args.repeat)
        cv2_read = _per_item(
            lambda i: cv2.cvtColor(cv2.resize(cv2.imread(paths[i]), (S, S), interpolation=cv2.INTER_AREA),
                                   cv2.COLOR_BGR2RGB), len(paths), args.repeat)
        print(f"  of which read + INTER_AREA + RGB: native {native_read * 1e3:.2f} ms, cv2 {cv2_read * 1e3:.2f} ms")
        step = _train_step_seconds(max(1, args.repeat - 1))
        batch_prep = 2 * slowest
        print(f"HRNet-W18 CPU training step, 512x512, batch 2: {step * 1e3:.0f} ms")
        print(f"data preparation of one batch (slowest dataset): {batch_prep * 1e3:.2f} ms = "
              f"{100 * batch_prep / step:.2f} % of a step (target < 10 %)")
        print(f"slowest speed-up {worst:.2f}x (target >= 2x)")


if __name__ == "__main__":
    sys.exit(main())
