"""End-to-end prediction: a folder of 640x480 images through a model with every head.

Prints images per second, every head's forward time and the share of the time spent
outside the networks' forward passes (opening the bundle, reading images, YOLO
pre/post-processing, probability maps, decoding, drawing, JPEG writing and both exports).
The forward passes are timed in the same run through module hooks (the YOLO heads through
their predictor's network, which is what runs), so they are the baseline the overhead is
measured against.

The same images also run the old way: PyTorch's thread count as the YOLO library leaves it
after setting up its predictor, and the HRNet heads in contiguous memory order (copies of
them). The two routes take turns five images at a time; the speed-up of today's route over
the old one is printed, and the detections of both routes are compared (same counts, each
detection within 0.5 px of one of its kind and label), with the first differences told.

The heads have the sizes training gives them by default (HRNet-W18 and the tag
classifier at 640, YOLOv8n at 640). Sizes: TREVOK_BENCH_IMAGES (50), TREVOK_BENCH_BACKBONE (hrnet_w18),
TREVOK_BENCH_SEG_SIZE (640), TREVOK_BENCH_TAG_SIZE (640), TREVOK_BENCH_YOLO_SIZE (640),
TREVOK_BENCH_THREADS (4: the process is pinned to that many cores and runs as many threads).
"""

import os
import shutil
import sys
import tempfile
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from support.heads import build_run_folder, write_images, yolo_sandbox  # noqa: E402

yolo_sandbox()

# Pinned before PyTorch starts its thread pool, so its default count is the affinity's.
_THREADS = int(os.environ.get("TREVOK_BENCH_THREADS", 4))
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:_THREADS])

import numpy as np  # noqa: E402
import torch  # noqa: E402


def _env_int(name, default):
    return int(os.environ.get(name, default))


class ForwardClock:
    """Wall time spent inside the forward passes of the hooked modules, per head."""

    def __init__(self):
        self.times = Counter()
        self.calls = Counter()
        self._start = {}
        self._handles = []

    @property
    def total(self):
        return sum(self.times.values())

    def hook(self, key, module):
        def before(mod, args):
            self._start[id(mod)] = time.perf_counter()

        def after(mod, args, out):
            self.times[key] += time.perf_counter() - self._start.pop(id(mod))
            self.calls[key] += 1

        self._handles += [module.register_forward_pre_hook(before), module.register_forward_hook(after)]

    def unhook(self):
        for h in self._handles:
            h.remove()
        self._handles = []


def _networks(model):
    """(head key, network module) of every head; a YOLO head's is its predictor's network."""
    for key, head in model.models.items():
        yield key, head.predictor.model if key in ("bbox", "polygon") else head[0]


def _timed(model, images, clock, out=None):
    """predict() on `images` (and save() into `out`) with every head's forward pass on `clock`."""
    for key, net in _networks(model):
        clock.hook(key, net)
    t = time.perf_counter()
    res = model.predict(images)
    t_predict = time.perf_counter() - t
    clock.unhook()
    t_save = 0.0
    if out is not None:
        t = time.perf_counter()
        res.save(out)
        t_save = time.perf_counter() - t
    return res, t_predict, t_save


class Routes:
    """Switches one model between today's route and the old one (the YOLO library's
    thread count, HRNet heads in contiguous memory order) without reloading it."""

    def __init__(self, model, threads):
        import copy

        from ultralytics.utils import NUM_THREADS

        self.model, self.threads, self.old_threads = model, threads, NUM_THREADS
        self.today = dict(model.models)
        self.old = dict(model.models)
        for key, head in model.models.items():
            if key.endswith("_seg"):
                net = copy.deepcopy(head[0]).to(memory_format=torch.contiguous_format)
                self.old[key] = (net, *head[1:])

    def use(self, old):
        self.model.models.clear()
        self.model.models.update(self.old if old else self.today)
        self.model._num_threads = self.old_threads if old else self.threads
        torch.set_num_threads(self.model._num_threads)


def _differences(a, b, tol=0.5, most=5):
    """Where two routes' detections differ: kinds and counts, or a detection with no
    counterpart of its kind and label within `tol` px. The first few, and how many."""
    found = []
    for i, (da, db) in enumerate(zip(a, b)):
        kinds_a, kinds_b = Counter(d["type"] for d in da), Counter(d["type"] for d in db)
        if kinds_a != kinds_b:
            found.append(f"image {i}: {dict(kinds_a)} against {dict(kinds_b)}")
            continue
        for x in da:
            cx = _coords(x)
            gaps = [float(np.abs(cx - _coords(y)).max(initial=0.0)) for y in db
                    if (y["type"], y["label"]) == (x["type"], x["label"]) and _coords(y).shape == cx.shape]
            if not gaps or min(gaps) > tol:
                far = f"{min(gaps):.2f} px from the nearest" if gaps else "no counterpart of its size"
                found.append(f"image {i}: {x['type']} {x['label']!r}: {far}")
    return found[:most], len(found)


def _coords(d):
    if "box" in d:
        return np.asarray(d["box"], float)
    if "points" in d:
        return np.asarray(d["points"], float).reshape(-1, 2)
    if "x" in d:
        return np.asarray([d["x"], d["y"]], float)
    return np.zeros(0)


def main():
    n_images = _env_int("TREVOK_BENCH_IMAGES", 50)
    torch.set_num_threads(_THREADS)
    work = tempfile.mkdtemp(prefix="trevok_bench_predict_")
    old_cwd = os.getcwd()
    os.chdir(work)
    try:
        from trevok_infer import TrevokModel
        from trevok_infer.bundle import write_bundle
        from trevok_infer.signing import generate_keypair

        run = os.path.join(work, "run")
        results = build_run_folder(
            run,
            backbone=os.environ.get("TREVOK_BENCH_BACKBONE", "hrnet_w18"),
            seg_input_size=_env_int("TREVOK_BENCH_SEG_SIZE", 640),
            tag_input_size=_env_int("TREVOK_BENCH_TAG_SIZE", 640),
            yolo_imgsz=_env_int("TREVOK_BENCH_YOLO_SIZE", 640),
            yolo_polygon=False,
            mean_logit=-3.0,  # mostly background, as a trained head's maps are
        )
        private, public = generate_keypair(os.path.join(work, "keys", "signing"))
        bundle = write_bundle(run, results, sign_key=private, log_fn=lambda line: None)
        images = os.path.join(work, "images")
        write_images(images, n_images, 640, 480)
        warm = write_images(os.path.join(work, "warm"), 1, 640, 480)[0]

        t0 = time.perf_counter()
        model = TrevokModel(bundle, device="cpu", verify_key=public)
        t_open = time.perf_counter() - t0
        model.predict(warm)  # first-call set-up of the YOLO predictor and the allocators
        routes = Routes(model, _THREADS)
        routes.use(old=True)
        model.predict(warm)  # the same for the old route's copies
        routes.use(old=False)

        # The two routes take turns a few images at a time (ABBA), so that the load of a
        # shared machine weighs on both alike.
        paths = sorted(os.path.join(images, f) for f in os.listdir(images))
        clock, old_clock = ForwardClock(), ForwardClock()
        res, old = [], []
        t_predict = t_save = t_old = 0.0
        block = 5
        for n, start in enumerate(range(0, len(paths), block)):
            part = paths[start:start + block]
            for is_old in ((False, True) if n % 2 == 0 else (True, False)):
                routes.use(old=is_old)
                if is_old:
                    r, t, _ = _timed(model, part, old_clock)
                    old += list(r)
                    t_old += t
                else:
                    r, t, t_s = _timed(model, part, clock, os.path.join(work, "out", str(n)))
                    res += list(r)
                    t_predict += t
                    t_save += t_s
        routes.use(old=False)
    finally:
        os.chdir(old_cwd)
        shutil.rmtree(work, ignore_errors=True)

    forward_predict = clock.total
    steady = t_predict + t_save
    total = t_open + steady
    kinds = Counter(d["type"] for dets in res for d in dets)
    print(f"heads: {', '.join(model.tasks())}; {len(res)} images 640x480")
    print("detections: " + ", ".join(f"{k} {kinds[k]}" for k in ("bbox", "polygon", "keypoint", "polyline", "tag")))
    print(f"open bundle (verify + unpack + load): {t_open:.2f} s")
    print(f"predict: {t_predict:.2f} s, of which forward passes {forward_predict:.2f} s "
          f"({sum(clock.calls.values())} calls)")
    for key in clock.times:
        print(f"  forward {key}: {clock.times[key]:.2f} s over {clock.calls[key]} calls "
              f"(old route {old_clock.times[key]:.2f} s)")
    print(f"save (draw + JPEG + CVAT + COCO): {t_save:.2f} s")
    print(f"images per second: {len(res) / steady:.2f} (predict + save), {len(res) / total:.2f} (with opening)")
    print(f"outside the forward passes: {100 * (steady - forward_predict) / steady:.1f}% of predict + save")
    print(f"outside the forward passes: {100 * (total - forward_predict) / total:.1f}% including opening (target < 15%)")
    print(f"ratio total / forward: {total / forward_predict:.3f}")
    print(f"old route ({routes.old_threads} threads after the YOLO set-up on {_THREADS} cores, contiguous HRNet): "
          f"predict {t_old:.2f} s; today's route is {t_old / t_predict:.2f}x faster (target >= 1.4x)")
    diffs, n_diffs = _differences(res, old)
    print(f"same detections on both routes (counts, coordinates within 0.5 px): {not n_diffs}"
          + (f"; {n_diffs} differ, first: " + "; ".join(diffs) if n_diffs else ""))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
