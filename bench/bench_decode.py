"""Decoder speed: the compiled decoders against the same steps written in Python.

Synthetic 1024 x 1024 probability maps with three classes each: soft blobs
(polygons), point peaks (keypoints), thick curves with gaps and crossings
(polylines), and long lines crossing many times, as road and field maps do (polylines
again: the skeleton falls into many short chains, so stitching has most ends to join). Each decoder runs next to a straightforward baseline in NumPy,
OpenCV-Python and plain Python loops that follows the same steps; both must give
the same detections. The total decoding time is set against one HRNet-W18 forward
pass at 512 x 512 on this CPU.
"""

import math
import sys
import time
from pathlib import Path

import cv2
import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from trevok_infer import postprocess as pp  # noqa: E402
from trevok_infer.models import HRNetSegModel  # noqa: E402

SIZE = 1024
CLASSES = ["a", "b", "c"]
RUNS = 5


# ---------------------------------------------------------------------------
# Synthetic maps


def soft(mask, blur):
    m = cv2.GaussianBlur(mask.astype(np.float32), (0, 0), blur)
    return np.clip(m * 1.1, 0.0, 1.0)


def blob_map(rng):
    out = np.zeros((len(CLASSES), SIZE, SIZE), np.float32)
    for c in range(len(CLASSES)):
        m = np.zeros((SIZE, SIZE), np.float32)
        for _ in range(40):
            centre = (int(rng.integers(0, SIZE)), int(rng.integers(0, SIZE)))
            axes = (int(rng.integers(8, 70)), int(rng.integers(8, 70)))
            cv2.ellipse(m, centre, axes, float(rng.uniform(0, 180)), 0, 360, 1.0, -1)
        out[c] = soft(m, 3.0)
    return out


def peak_map(rng):
    out = np.zeros((len(CLASSES), SIZE, SIZE), np.float32)
    for c in range(len(CLASSES)):
        m = np.zeros((SIZE, SIZE), np.float32)
        for _ in range(200):
            x, y = int(rng.integers(0, SIZE)), int(rng.integers(0, SIZE))
            cv2.circle(m, (x, y), int(rng.integers(3, 7)), float(rng.uniform(0.6, 1.0)), -1)
        out[c] = cv2.GaussianBlur(m, (0, 0), 2.0) * 1.6
    return np.clip(out, 0.0, 1.0)


def curve_map(rng):
    out = np.zeros((len(CLASSES), SIZE, SIZE), np.float32)
    for c in range(len(CLASSES)):
        m = np.zeros((SIZE, SIZE), np.uint8)
        for _ in range(14):
            pts = np.cumsum(rng.normal(0, 60, (8, 2)), axis=0) + rng.integers(100, SIZE - 100, 2)
            pts = np.clip(pts, 0, SIZE - 1).astype(np.int32)
            cv2.polylines(m, [pts], False, 255, int(rng.integers(3, 7)))
        for _ in range(30):  # gaps
            x, y = int(rng.integers(0, SIZE)), int(rng.integers(0, SIZE))
            cv2.circle(m, (x, y), int(rng.integers(3, 7)), 0, -1)
        out[c] = soft(m > 0, 1.0)
    return out


def crossing_map(rng):
    """Long lines crossing each other many times, as road networks and field rows are:
    every crossing cuts the skeleton into short chains, so stitching has many ends to join."""
    out = np.zeros((len(CLASSES), SIZE, SIZE), np.float32)
    for c in range(len(CLASSES)):
        m = np.zeros((SIZE, SIZE), np.uint8)
        for _ in range(60):
            x0, y0 = rng.integers(0, SIZE, 2)
            angle = rng.uniform(0, np.pi)
            dx, dy = np.cos(angle) * 2 * SIZE, np.sin(angle) * 2 * SIZE
            p0 = (int(x0 - dx), int(y0 - dy))
            p1 = (int(x0 + dx), int(y0 + dy))
            cv2.line(m, p0, p1, 255, int(rng.integers(3, 7)))
        for _ in range(60):  # gaps
            x, y = int(rng.integers(0, SIZE)), int(rng.integers(0, SIZE))
            cv2.circle(m, (x, y), int(rng.integers(3, 7)), 0, -1)
        out[c] = soft(m > 0, 1.0)
    return out


# ---------------------------------------------------------------------------
# Python baselines, step by step


def base_polygons(probs, classes, orig_h, orig_w, thresh=0.5, min_area=100, eps_ratio=0.002):
    dets = []
    img_area = float(orig_h * orig_w) or 1.0
    for c, name in enumerate(classes):
        prob = probs[c]
        mask = (prob > thresh).astype(np.uint8) * 255
        if not mask.any():
            continue
        contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        for cnt in contours:
            if cv2.contourArea(cnt) < min_area:
                continue
            approx = cv2.approxPolyDP(cnt, eps_ratio * cv2.arcLength(cnt, True), True).reshape(-1, 2)
            if len(approx) < 3:
                continue
            approx[:, 0] = np.clip(approx[:, 0], 0, orig_w - 1)
            approx[:, 1] = np.clip(approx[:, 1], 0, orig_h - 1)
            bx, by, bw, bh = cv2.boundingRect(cnt)
            fill = np.zeros((bh, bw), np.uint8)
            cv2.fillPoly(fill, [cnt - [bx, by]], 1)
            crop = prob[by:by + bh, bx:bx + bw]
            score = float(crop[fill == 1].mean())
            points = [(float(x), float(y)) for x, y in approx]
            area = cv2.contourArea(np.array(points, np.float32))
            dets.append({"type": "polygon", "points": points, "score": score, "label": name,
                         "_diag_area_pct": 100.0 * area / img_area, "_diag_n_vertices": len(points)})
    return dets


def base_keypoints(probs, classes, orig_h, orig_w, input_size, thresh=0.5, nms_min_dist=8):
    sx, sy = orig_w / input_size, orig_h / input_size
    nms_sq = float(nms_min_dist) ** 2
    dets = []
    for c, name in enumerate(classes):
        prob = probs[c]
        mask = (prob > thresh).astype(np.uint8)
        if not mask.any():
            continue
        n, labels, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
        cands = []
        for lab in range(1, n):
            x0, y0 = stats[lab, cv2.CC_STAT_LEFT], stats[lab, cv2.CC_STAT_TOP]
            w, h = stats[lab, cv2.CC_STAT_WIDTH], stats[lab, cv2.CC_STAT_HEIGHT]
            ys, xs = np.nonzero(labels[y0:y0 + h, x0:x0 + w] == lab)
            vals = prob[y0:y0 + h, x0:x0 + w][ys, xs]
            i = int(np.argmax(vals))
            cands.append((float(vals[i]), float(xs[i] + x0), float(ys[i] + y0)))
        cands.sort(key=lambda t: t[0], reverse=True)
        kept = []
        for s, x, y in cands:
            if any(((x - kx) / sx) ** 2 + ((y - ky) / sy) ** 2 < nms_sq for _, kx, ky in kept):
                continue
            kept.append((s, x, y))
        dets += [{"type": "keypoint", "x": x, "y": y, "score": s, "label": name} for s, x, y in kept]
    return dets


def base_thinning(mask):
    """Zhang-Suen as the contrib module runs it: whole-image sweeps, border left alone."""
    img = (mask >= 128).astype(np.uint8)
    while True:
        prev = img.copy()
        for it in (0, 1):
            p2, p3, p4 = img[:-2, 1:-1], img[:-2, 2:], img[1:-1, 2:]
            p5, p6, p7 = img[2:, 2:], img[2:, 1:-1], img[2:, :-2]
            p8, p9 = img[1:-1, :-2], img[:-2, :-2]
            seq = [p2, p3, p4, p5, p6, p7, p8, p9, p2]
            a = sum(((seq[i] == 0) & (seq[i + 1] == 1)).astype(np.uint8) for i in range(8))
            b = p2 + p3 + p4 + p5 + p6 + p7 + p8 + p9
            m1 = p2 * p4 * p6 if it == 0 else p2 * p4 * p8
            m2 = p4 * p6 * p8 if it == 0 else p2 * p6 * p8
            marker = (a == 1) & (b >= 2) & (b <= 6) & (m1 == 0) & (m2 == 0)
            img[1:-1, 1:-1] &= ~marker
        if np.array_equal(img, prev):
            return img * 255


OFFSETS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]


def base_trace(skel_uint8, min_len=0):
    skel = (skel_uint8 > 0).astype(np.uint8)
    h, w = skel.shape
    if not skel.any():
        return []
    kernel = np.ones((3, 3), np.uint8)
    kernel[1, 1] = 0
    degree = (cv2.filter2D(skel, cv2.CV_8U, kernel, borderType=cv2.BORDER_CONSTANT) * skel).astype(np.int8)
    visited = np.zeros((h, w), bool)
    chains = []

    def walk(y, x):
        chain = [(x, y)]
        visited[y, x] = True
        while True:
            nxt = None
            for dy, dx in OFFSETS:
                ny, nx = y + dy, x + dx
                if 0 <= ny < h and 0 <= nx < w and skel[ny, nx] and not visited[ny, nx]:
                    nxt = (ny, nx)
                    break
            if nxt is None:
                return chain
            y, x = nxt
            visited[y, x] = True
            chain.append((x, y))
            if degree[y, x] >= 3:
                return chain

    for y, x in np.argwhere(degree == 1).tolist():
        if not visited[y, x]:
            c = walk(y, x)
            if len(c) >= min_len:
                chains.append(c)
    for y, x in np.argwhere(skel & ~visited).tolist():
        if not visited[y, x]:
            c = walk(y, x)
            if len(c) >= min_len:
                chains.append(c)
    return chains


def base_tangent(chain, at_tail, k=5):
    n = len(chain)
    if n < 2:
        return 0.0, 0.0
    end, ref = (chain[-1], chain[max(0, n - 1 - k)]) if at_tail else (chain[0], chain[min(n - 1, k)])
    dx, dy = float(end[0] - ref[0]), float(end[1] - ref[1])
    norm = (dx * dx + dy * dy) ** 0.5
    return (dx / norm, dy / norm) if norm else (0.0, 0.0)


def base_stitch(chains, gap_bridge, max_turn_deg=35.0):
    n = len(chains)
    if gap_bridge <= 0 or n < 2:
        return chains
    pts, tan, joinable = [], [], []
    for i, c in enumerate(chains):
        pts += [c[0], c[-1]]
        tan += [base_tangent(c, False), base_tangent(c, True)]
        if len(c) >= 2:
            joinable += [2 * i, 2 * i + 1]
    cos_gate = math.cos(math.radians(max_turn_deg))
    cell = float(gap_bridge)
    grid = {}
    for e in joinable:
        grid.setdefault((math.floor(pts[e][0] / cell), math.floor(pts[e][1] / cell)), []).append(e)
    gap2 = float(gap_bridge) * float(gap_bridge)
    cands = []
    for a in joinable:
        acx, acy = math.floor(pts[a][0] / cell), math.floor(pts[a][1] / cell)
        for gx in (acx - 1, acx, acx + 1):
            for gy in (acy - 1, acy, acy + 1):
                for b in grid.get((gx, gy), ()):
                    if b <= a or a // 2 == b // 2:
                        continue
                    dx, dy = float(pts[b][0] - pts[a][0]), float(pts[b][1] - pts[a][1])
                    d2 = dx * dx + dy * dy
                    if d2 > gap2:
                        continue
                    gap = d2 ** 0.5
                    if gap == 0:
                        ca = cb = 1.0
                    else:
                        ux, uy = dx / gap, dy / gap
                        ca = tan[a][0] * ux + tan[a][1] * uy
                        cb = tan[b][0] * -ux + tan[b][1] * -uy
                    if ca < cos_gate or cb < cos_gate:
                        continue
                    cands.append((2.0 - ca - cb, gap, a, b))
    cands.sort()
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    consumed, join_of = set(), {}
    for _, _, a, b in cands:
        if a in consumed or b in consumed:
            continue
        ra, rb = find(a // 2), find(b // 2)
        if ra == rb:
            continue
        consumed |= {a, b}
        join_of[a], join_of[b] = b, a
        parent[ra] = rb
    used, paths = [False] * n, []
    for start in range(2 * n):
        if start in join_of or used[start // 2]:
            continue
        path, cur = [], start
        while True:
            i = cur // 2
            used[i] = True
            if cur % 2 == 0:
                path += chains[i]
                far = 2 * i + 1
            else:
                path += chains[i][::-1]
                far = 2 * i
            if far not in join_of:
                break
            cur = join_of[far]
        paths.append(path)
    return paths


def cv2_simplify(path):
    if len(path) < 3:
        return path
    approx = cv2.approxPolyDP(np.array(path, np.int32).reshape(-1, 1, 2), 1.5, False).reshape(-1, 2)
    return [(int(x), int(y)) for x, y in approx]


def base_polylines(probs, classes, orig_h, orig_w, thresh=0.5, gap_bridge=16.0, simplify=cv2_simplify):
    dets = []
    for c, name in enumerate(classes):
        mask = (probs[c] > thresh).astype(np.uint8) * 255
        if not mask.any():
            continue
        paths = base_stitch(base_trace(base_thinning(mask), 0), gap_bridge)
        for path in paths:
            if len(path) < 5:
                continue
            simp = simplify(path)
            if len(simp) < 2:
                continue
            v = np.array(simp)
            xs, ys = np.clip(v[:, 0], 0, orig_w - 1), np.clip(v[:, 1], 0, orig_h - 1)
            score = float(probs[c][ys, xs].mean())
            dets.append({"type": "polyline", "points": [(float(x), float(y)) for x, y in simp],
                         "score": score, "label": name})
    return dets


# ---------------------------------------------------------------------------
# Running and comparing


def best_time(fn, runs=RUNS):
    """Best of `runs` (the least disturbed run on a shared machine) and the last result."""
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def canonical(dets):
    """Records with scores rounded (float32 sums may differ in the last bit), in a fixed order."""
    rows = []
    for d in dets:
        row = {k: (round(v, 5) if isinstance(v, float) else v) for k, v in d.items()}
        rows.append(repr(sorted(row.items())))
    return sorted(rows)


def same(a, b):
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x.keys() != y.keys():
            return False
        for k in x:
            if isinstance(x[k], float):
                if abs(x[k] - y[k]) > 1e-5:
                    return False
            elif x[k] != y[k]:
                return False
    return True


def compare(name, fast_fn, base_fn, runs=RUNS):
    t_fast, fast = best_time(fast_fn, runs)
    t_base, base = best_time(base_fn, max(1, runs // 2))
    if same(fast, base):
        agree = "same detections, same order"
    elif canonical(fast) == canonical(base):
        agree = "same detections, other order"
    else:
        print(f"{name}: detections differ ({len(fast)} vs {len(base)})")
        sys.exit(1)
    print(f"{name:<10} {len(fast):5d} dets   core {t_fast * 1e3:8.1f} ms   python {t_base * 1e3:9.1f} ms"
          f"   ratio {t_base / t_fast:6.1f}x   ({agree})")
    return t_fast, t_base / t_fast


def hrnet_forward_ms(threads=None):
    """Best forward time at 512 x 512, with torch's own thread count or `threads`."""
    default = torch.get_num_threads()
    torch.set_num_threads(threads or default)
    try:
        torch.manual_seed(0)
        net = HRNetSegModel(backbone="hrnet_w18", num_classes=3, pretrained=False).eval()
        x = torch.randn(1, 3, 512, 512)
        with torch.no_grad():
            for _ in range(2):
                net(x)
            t, _ = best_time(lambda: net(x), RUNS)
        return t * 1e3, torch.get_num_threads()
    finally:
        torch.set_num_threads(default)


def main():
    # First, before the maps' work leaves any thread pool warm. On a busy machine the
    # many-thread figure suffers most; the one-thread figure shows the same work alone.
    fwd, threads = hrnet_forward_ms()
    fwd_one, _ = hrnet_forward_ms(threads=1)
    rng = np.random.default_rng(1234)
    blobs, peaks, curves = blob_map(rng), peak_map(rng), curve_map(rng)
    crossings = crossing_map(rng)

    # The contrib thinning of the core and the baseline's sweeps must agree pixel for pixel.
    for c in range(len(CLASSES)):
        mask = (curves[c] > 0.5).astype(np.uint8) * 255
        assert np.array_equal(pp.skeletonize(mask), base_thinning(mask)), "thinning differs"
    assert pp._SKELETONIZE_BACKEND == "ximgproc"

    print(f"maps {SIZE}x{SIZE}, {len(CLASSES)} classes each; best of {RUNS} runs")
    t_poly, r_poly = compare("polygons", lambda: pp.decode_polygons(blobs, CLASSES, SIZE, SIZE),
                             lambda: base_polygons(blobs, CLASSES, SIZE, SIZE))
    t_kp, r_kp = compare("keypoints", lambda: pp.decode_keypoints(peaks, CLASSES, SIZE, SIZE, 512),
                         lambda: base_keypoints(peaks, CLASSES, SIZE, SIZE, 512))
    # OpenCV-Python here may be another OpenCV release than the core's, and open-curve
    # approxPolyDP differs between releases on a few paths: those are checked again
    # with the core's own simplification in the baseline.
    fast_lines = pp.decode_polylines(curves, CLASSES, SIZE, SIZE)
    base_lines = base_polylines(curves, CLASSES, SIZE, SIZE)
    by_dp = sum(a["points"] != b["points"] for a, b in zip(fast_lines, base_lines))
    t_line, r_line = compare("polylines", lambda: pp.decode_polylines(curves, CLASSES, SIZE, SIZE),
                             lambda: base_polylines(curves, CLASSES, SIZE, SIZE, simplify=pp.simplify_chain),
                             runs=3)
    _, r_cross = compare("crossings", lambda: pp.decode_polylines(crossings, CLASSES, SIZE, SIZE),
                         lambda: base_polylines(crossings, CLASSES, SIZE, SIZE, simplify=pp.simplify_chain),
                         runs=3)
    t_cv2, _ = best_time(lambda: base_polylines(curves, CLASSES, SIZE, SIZE), 1)
    print(f"{'':10} baseline with OpenCV-Python {cv2.__version__} approxPolyDP: {t_cv2 * 1e3:.1f} ms, "
          f"{by_dp} of {len(base_lines)} polylines simplified differently than by the core's OpenCV")

    total = (t_poly + t_kp + t_line) * 1e3
    share = 100.0 * total / fwd
    print(f"all decoders {total:.1f} ms = {share:.1f}% of one HRNet-W18 forward at 512x512 "
          f"({fwd:.1f} ms, {threads} threads); {100.0 * total / fwd_one:.1f}% of one on 1 thread "
          f"({fwd_one:.1f} ms)")
    for label, got, want in (("polylines", r_line, 10.0), ("crossing polylines", r_cross, 6.0), ("polygons", r_poly, 2.0), ("keypoints", r_kp, 2.0)):
        print(f"target {label} >= {want:.0f}x: {'met' if got >= want else 'MISSED'} ({got:.1f}x)")
    print(f"target all decoders < 10% of a forward pass: {'met' if share < 10 else 'MISSED'} ({share:.1f}%)")


if __name__ == "__main__":
    main()
