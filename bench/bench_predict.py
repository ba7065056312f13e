"""End-to-end prediction: a folder of 640x480 images through a model with every head.

The same images run on both routes of the CPU: every head's network on PyTorch, and on the
engine (OpenVINO). The routes take turns five images at a time; per head and in total the
forward time of each route and the speed-up are printed, with images per second and the
share of the time spent outside the forward passes (opening the bundle, reading images,
YOLO pre/post-processing, probability maps, decoding, drawing, JPEG writing and both
exports). The detections of both routes are compared (same counts, each detection within
0.5 px of one of its kind and label), with the first differences told.

The first call's cost is measured in new processes (open + one image): on PyTorch, with a
cold engine cache (one image converts nothing), and with the cache warm; between them, the
conversion a large job pays once. Each route then runs the whole job (open, predict the folder,
save) in a process of its own, which reports its time and peak memory (its maximum resident
set), and a loop of one-image `predict(path)` calls over TREVOK_BENCH_LOOP_IMAGES (20) images,
as a program labelling one image at a time does. The box head's calls on the engine are
split into the YOLO library's preprocessing (letterbox), the network, its postprocessing (NMS)
and the rest of the call, with the functions that take most of its time (cProfile).

The heads have the sizes training gives them by default (HRNet-W18 and the tag
classifier at 640, YOLOv8n at 640). Sizes: TREVOK_BENCH_IMAGES (50), TREVOK_BENCH_BACKBONE (hrnet_w18),
TREVOK_BENCH_SEG_SIZE (640), TREVOK_BENCH_TAG_SIZE (640), TREVOK_BENCH_YOLO_SIZE (640),
TREVOK_BENCH_THREADS (4: the process is pinned to that many cores and runs as many threads).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from support.detections import differences  # noqa: E402
from support.heads import build_run_folder, write_images, yolo_sandbox  # noqa: E402

yolo_sandbox()

# Importing Ultralytics sets OMP_NUM_THREADS=1 for this process's children: theirs is this one's.
_OMP_THREADS = os.environ.get("OMP_NUM_THREADS")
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


class _Timed:
    """A head's network callable whose calls are timed on a clock."""

    def __init__(self, net, clock, key):
        self.net, self.clock, self.key = net, clock, key

    def __call__(self, *args, **kwargs):
        t = time.perf_counter()
        try:
            return self.net(*args, **kwargs)
        finally:
            self.clock.times[self.key] += time.perf_counter() - t
            self.clock.calls[self.key] += 1


def _timed(model, images, clock, out=None):
    """predict() on `images` (and save() into `out`) with every head's forward pass on `clock`
    (a YOLO head's through its predictor's network, which is what runs)."""
    heads = dict(model.models)
    for key, head in heads.items():
        if key in ("bbox", "polygon"):
            clock.hook(key, head.predictor.model)
        else:
            model.models[key] = (_Timed(head[0], clock, key), *head[1:])
    t = time.perf_counter()
    try:
        res = model.predict(images)
    finally:
        t_predict = time.perf_counter() - t
        clock.unhook()
        model.models.update(heads)
    t_save = 0.0
    if out is not None:
        t = time.perf_counter()
        res.save(out)
        t_save = time.perf_counter() - t
    return res, t_predict, t_save


class Routes:
    """The same bundle opened twice: every head on the engine, and every head on PyTorch (the
    engine keeps no PyTorch copy of a network it runs)."""

    def __init__(self, open_model):
        self.engine = open_model()
        os.environ["TREVOK_ENGINE"] = "pytorch"
        try:
            self.torch = open_model()
        finally:
            del os.environ["TREVOK_ENGINE"]

    def model(self, engine):
        return self.engine if engine else self.torch

    def warm(self, image):
        """A first call on each: it sets up the networks and allocators, and a YOLO head's route
        is taken on its first call (the PyTorch model's under TREVOK_ENGINE=pytorch too)."""
        self.engine.predict(image)
        os.environ["TREVOK_ENGINE"] = "pytorch"
        try:
            self.torch.predict(image)
        finally:
            del os.environ["TREVOK_ENGINE"]


def _map_agreement(routes, paths, indices):
    """How far the two routes' HRNet maps lie apart: the largest logit difference on the first
    image against that of PyTorch's own contiguous layout (the route before channels-last), and
    on the images in `indices` the pixels whose mask differs, with their distance from the threshold."""
    import copy

    import cv2

    from trevok_infer import postprocess as pp

    model = routes.torch
    thresholds = {"polygon_seg": model.poly_thresh, "keypoint_seg": model.kp_thresh,
                  "polyline_seg": model.polyline_thresh}
    gap = {"engine": 0.0, "contiguous": 0.0}
    flips, nearest = 0, 0.0
    for key, thresh in thresholds.items():
        if key not in routes.torch.models:
            continue
        plain, engine = routes.torch.models[key][0], routes.engine.models[key][0]
        size = routes.torch.models[key][2]
        contiguous = copy.deepcopy(plain).to(memory_format=torch.contiguous_format)
        x = pp.preprocess(cv2.imread(paths[0]), size, "cpu")
        with torch.no_grad():
            ref = plain(x)
            gap["engine"] = max(gap["engine"], float((engine(x) - ref).abs().max()))
            gap["contiguous"] = max(gap["contiguous"], float((contiguous(x) - ref).abs().max()))
        for i in indices:
            bgr = cv2.imread(paths[i])
            h, w = bgr.shape[:2]
            a = pp.seg_probs(plain, bgr, size, "cpu", h, w)
            b = pp.seg_probs(engine, bgr, size, "cpu", h, w)
            differ = (a > thresh) != (b > thresh)
            flips += int(differ.sum())
            if differ.any():
                nearest = max(nearest, float(np.abs(a[differ] - thresh).max()))
    return gap, flips, nearest


def _first_call(bundle, public, image, choice):
    """Seconds a new process takes to open the bundle and predict one image with
    TREVOK_ENGINE=`choice`, and where its heads ran."""
    seconds, routes, _peak = _child("--first-call", choice, bundle, public, image)
    return seconds, routes


def _child(mode, choice, *args):
    """(seconds, routes, peak resident memory in bytes) of a new process running `mode`."""
    env = dict(os.environ, TREVOK_ENGINE=choice)
    env.pop("OMP_NUM_THREADS", None)
    if _OMP_THREADS is not None:
        env["OMP_NUM_THREADS"] = _OMP_THREADS
    done = subprocess.run([sys.executable, os.path.abspath(__file__), mode, *args],
                          env=env, capture_output=True, text=True, check=True)
    seconds, peak, routes = done.stdout.strip().splitlines()[-1].split(" ", 2)
    return float(seconds), json.loads(routes), int(peak)


def _child_here(mode, bundle, public, source, out=None):
    """Open the bundle and predict `source` (one image, a folder and save it into `out`, or
    a folder one image per call); print the seconds, the peak memory and the heads' routes."""
    from trevok_infer import TrevokModel

    t = time.perf_counter()
    model = TrevokModel(bundle, device="cpu", verify_key=public)
    if mode == "--loop":
        for name in sorted(os.listdir(source)):
            model.predict(os.path.join(source, name))
    else:
        res = model.predict(source)
        if out:
            res.save(out)
    seconds = time.perf_counter() - t
    # The process's own high-water mark: getrusage's maximum is inherited from the parent that forked it.
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024  # kB
    print(f"{seconds:.3f} {peak} {json.dumps(model.engine_routes())}")
    return 0


def _box_head_split(model, paths):
    """Where the box head's calls on `model` go: seconds of the whole calls, of the YOLO
    library's preprocessing, network and postprocessing (its own timers), and cProfile's
    heaviest functions by their own time."""
    import cProfile

    import cv2

    from trevok_infer.model import HEADS, _CallParams

    params = _CallParams(model, {})
    (row,) = [head for head in HEADS if head.model_key == "bbox"]
    settings = {keyword: getattr(params, name) for keyword, name, _ in row.settings}
    images = [cv2.imread(p) for p in paths]
    split = Counter()
    profile = cProfile.Profile()
    for image in images:
        t = time.perf_counter()
        results = profile.runcall(model._yolo_predict, "bbox", image, settings)
        split["call"] += time.perf_counter() - t
        for r in results:
            for part, ms in r.speed.items():
                split[part] += ms / 1000
    profile.create_stats()
    heaviest = sorted(profile.stats.items(), key=lambda item: -item[1][2])[:8]
    top = [(f"{os.path.basename(f)}:{line}({name})", tottime) for (f, line, name), (_, _, tottime, _, _)
           in heaviest]
    return split, top


def main():
    n_images = _env_int("TREVOK_BENCH_IMAGES", 50)
    torch.set_num_threads(_THREADS)
    work = tempfile.mkdtemp(prefix="trevok_bench_predict_")
    # A cache of this run only: the cold figures start from an empty one.
    os.environ["TREVOK_CACHE_DIR"] = os.path.join(work, "cache")
    old_cwd = os.getcwd()
    os.chdir(work)
    try:
        from trevok_infer import TrevokModel, _engine
        from trevok_infer.bundle import write_bundle
        from trevok_infer.signing import generate_keypair

        if not _engine.engine_wanted("cpu"):
            print("OpenVINO is not installed (pip install openvino): nothing to compare")
            return 1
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

        # First calls on fresh models: PyTorch, then the engine with a cold cache (a one-image
        # job converts nothing), the conversion a large job pays, then the cache warm.
        t_first_torch, _ = _first_call(bundle, public, warm, "pytorch")
        t_first_cold, cold_routes = _first_call(bundle, public, warm, "auto")
        model = TrevokModel(bundle, device="cpu", verify_key=public)
        t = time.perf_counter()
        with _engine.converting(_engine.CONVERT_MIN_IMAGES):
            model.predict(warm)
        t_convert = time.perf_counter() - t
        del model
        t_first_warm, warm_routes = _first_call(bundle, public, warm, "auto")

        # The whole job, and a loop of one-image calls, each route in a process of its own.
        loop = os.path.join(work, "loop")
        os.makedirs(loop)
        for name in sorted(os.listdir(images))[:_env_int("TREVOK_BENCH_LOOP_IMAGES", 20)]:
            shutil.copy(os.path.join(images, name), loop)
        jobs = {}
        for choice in ("pytorch", "auto"):
            jobs[choice, "job"] = _child("--job", choice, bundle, public, images, os.path.join(work, "out-" + choice))
            jobs[choice, "loop"] = _child("--loop", choice, bundle, public, loop)

        t_open = time.perf_counter()
        routes = Routes(lambda: TrevokModel(bundle, device="cpu", verify_key=public))
        t_open = (time.perf_counter() - t_open) / 2
        routes.warm(warm)

        # The two routes take turns a few images at a time (ABBA), so that the load of a
        # shared machine weighs on both alike.
        paths = sorted(os.path.join(images, f) for f in os.listdir(images))
        clock, torch_clock = ForwardClock(), ForwardClock()
        res, ref = [], []
        t_predict = t_save = t_torch = 0.0
        block = 5
        for n, start in enumerate(range(0, len(paths), block)):
            part = paths[start:start + block]
            for on_engine in ((True, False) if n % 2 == 0 else (False, True)):
                if not on_engine:
                    r, t, _ = _timed(routes.torch, part, torch_clock)
                    ref += list(r)
                    t_torch += t
                else:
                    r, t, t_s = _timed(routes.engine, part, clock, os.path.join(work, "out", str(n)))
                    res += list(r)
                    t_predict += t
                    t_save += t_s
        model = routes.engine
        routes_now = model.engine_routes()
        diffs, n_diffs, differing = differences(res, ref)
        gap, flips, nearest = _map_agreement(routes, paths, differing)
        box = {}
        if "bbox" in model.models:
            box_paths = [paths[0::2][:5], paths[1::2][:5]]  # ABBA again, over ten images at most
            box_calls = sum(len(part) for part in box_paths)
            for n, part in enumerate(box_paths):
                for on_engine in ((True, False) if n == 0 else (False, True)):
                    split, top = _box_head_split(routes.model(on_engine), part)
                    box[on_engine] = (box[on_engine][0] + split, top) if on_engine in box else (split, top)
    finally:
        os.chdir(old_cwd)
        shutil.rmtree(work, ignore_errors=True)

    forward_predict = clock.total
    steady = t_predict + t_save
    total = t_open + steady
    kinds = Counter(d["type"] for dets in res for d in dets)
    print(f"heads: {', '.join(model.tasks())}; {len(res)} images 640x480; {_THREADS} cores; "
          f"engine OpenVINO {_engine._openvino().get_version().split('-')[0]}")
    print("detections: " + ", ".join(f"{k} {kinds[k]}" for k in ("bbox", "polygon", "keypoint", "polyline", "tag")))
    print("routes: " + ", ".join(f"{k} {v}" for k, v in routes_now.items()))
    print(f"first call (open + 1 image): PyTorch {t_first_torch:.2f} s; engine, cold cache "
          f"{t_first_cold:.2f} s (converts nothing: {', '.join(sorted(set(cold_routes.values())))}); "
          f"engine, warm cache {t_first_warm:.2f} s ({sum(v == 'openvino' for v in warm_routes.values())} heads "
          f"on the engine: a new process reads the cache from a job of {_engine.CACHE_MIN_IMAGES} image(s) on)")
    print(f"conversion of every head, paid once by a job of {_engine.CONVERT_MIN_IMAGES}+ images: {t_convert:.1f} s")
    gb = 1024 ** 3
    for kind, what in (("job", f"open + predict {len(res)} images + save"),
                       ("loop", f"open + a loop of {_env_int('TREVOK_BENCH_LOOP_IMAGES', 20)} one-image predict calls")):
        (t_t, _, m_t), (t_e, r_e, m_e) = jobs["pytorch", kind], jobs["auto", kind]
        print(f"{what}, each route in a process of its own: PyTorch {t_t:.1f} s, peak {m_t / gb:.2f} GB; "
              f"engine {t_e:.1f} s, peak {m_e / gb:.2f} GB ({sum(v == 'openvino' for v in r_e.values())} heads "
              f"on the engine): {t_t / t_e:.2f}x the speed, {m_e / m_t:.2f}x the memory"
              + (" (target <= 1.15x)" if kind == "job" else ""))
    print(f"open bundle (verify + unpack + load): {t_open:.2f} s")
    print(f"predict: {t_predict:.2f} s, of which forward passes {forward_predict:.2f} s "
          f"({sum(clock.calls.values())} calls)")
    for key in clock.times:
        print(f"  forward {key}: engine {clock.times[key]:.2f} s, PyTorch {torch_clock.times[key]:.2f} s "
              f"over {clock.calls[key]} calls: {torch_clock.times[key] / clock.times[key]:.2f}x")
    print(f"  forward, all heads: engine {clock.total:.2f} s, PyTorch {torch_clock.total:.2f} s: "
          f"{torch_clock.total / clock.total:.2f}x (target >= 1.6x on 2 cores, >= 2x on 4)")
    print(f"save (draw + JPEG + CVAT + COCO): {t_save:.2f} s")
    print(f"images per second: {len(res) / steady:.2f} (predict + save), {len(res) / total:.2f} (with opening)")
    print(f"outside the forward passes: {100 * (steady - forward_predict) / steady:.1f}% of predict + save")
    print(f"predict on PyTorch {t_torch:.2f} s, on the engine {t_predict:.2f} s: {t_torch / t_predict:.2f}x")
    print(f"same detections on both routes (counts, coordinates within 0.5 px): {not n_diffs}"
          + (f"; {n_diffs} differ on {len(differing)} images, first: " + "; ".join(diffs) if n_diffs else ""))
    print(f"largest HRNet logit difference from PyTorch channels-last: engine {gap['engine']:.1e}, "
          f"PyTorch contiguous {gap['contiguous']:.1e}")
    if box:
        (torch_split, _), (engine_split, top) = box[False], box[True]
        calls = box_calls
        print(f"box head, {calls} calls a route, ms a call (PyTorch / engine): "
              + ", ".join(f"{part} {1000 * torch_split[part] / calls:.1f} / {1000 * engine_split[part] / calls:.1f}"
                          for part in ("call", "preprocess", "inference", "postprocess"))
              + f", the rest {1000 * (torch_split['call'] - torch_split['preprocess'] - torch_split['inference'] - torch_split['postprocess']) / calls:.1f}"
              f" / {1000 * (engine_split['call'] - engine_split['preprocess'] - engine_split['inference'] - engine_split['postprocess']) / calls:.1f}"
              f"; whole call {torch_split['call'] / engine_split['call']:.2f}x")
        print("  heaviest on the engine (own time, ms a call): "
              + "; ".join(f"{name} {1000 * t / calls:.1f}" for name, t in top[:6]))
    if differing:
        print(f"  on the images that differ, {flips} map pixels fall on the other side of the threshold, "
              f"all within {nearest:.1e} of it")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] and sys.argv[1] in ("--first-call", "--job", "--loop"):
        raise SystemExit(_child_here(*sys.argv[1:]))
    raise SystemExit(main())
