"""Per-tag threshold calibration: the native kernel against the same scan in torch.

Validation outputs of 5,000 images x 100 tags, 19 thresholds per tag, as the tag
trainer calibrates them at every new best epoch. The torch route is the scan written
with tensor operations, one tag and one threshold at a time; both give the same list.
"""

import sys
import time
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from trevok_engine.trevok_tag.train_tag import _per_class_thresholds  # noqa: E402


def torch_scan(logits, labels):
    probs = torch.sigmoid(logits)
    out = []
    for c in range(probs.shape[1]):
        p, y = probs[:, c], labels[:, c]
        best_t, best_f1 = 0.5, 0.0
        for t in torch.linspace(0.05, 0.95, 19):
            pred = (p > t).float()
            tp, fp, fn = (pred * y).sum(), (pred * (1 - y)).sum(), ((1 - pred) * y).sum()
            precision = tp / torch.clamp(tp + fp, min=1e-6)
            recall = tp / torch.clamp(tp + fn, min=1e-6)
            f1 = 2 * precision * recall / torch.clamp(precision + recall, min=1e-6)
            if float(f1) > best_f1:
                best_f1, best_t = float(f1), float(t)
        out.append(round(best_t, 3))
    return out


def timed(fn, *args, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    gen = torch.Generator().manual_seed(0)
    logits = torch.randn(5000, 100, generator=gen) * 2
    labels = (torch.rand(5000, 100, generator=gen) < 0.2).float()
    t_torch, ref = timed(torch_scan, logits, labels)
    t_native, got = timed(_per_class_thresholds, logits, labels)
    assert got == ref, "native and torch thresholds differ"
    print(f"tag thresholds, 5000 x 100: torch scan {t_torch * 1000:.1f} ms, "
          f"native {t_native * 1000:.1f} ms ({t_torch / t_native:.0f}x)")


if __name__ == "__main__":
    main()
