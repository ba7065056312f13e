"""The shared training of the HRNet segmentation heads (keypoints, polygons, polylines).

`train_seg_model` is the one loop every segmentation trainer calls; `SegDatasetBase` the
dataset its subclasses draw targets for; `_apply_aug` the joint image and mask
augmentation; `bce_dice_loss`, `iou_stats`, `compute_iou` and `make_warmup_cosine` the
numeric core. The pixel work (reading, shrinking, rasterising, augmenting, normalising)
runs in the compiled core, and the normalisation is the very code inference uses, so a
head sees in prediction the pixels it was trained on. Random values are drawn here, on
NumPy's global generator, and handed to the core.
"""

import csv
import json
import math
import os
import time
from dataclasses import dataclass

import numpy as np
import torch
import torch.nn.functional as F
from torch.utils.data import DataLoader, Dataset

from trevok_engine import _native
from trevok_engine import config as cfg
from trevok_engine._gpu import free_gpu
from trevok_engine.progress import emit
from trevok_engine.splits import require_two_images, stable_split
from trevok_infer import _native as _pixels
from trevok_infer._files import save_whole
from trevok_infer._heads import device_or_cpu, is_cuda
from trevok_infer.models import HRNetSegModel

# The ImageNet statistics in R, G, B order; the core holds them for both packages.
_MEAN = np.array(_pixels.IMAGE_MEAN, dtype=np.float32)
_STD = np.array(_pixels.IMAGE_STD, dtype=np.float32)

# Augmentation records, one per kind of head.
AUG_POINTS = {"color_jitter": True, "rotate_deg": 5.0}
AUG_LINES = {"color_jitter": True, "rotate_deg": 5.0}
AUG_POLYGON = {"color_jitter": True, "hflip": True, "rotate_deg": 15.0, "scale_range": (0.8, 1.2)}

_RULE = "-" * 50


# ---------------------------------------------------------------------------
# Loss, metrics, schedule


def bce_dice_loss(logits, targets, bce_w, dice_w, eps=1e-6):
    """(weighted total with gradient, BCE term, Dice term); always computed in fp32."""
    with torch.autocast(device_type=logits.device.type, enabled=False):
        logits = logits.float()
        targets = targets.float()
        bce = F.binary_cross_entropy_with_logits(logits, targets, reduction="mean")
        probs = torch.sigmoid(logits)
        dims = (0, 2, 3)
        inter = (probs * targets).sum(dims)
        psum = probs.sum(dims)
        tsum = targets.sum(dims)
        dice_c = (2 * inter + eps) / (psum + tsum + eps)
        dice = 1.0 - dice_c.mean()
        return bce_w * bce + dice_w * dice, bce.detach(), dice.detach()


@torch.no_grad()
def iou_stats(probs, targets, thresh):
    """Per-class (intersection, union) pixel counts of the batch; nothing divided."""
    preds = (probs > thresh).float()
    dims = (0, 2, 3)
    inter = (preds * targets).sum(dims)
    union = (preds + targets - preds * targets).sum(dims)
    return inter, union


@torch.no_grad()
def compute_iou(probs, targets, thresh, eps=1e-6):
    """Per-class IoU of one batch."""
    inter, union = iou_stats(probs, targets, thresh)
    return (inter + eps) / (union + eps)


def make_warmup_cosine(total_iters, warmup_iters):
    """Learning-rate factor per optimiser step: a linear ramp over W steps (capped at 3 %
    of the run, at least 1), then half a cosine down to 0 at step T."""
    T = max(1, int(total_iters))
    W = max(1, min(int(warmup_iters), int(0.03 * T)))

    def lr_lambda(step):
        if step < W:
            return (step + 1) / W
        frac = (step - W) / max(1, T - W)
        return 0.5 * (1 + math.cos(math.pi * frac))

    return lr_lambda


# ---------------------------------------------------------------------------
# Augmentation and datasets


def _free_gpu():
    """Hand the GPU memory cached by a finished loop back before the next head trains."""
    free_gpu()


def _apply_aug(img, mask, S, aug):
    """Augment an (S, S, 3) RGB image and its (C, S, S) masks alike.

    Draws, in this order and only for the steps `aug` switches on: jitter gate and three
    gains, flip gate, rotation gate and angle, scale gate (0.3) and factor. When no step
    passes its gate the inputs come back themselves.
    """
    gains = angle = scale = None
    flip = False
    if aug.get("color_jitter") and np.random.rand() < 0.5:
        gains = np.random.uniform(0.7, 1.3, size=3).astype(np.float32)
    if aug.get("hflip") and np.random.rand() < 0.5:
        flip = True
    deg = aug.get("rotate_deg")
    if deg and np.random.rand() < 0.5:
        angle = float(np.random.uniform(-deg, deg))
    scale_range = aug.get("scale_range")
    if scale_range and np.random.rand() < 0.3:
        low, high = scale_range
        scale = float(np.random.uniform(low, high))
    if gains is None and not flip and angle is None and scale is None:
        return img, mask
    return _native.samples_augment(
        np.ascontiguousarray(img), np.ascontiguousarray(mask), int(S), gains, flip, angle, scale
    )


def _has_known_label(record, ann_key, known):
    """Whether one entry of the record's `ann_key` list carries a label in `known`."""
    return any(entry["label"] in known for entry in record.get(ann_key) or [])


class SegDatasetBase(Dataset):
    """One split of the image list as (normalised RGB (3, S, S), masks (C, S, S)) pairs.

    Keeps the images with at least one entry of a known class; a subclass names the
    entry list (`ann_key`) and draws it (`_rasterize_masks`).
    """

    ann_key = None

    def __init__(self, images, img_dir, input_size, class_names, augment, aug):
        self.img_dir = img_dir
        self.input_size = input_size
        self.class_names = list(class_names)
        self.class_idx = {name: i for i, name in enumerate(self.class_names)}
        self.augment = augment
        self.aug = aug or {}
        self.samples = [rec for rec in images if _has_known_label(rec, self.ann_key, self.class_idx)]

    def __len__(self):
        return len(self.samples)

    def _rasterize_masks(self, anns, orig_w, orig_h, S):
        raise NotImplementedError

    def _known_entries(self, anns):
        """(channel, entry) for every entry whose label is a class name, in order."""
        idx = self.class_idx
        return [(idx[e["label"]], e) for e in anns if e["label"] in idx]

    def __getitem__(self, idx):
        rec = self.samples[idx]
        path = os.path.join(self.img_dir, rec["name"])
        S = int(self.input_size)
        loaded = _native.samples_read_resized(os.fsencode(path), S)
        if loaded is None:
            raise FileNotFoundError(f"unreadable image: {path}")
        img, orig_w, orig_h = loaded
        mask = self._rasterize_masks(rec.get(self.ann_key) or [], orig_w, orig_h, S)
        if self.augment:
            img, mask = _apply_aug(img, mask, S, self.aug)
        x = torch.from_numpy(_pixels.image_normalise(np.ascontiguousarray(img))).contiguous()
        m = torch.from_numpy(np.asarray(mask).astype(np.float32))
        return x, m


# ---------------------------------------------------------------------------
# Output files


def _seg_checkpoint(model, backbone, classes, input_size, ckpt_config_extra, miou, epoch):
    config = {"backbone": backbone, "num_classes": len(classes), "classes": list(classes), "input_size": input_size}
    config.update(ckpt_config_extra)
    return {"state_dict": model.state_dict(), "config": config, "best_miou": miou, "epoch": epoch}


def _snapshot_name(prefix, epoch):
    return f"{prefix}{epoch:04d}.pt"


def _write_sidecar(path, classes):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(list(classes), f, indent=2)


def _csv_header(classes):
    return ["epoch", "train_loss", "train_bce", "train_dice", "val_loss", "val_mIoU",
            *(f"val_iou_{name}" for name in classes), "lr", "elapsed_s"]


def _csv_row(epoch, train_loss, train_bce, train_dice, val_loss, miou, ious, lr, elapsed):
    return [epoch, f"{train_loss:.4f}", f"{train_bce:.4f}", f"{train_dice:.4f}", f"{val_loss:.4f}", f"{miou:.4f}",
            *(f"{v:.4f}" for v in ious), f"{lr:.2e}", f"{elapsed:.1f}"]


def pin_batches():
    """Whether data loaders page-lock their batches: only copies to a GPU gain (without one PyTorch warns)."""
    return torch.cuda.is_available()


def _duration(seconds):
    """Whole seconds as H:MM:SS, days first from one day on ("1 day, 2:03:04")."""
    return _native.text_time_span(seconds)


# ---------------------------------------------------------------------------
# The loop


def _initial_model(head_key, backbone, classes, pretrained, save_dir, log_fn):
    """The network to train, on the CPU: warm-started when the head is named and the run
    has a base bundle, else built fresh (what the warm start gives without a bundle)."""
    if head_key and cfg._BASE_BUNDLE_DIR:
        from trevok_engine import warm_start

        return warm_start.init_seg(
            head_key, backbone=backbone, classes=classes, pretrained=pretrained, save_dir=save_dir, log_fn=log_fn
        )
    return HRNetSegModel(backbone=backbone, num_classes=len(classes), pretrained=pretrained)


def _mean_iou(ious):
    """Mean of the IoU values that are not NaN; 0.0 when every one is."""
    valid = [v for v in ious if not np.isnan(v)]
    return float(np.mean(valid)) if valid else 0.0


def _per_class_iou(inter_sum, union_sum):
    inter = inter_sum.detach().cpu().numpy()
    union = union_sum.detach().cpu().numpy()
    return [float(i / u) if u > 0 else float("nan") for i, u in zip(inter, union)]


@dataclass(slots=True)
class _Loop:
    """What the epochs of one head step: the network, its optimiser, schedule and gradient
    scaler, the device they live on, whether mixed precision runs, and the loss weights."""

    model: torch.nn.Module
    optimizer: torch.optim.Optimizer
    scheduler: torch.optim.lr_scheduler.LambdaLR
    scaler: torch.amp.GradScaler
    device: torch.device
    use_amp: bool
    bce_w: float
    dice_w: float


def _log_settings(log_fn, title, classes, input_size, batch_size, epochs, lr, weight_decay, save_dir):
    """The banner and the six settings lines; `save_dir` is created between the two."""
    log_fn("\n" + _RULE)
    log_fn(f"  {title}")
    log_fn(_RULE)
    os.makedirs(save_dir, exist_ok=True)
    log_fn(f"  Classes      : {classes}")
    log_fn(f"  Input size   : {input_size}")
    log_fn(f"  Batch        : {batch_size}")
    log_fn(f"  Epochs       : {epochs}")
    log_fn(f"  LR / WD      : {lr} / {weight_decay}")
    log_fn(f"  Save dir     : {save_dir}")


def _split_images(images, ann_key, classes, val_ratio, seed, log_fn):
    """(training records, validation records) among the records with a known label; logs both counts."""
    known = set(classes)
    eligible = [rec for rec in images if _has_known_label(rec, ann_key, known)]
    require_two_images(ann_key, len(eligible))
    train_imgs, val_imgs = stable_split(eligible, lambda rec: rec["name"], val_ratio, seed)
    log_fn(f"  Train images : {len(train_imgs)}")
    log_fn(f"  Val images   : {len(val_imgs)}")
    return train_imgs, val_imgs


def _data_loaders(train_ds, val_ds, batch_size, num_workers):
    """(training loader, validation loader); a training split without samples is refused."""
    # A loader over no samples has no batch (drop_last only applies from two full batches).
    if len(train_ds) == 0:
        raise RuntimeError(
            f"Training would run ZERO iterations: {len(train_ds)} train image(s) with batch_size={batch_size}. "
            "Add images or lower the head's batch size (e.g. --set POLYGON_SEG_BATCH_SIZE=2)."
        )
    drop_last = len(train_ds) >= 2 * batch_size
    pin = pin_batches()
    train_loader = DataLoader(
        train_ds,
        batch_size=batch_size,
        shuffle=True,
        num_workers=num_workers,
        pin_memory=pin,
        drop_last=drop_last,
        persistent_workers=num_workers > 0,
    )
    val_loader = DataLoader(
        val_ds,
        batch_size=batch_size,
        shuffle=False,
        num_workers=num_workers,
        pin_memory=pin,
        persistent_workers=num_workers > 0,
    )
    return train_loader, val_loader


def _training_device(device_pref, log_fn):
    """The device named by `device_pref` when CUDA is available, else the CPU; logged."""
    device = device_or_cpu(device_pref)
    log_fn(f"  Device       : {device}")
    return device


def _log_parameters(log_fn, model):
    n_params = sum(p.numel() for p in model.parameters())
    log_fn(f"  Params       : {n_params / 1e6:.1f}M")


def _build_loop(model, device, lr, weight_decay, total_iters, warmup_iters, bce_w, dice_w):
    """The loop around a network already on `device`: AdamW, a warm-up cosine factor per
    optimiser step, and a gradient scaler that is on only for a CUDA device."""
    use_amp = is_cuda(device)
    optimizer = torch.optim.AdamW(model.parameters(), lr=lr, weight_decay=weight_decay)
    scheduler = torch.optim.lr_scheduler.LambdaLR(optimizer, make_warmup_cosine(total_iters, warmup_iters))
    scaler = torch.amp.GradScaler("cuda", enabled=use_amp)
    return _Loop(model, optimizer, scheduler, scaler, device, use_amp, bce_w, dice_w)


def _train_epoch(loop, loader):
    """One pass over the training loader, one optimiser step per batch; returns the
    sample-weighted means (total loss, BCE term, Dice term)."""
    loop.model.train()
    loss_sum = bce_sum = dice_sum = 0.0
    seen = 0
    for imgs, targets in loader:
        imgs = imgs.to(loop.device)
        targets = targets.to(loop.device)
        loop.optimizer.zero_grad(set_to_none=True)
        with torch.amp.autocast("cuda", enabled=loop.use_amp):
            logits = loop.model(imgs)
            loss, bce_part, dice_part = bce_dice_loss(logits, targets, loop.bce_w, loop.dice_w)
        loop.scaler.scale(loss).backward()
        loop.scaler.step(loop.optimizer)
        loop.scaler.update()
        loop.scheduler.step()
        bs = imgs.shape[0]
        loss_sum += loss.item() * bs
        bce_sum += bce_part.item() * bs
        dice_sum += dice_part.item() * bs
        seen += bs
    return loss_sum / max(1, seen), bce_sum / max(1, seen), dice_sum / max(1, seen)


def _validate(loop, loader, num_classes, val_thresh):
    """One pass over the validation loader without gradients; returns (sample-weighted mean
    loss, per-class IoU over the whole split, NaN for a class with no pixel on either side)."""
    loop.model.eval()
    val_sum = 0.0
    val_seen = 0
    inter_sum = torch.zeros(num_classes, device=loop.device)
    union_sum = torch.zeros(num_classes, device=loop.device)
    with torch.no_grad():
        for imgs, targets in loader:
            imgs = imgs.to(loop.device)
            targets = targets.to(loop.device)
            with torch.amp.autocast("cuda", enabled=loop.use_amp):
                logits = loop.model(imgs)
                loss = bce_dice_loss(logits, targets, loop.bce_w, loop.dice_w)[0]
            bs = imgs.shape[0]
            val_sum += loss.item() * bs
            val_seen += bs
            probs = torch.sigmoid(logits.float())
            b_inter, b_union = iou_stats(probs, targets.float(), val_thresh)
            inter_sum += b_inter
            union_sum += b_union
    return val_sum / max(1, val_seen), _per_class_iou(inter_sum, union_sum)


def _log_epoch(log_fn, ep, epochs, classes, train, val_loss, miou, ious, cur_lr):
    """The console line of one epoch; `train` is (loss, BCE term, Dice term)."""
    train_loss, train_bce, train_dice = train
    per_class = " ".join(f"{cls}={v:.3f}" for cls, v in zip(classes, ious))
    log_fn(
        f"  Epoch {ep:3d}/{epochs} | train {train_loss:.4f} (bce {train_bce:.4f} dice {train_dice:.4f})"
        f" | val {val_loss:.4f} | mIoU {miou:.4f} | per-class {per_class} | lr {cur_lr:.2e}"
    )


def _save_best(checkpoint, best_path, log_fn):
    """Write the new best SegCheckpoint over the earlier one and say so."""
    save_whole(checkpoint, best_path)
    log_fn(f"    + best mIoU {checkpoint['best_miou']:.4f} -> {best_path}")


def _save_snapshot(model, path, epoch, miou):
    """Write the periodic SegEpochCheckpoint of one epoch."""
    save_whole({"state_dict": model.state_dict(), "epoch": epoch, "mIoU": miou}, path)


def _log_completion(log_fn, name, seconds, best_miou, best_path, save_dir, sidecar_name):
    log_fn(f"\n  {name} training complete | Time: {_duration(seconds)}")
    log_fn(f"  Best mIoU    : {best_miou:.4f}")
    log_fn(f"  Best ckpt    : {best_path}")
    if sidecar_name:
        log_fn(f"  Classes JSON : {os.path.join(save_dir, sidecar_name)}")


def train_seg_model(
    images,
    *,
    ann_key,
    classes,
    make_dataset,
    save_dir,
    log_fn,
    title,
    name,
    device_pref,
    backbone,
    pretrained,
    input_size,
    epochs,
    batch_size,
    lr,
    weight_decay,
    warmup_iters,
    bce_w,
    dice_w,
    save_every,
    val_thresh,
    num_workers,
    ckpt_config_extra,
    best_name,
    sidecar_name,
    csv_name,
    periodic_prefix,
    seed=42,
    val_ratio=0.2,
    head_key=None,
):
    """Train one HRNet segmentation head; returns the path of its best checkpoint."""
    if epochs < 1:
        raise ValueError(f"{name}: epochs must be at least 1, got {epochs}")

    _log_settings(log_fn, title, classes, input_size, batch_size, epochs, lr, weight_decay, save_dir)
    train_imgs, val_imgs = _split_images(images, ann_key, classes, val_ratio, seed, log_fn)
    train_ds = make_dataset(train_imgs, True)
    val_ds = make_dataset(val_imgs, False)
    train_loader, val_loader = _data_loaders(train_ds, val_ds, batch_size, num_workers)

    device = _training_device(device_pref, log_fn)
    model = _initial_model(head_key, backbone, classes, pretrained, save_dir, log_fn).to(device)
    _log_parameters(log_fn, model)
    total_iters = epochs * max(1, len(train_loader))
    loop = _build_loop(model, device, lr, weight_decay, total_iters, warmup_iters, bce_w, dice_w)
    del model

    if sidecar_name:
        _write_sidecar(os.path.join(save_dir, sidecar_name), classes)

    best_path = os.path.join(save_dir, best_name)
    best_miou = -1.0
    wrote_best = False
    start = time.time()

    with open(os.path.join(save_dir, csv_name), "w", newline="", encoding="utf-8") as log_file:
        writer = csv.writer(log_file)
        writer.writerow(_csv_header(classes))
        log_file.flush()

        for ep in range(1, epochs + 1):
            train = _train_epoch(loop, train_loader)
            val_loss, ious = _validate(loop, val_loader, len(classes), val_thresh)
            miou = _mean_iou(ious)
            elapsed = time.time() - start
            cur_lr = loop.scheduler.get_last_lr()[0]

            writer.writerow(_csv_row(ep, *train, val_loss, miou, ious, cur_lr, elapsed))
            log_file.flush()
            _log_epoch(log_fn, ep, epochs, classes, train, val_loss, miou, ious, cur_lr)
            if head_key:
                emit(log_fn, "EPOCH", head=head_key, epoch=ep, total=epochs)

            if miou > best_miou:
                best_miou = miou
                checkpoint = _seg_checkpoint(loop.model, backbone, classes, input_size, ckpt_config_extra, miou, ep)
                _save_best(checkpoint, best_path, log_fn)
                del checkpoint
                wrote_best = True
            if save_every and ep % save_every == 0:
                _save_snapshot(loop.model, os.path.join(save_dir, _snapshot_name(periodic_prefix, ep)), ep, miou)

    if not wrote_best:
        raise RuntimeError(f"{name}: no epoch wrote a best checkpoint in this run ({best_path})")

    _log_completion(log_fn, name, time.time() - start, best_miou, best_path, save_dir, sidecar_name)

    # The loop's references go before the cache is released, so this head's memory returns.
    del train_loader, val_loader, loop
    _free_gpu()
    return best_path
