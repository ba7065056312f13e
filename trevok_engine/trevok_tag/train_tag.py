"""The whole-image tag head: multi-hot samples, their dataset and the classifier's training.

Every tag name has its own sigmoid output. Background images without any known tag are
mixed in (a seeded share per tagged image) so the head also learns absence. The epoch
with the best validation micro-F1 is kept as best.pt, optionally with one F1-optimal
decision threshold per tag.
"""

import csv
import io
import json
import math
import os
import random
import time

import numpy as np
import torch
from PIL import Image
from torch.utils.data import DataLoader, Dataset
from torchvision import transforms

from trevok_engine import _native
from trevok_engine import config as cfg
from trevok_engine.splits import stable_split
from trevok_engine.training_utils import pin_batches
from trevok_infer import _native as _image_native
from trevok_infer._files import open_regular, save_whole
from trevok_infer._heads import ROUTE_TAG, device_or_cpu, head_row

_RULE = "─" * 50
# Candidate per-tag thresholds in single precision, as the tensors that are compared with them.
_THRESHOLD_GRID = torch.linspace(0.05, 0.95, 19)
_LOG_HEADER = ["epoch", "train_loss", "val_loss", "val_f1", "epoch_time"]


def build_tag_samples(images, tag_names, neg_ratio, seed):
    """(positives, negatives): (name, multi-hot vector) pairs; positives in image order,
    then round(len(positives) * neg_ratio) background images drawn with Random(seed)."""
    index = {name: i for i, name in enumerate(tag_names)}
    positives, negatives = [], []
    for im in images:
        vec = torch.zeros(len(tag_names), dtype=torch.float32)
        for entry in im.get("tags") or []:
            pos = index.get(entry["label"])
            if pos is not None:
                vec[pos] = 1.0
        (positives if vec.sum() > 0 else negatives).append((im["name"], vec))
    n_neg = min(len(negatives), int(round(len(positives) * neg_ratio)))
    if n_neg > 0:
        negatives = random.Random(seed).sample(negatives, n_neg)
    else:
        negatives = []
    return positives, negatives


class TagDataset(Dataset):
    """Images resized to S x S, RGB, normalised; flipped and colour-jittered when augmenting."""

    def __init__(self, samples, img_dir, input_size, tag_names, augment=True):
        self.samples = samples
        self.img_dir = img_dir
        self.tag_names = tag_names
        self.augment = augment
        mean, std = list(cfg.PIXEL_MEAN), list(cfg.PIXEL_STD)
        size = (input_size, input_size)
        self.train_tf = transforms.Compose([
            transforms.Resize(size),
            transforms.RandomHorizontalFlip(),
            transforms.ColorJitter(0.2, 0.2, 0.2),
            transforms.ToTensor(),
            transforms.Normalize(mean, std),
        ])
        self.val_tf = transforms.Compose([
            transforms.Resize(size),
            transforms.ToTensor(),
            transforms.Normalize(mean, std),
        ])

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, idx):
        name, label = self.samples[idx]
        # Opened as a file object: Pillow then never sees the name's encoding, nor a FIFO or device.
        path = os.path.join(self.img_dir, name)
        with open_regular(path) as f:
            data = f.read()
        # A header claiming more pixels than the limit is refused before Pillow decodes it.
        if _image_native.image_over_pixel_limit(data) is not None:
            raise FileNotFoundError(f"unreadable image: {path}")
        with Image.open(io.BytesIO(data)) as im:
            img = im.convert("RGB")
        tf = self.train_tf if self.augment else self.val_tf
        return tf(img), label


def get_tag_names_from_xml(images):
    """The distinct tag labels of the image list, sorted by code point."""
    return sorted({entry["label"] for im in images for entry in im["tags"]})


def _per_class_thresholds(logits, labels):
    """For each tag column, the grid threshold with the best F1 on these outputs (0.5 when
    none reaches an F1 above 0), rounded to 3 decimals."""
    probs = torch.sigmoid(logits.detach().float()).cpu().numpy()
    truth = labels.detach().float().cpu().numpy()
    chosen = _native.tags_calibrate_thresholds(
        np.ascontiguousarray(probs), np.ascontiguousarray(truth), _THRESHOLD_GRID.numpy())
    return [round(t, 3) for t in chosen]


def _positive_weights(train_samples, cap):
    """Per tag, (N - P) / max(P, 1) clamped to [1, cap], N the training samples, P those with the tag."""
    labels = torch.stack([vec for _, vec in train_samples])
    carried = labels.sum(dim=0)
    weights = (labels.shape[0] - carried) / carried.clamp(min=1.0)
    return weights.clamp(min=1.0).clamp(max=float(cap))


def _micro_f1(preds, labels):
    tp = (preds * labels).sum().item()
    fp = (preds * (1 - labels)).sum().item()
    fn = ((1 - preds) * labels).sum().item()
    precision = tp / max(tp + fp, 1)
    recall = tp / max(tp + fn, 1)
    return 2 * precision * recall / max(precision + recall, 1e-06)


def _train_pass(model, loader, criterion, optimizer, device):
    model.train()
    total = 0.0
    for images, labels in loader:
        images, labels = images.to(device), labels.to(device)
        loss = criterion(model(images), labels)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        total += loss.item()
    return total / len(loader)


def _validation_pass(model, loader, criterion, device):
    """(mean loss, predictions, labels, logits), the last three joined over the split on the CPU."""
    model.eval()
    total = 0.0
    preds, truth, raw = [], [], []
    with torch.no_grad():
        for images, labels in loader:
            images, labels = images.to(device), labels.to(device)
            logits = model(images)
            total += criterion(logits, labels).item()
            preds.append((torch.sigmoid(logits) > cfg.TAG_SCORE_THRESH).float().cpu())
            truth.append(labels.cpu())
            raw.append(logits.cpu())
    return total / len(loader), torch.cat(preds), torch.cat(truth), torch.cat(raw)


def train(images, log_fn=print):
    """Train the tag classifier; return the path of best.pt, or None when nothing is tagged."""
    epochs = cfg.TAG_EPOCHS
    if epochs < 1:
        raise ValueError(f"TAG_EPOCHS must be at least 1, got {epochs!r}")
    log_fn("\n" + _RULE)
    log_fn("  TAG MODEL — EfficientNet-B0 Multi-label")
    log_fn(_RULE)
    save_dir = cfg.TAG_SAVE_DIR
    os.makedirs(save_dir, exist_ok=True)
    device = device_or_cpu(cfg.DEVICE)

    tag_names = get_tag_names_from_xml(images)
    log_fn(f"  Tags found  : {tag_names}")
    if not tag_names:
        log_fn("  No tags found — skipping tag model.")
        return None
    positives, negatives = build_tag_samples(images, tag_names, cfg.TAG_NEG_RATIO, cfg.RANDOM_SEED)
    if not positives:
        log_fn("  No tagged images found — skipping tag model.")
        return None
    log_fn(f"  Samples       : {len(positives)} tagged + {len(negatives)} background (negatives)")
    samples = positives + negatives
    if len(samples) < 2:
        raise ValueError(
            f"tag training needs at least 2 samples (tagged or background images), found {len(samples)}: "
            "one image is kept for validation and none would be left to train on")

    train_samples, val_samples = stable_split(samples, lambda s: s[0], cfg.VAL_RATIO, cfg.RANDOM_SEED)
    train_ds = TagDataset(train_samples, cfg.IMG_DIR, cfg.INPUT_SIZE, tag_names, augment=True)
    val_ds = TagDataset(val_samples, cfg.IMG_DIR, cfg.INPUT_SIZE, tag_names, augment=False)
    train_loader = DataLoader(train_ds, batch_size=cfg.TAG_BATCH_SIZE, shuffle=True,
                              num_workers=cfg.NUM_WORKERS, pin_memory=pin_batches())
    val_loader = DataLoader(val_ds, batch_size=cfg.TAG_BATCH_SIZE, shuffle=False,
                            num_workers=cfg.NUM_WORKERS, pin_memory=pin_batches())
    log_fn(f"  Train samples : {len(train_samples)} | Val samples: {len(val_samples)}")
    log_fn(f"  Num tags      : {len(tag_names)}")

    from trevok_engine import warm_start

    model = warm_start.init_tag(
        tag_names=tag_names, pretrained=cfg.TAG_PRETRAINED, save_dir=save_dir, log_fn=log_fn)
    model = model.to(device)
    log_fn(f"  Parameters    : {sum(p.numel() for p in model.parameters()) / 1000000.0:.1f}M")

    optimizer = torch.optim.AdamW(model.parameters(), lr=cfg.TAG_LR, weight_decay=cfg.TAG_WEIGHT_DECAY)
    scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=epochs)

    log_path = os.path.join(save_dir, "train_log.csv")
    row = head_row("tag", ROUTE_TAG)
    best_path = os.path.join(save_dir, row.best)
    names_path = os.path.join(save_dir, row.sidecar)
    best_val, best_f1 = math.inf, -1.0
    saved_best = False
    start = time.time()

    with open(names_path, "w") as f:
        json.dump(tag_names, f)
    with open(log_path, "w", newline="") as f:
        csv.writer(f, lineterminator="\r\n").writerow(_LOG_HEADER)

    pos_weight = _positive_weights(train_samples, cfg.TAG_POS_WEIGHT_MAX).to(device)
    criterion = torch.nn.BCEWithLogitsLoss(pos_weight=pos_weight)
    every = cfg.TAG_CHECKPOINT_EVERY

    for epoch in range(1, epochs + 1):
        epoch_start = time.time()
        train_loss = _train_pass(model, train_loader, criterion, optimizer, device)
        val_loss, preds, truth, logits = _validation_pass(model, val_loader, criterion, device)
        f1 = _micro_f1(preds, truth)
        scheduler.step()
        epoch_time = time.time() - epoch_start

        if f1 > best_f1 or (f1 == best_f1 and val_loss < best_val):
            best_f1, best_val = f1, val_loss
            ckpt = {
                "epoch": epoch,
                "model_state_dict": model.state_dict(),
                "tag_names": tag_names,
                "input_size": cfg.INPUT_SIZE,
                "val_loss": float(val_loss),
                "val_f1": float(f1),
            }
            if cfg.TAG_PER_CLASS_THRESH:
                ckpt["thresholds"] = _per_class_thresholds(logits, truth)
            save_whole(ckpt, best_path)
            saved_best = True
        if every >= 1 and epoch % every == 0:
            save_whole({
                "epoch": epoch,
                "model_state_dict": model.state_dict(),
                "tag_names": tag_names,
                "input_size": cfg.INPUT_SIZE,
            }, os.path.join(save_dir, f"checkpoint_ep{epoch}.pt"))
        with open(log_path, "a", newline="") as f:
            csv.writer(f, lineterminator="\r\n").writerow(
                [epoch, f"{train_loss:.6f}", f"{val_loss:.6f}", f"{f1:.4f}", f"{epoch_time:.1f}"])
        if epoch == 1 or epoch % 10 == 0:
            log_fn(f"  Epoch {epoch:>4}/{epochs} | train {train_loss:.4f} | val {val_loss:.4f} | "
                   f"F1 {f1 * 100:.1f}% | {epoch_time:.1f}s")

    if not saved_best:
        raise RuntimeError(f"tag training saved no best checkpoint in this run: {best_path!r}")
    elapsed = _native.text_time_span(time.time() - start)
    log_fn(f"\n  Tag training complete | Time: {elapsed}")
    log_fn(f"  Best model → {best_path}")
    log_fn(f"  Tag names  → {names_path}")
    return best_path
