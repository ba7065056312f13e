"""The CPU inference engine: a head's network compiled by OpenVINO, PyTorch as the fallback.

`EngineNetwork` wraps an already-loaded network and is called in its place: an input shape
with a compiled form runs on OpenVINO (float32, the same input and output tensors), any
other runs on the network itself. Compiled forms come from the cache folder, or are
converted there, when the job is large enough to pay for that (`converting`; a model counts
the images it has been asked for over all its calls, `Demand`).
PyTorch stays the route on CUDA, when OpenVINO is not installed, when TREVOK_ENGINE is
"pytorch", and after a conversion or compilation that failed (one line on standard error).

One copy of each network: once a shape runs on the engine the PyTorch network is let go, and
loaded again from its checkpoint only when a call needs it (a shape with no compiled form, or
the engine failing on a call). A compiled model gives back its working memory when another
starts a call or the job ends, so the heads do not each hold the buffers of a whole forward pass.

The cache: "<TREVOK_CACHE_DIR or $XDG_CACHE_HOME/trevok or ~/.cache/trevok>/engine/<key>/",
the key a digest of the checkpoint's bytes, the head, the input shape and the OpenVINO
release. An entry is written in a private folder and renamed into place, so a reader never
sees half of one and two processes converting at once both end with one whole entry. The
oldest entries go when the folder grows past TREVOK_ENGINE_CACHE_MB (2048).
"""

import contextlib
import hashlib
import os
import platform
import shutil
import sys
import tempfile
import threading
import time
import warnings
import weakref

import numpy as np
import torch

ENGINE_ENV = "TREVOK_ENGINE"
CACHE_ENV = "TREVOK_CACHE_DIR"
CACHE_LIMIT_ENV = "TREVOK_ENGINE_CACHE_MB"
ENGINE_CHOICES = ("auto", "openvino", "pytorch")
CACHE_LIMIT_MB = 2048
# A cold conversion is paid back within one job from about this many images: an HRNet-W18
# head converts in 14-20 s and saves 0.3-0.4 s an image on two cores.
CONVERT_MIN_IMAGES = 50
# Reading a compiled form from the cache is paid back from about this many images: a new process
# reads a head's compiled form in about the time building its PyTorch network takes, and the
# network it would otherwise build stays in memory beside the compiled form once one is read.
CACHE_MIN_IMAGES = 1
# Bump when what an entry holds changes, so old entries are never read as new ones.
_ENTRY_FORMAT = "3"
_MODEL_XML = "model.xml"


def engine_choice():
    """The TREVOK_ENGINE setting: "auto" (default), "openvino" or "pytorch"."""
    value = os.environ.get(ENGINE_ENV, "").strip().lower() or "auto"
    if value not in ENGINE_CHOICES:
        raise RuntimeError(f"{ENGINE_ENV}={value!r}: use one of {', '.join(ENGINE_CHOICES)}")
    return value


def _openvino():
    try:
        import openvino
    except ImportError:
        return None
    return openvino


def _installed():
    # Looked up, not imported: importing OpenVINO costs a one-image call about a second.
    import importlib.util

    try:
        return importlib.util.find_spec("openvino") is not None
    except (ImportError, ValueError):
        return False


def engine_wanted(device, quiet=False):
    """Whether heads on `device` should run on the engine (CPU, OpenVINO installed, not turned off).
    Unless `quiet`, TREVOK_ENGINE=openvino without OpenVINO is told on standard error."""
    choice = engine_choice()
    if choice == "pytorch" or torch.device(device).type != "cpu":
        return False
    if not _installed():
        if choice == "openvino" and not quiet:
            _say("TREVOK_ENGINE=openvino but OpenVINO is not installed; the heads run on PyTorch")
        return False
    return True


def cache_root():
    """The folder converted networks are kept in."""
    base = os.environ.get(CACHE_ENV)
    if not base:
        xdg = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        base = os.path.join(xdg, "trevok")
    return os.path.join(base, "engine")


def cache_limit_bytes():
    value = os.environ.get(CACHE_LIMIT_ENV)
    try:
        megabytes = float(value) if value else CACHE_LIMIT_MB
    except ValueError:
        raise RuntimeError(f"{CACHE_LIMIT_ENV}={value!r}: a size in MB") from None
    return int(megabytes * 1024 * 1024)


def file_digest(path):
    """SHA-256 of a file's bytes, in hex."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _say(line):
    print(f"trevok: {line}", file=sys.stderr, flush=True)


# ---- when to convert -------------------------------------------------------------------

_job = threading.local()


def _job_images():
    return getattr(_job, "images", 0)


def converting_allowed():
    """Whether a missing compiled form may be converted now (not only read from the cache)."""
    return engine_choice() == "openvino" or _job_images() >= CONVERT_MIN_IMAGES


def reading_allowed():
    """Whether a compiled form may be read from the cache now (a job of CACHE_MIN_IMAGES or more)."""
    return engine_choice() == "openvino" or _job_images() >= CACHE_MIN_IMAGES


class Demand:
    """The images one model has been asked for so far, over all its calls: a program that asks
    for one image at a time reaches the cache, and then conversion, as one asking for a folder does."""

    def __init__(self):
        self._images = 0
        self._lock = threading.Lock()

    def add(self, n_images):
        """Count a call of `n_images`; the total so far, this call's included."""
        with self._lock:
            self._images += n_images
            return self._images


@contextlib.contextmanager
def converting(n_images):
    """Within this block (on this thread) a job of `n_images`: from CACHE_MIN_IMAGES on, compiled
    forms are read from the cache; from CONVERT_MIN_IMAGES on, missing ones are converted.
    Forms already compiled in this process are used by every call."""
    before = _job_images()
    _job.images = max(before, n_images)
    try:
        yield
    finally:
        _job.images = before


# ---- the cache -------------------------------------------------------------------------


def _version():
    # The installed release, read without importing OpenVINO (which a model opening would pay).
    import importlib.metadata

    return importlib.metadata.version("openvino")


def entry_key(digest, head, shape):
    text = "|".join((_ENTRY_FORMAT, digest, head, "x".join(str(int(s)) for s in shape), _version()))
    return f"{head}-{'x'.join(str(int(s)) for s in shape)}-{hashlib.sha256(text.encode()).hexdigest()[:32]}"


def _entry_size(path):
    total = 0
    for name in os.listdir(path):
        with contextlib.suppress(OSError):
            total += os.path.getsize(os.path.join(path, name))
    return total


def prune_cache(root, limit, keep=None):
    """Remove the least recently used entries until the folder holds at most `limit` bytes
    (`keep`, the entry just written, stays). Half-written private folders older than an hour go too."""
    try:
        names = os.listdir(root)
    except OSError:
        return
    now = time.time()
    entries = []
    for name in names:
        path = os.path.join(root, name)
        try:
            stamp = os.path.getmtime(path)
        except OSError:
            continue
        if name.startswith(".partial-"):
            if now - stamp > 3600:
                shutil.rmtree(path, ignore_errors=True)
            continue
        if os.path.isdir(path):
            entries.append((stamp, path, _entry_size(path)))
    total = sum(size for _, _, size in entries)
    for _stamp, path, size in sorted(entries):
        if total <= limit:
            break
        if path == keep:
            continue
        shutil.rmtree(path, ignore_errors=True)
        total -= size


def _write_entry(root, key, ov_model):
    """Save a converted model as the entry `key`, whole: written privately, then renamed into place."""
    import openvino as ov

    os.makedirs(root, exist_ok=True)
    final = os.path.join(root, key)
    tmp = tempfile.mkdtemp(prefix=".partial-", dir=root)
    try:
        ov.save_model(ov_model, os.path.join(tmp, _MODEL_XML), compress_to_fp16=False)
        for name in os.listdir(tmp):
            with open(os.path.join(tmp, name), "rb") as f:
                os.fsync(f.fileno())
        try:
            os.rename(tmp, final)
        except OSError:
            # Another process wrote the same entry first: theirs is just as whole.
            if not os.path.isfile(os.path.join(final, _MODEL_XML)):
                raise
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    prune_cache(root, cache_limit_bytes(), keep=final)
    return final


# ---- the wrapped network ---------------------------------------------------------------


# Compiled networks holding the working memory of their last call, none of them running now.
_holding = weakref.WeakSet()
_holding_lock = threading.Lock()


class _Compiled:
    """One compiled model; each thread has its own infer request.

    A call's working memory (an HRNet-W18 at 640 holds about 400 MB of it) is kept while the
    same network runs again, and given back as soon as another network starts a call or the
    job ends (`release_idle`): the heads take turns, so only one of them holds its buffers at a
    time, as with PyTorch. Taking the memory again costs the next call of a network a third of
    its time, so a model runs each head over several images before the next head."""

    def __init__(self, compiled):
        self.compiled = compiled
        self._local = threading.local()
        self._running = 0

    def __call__(self, x):
        request = getattr(self._local, "request", None)
        if request is None:
            request = self._local.request = self.compiled.create_infer_request()
        with _holding_lock:
            # Under the lock: no call of a network starts while its memory goes.
            for other in [c for c in _holding if c is not self and not c._running]:
                other._release()
            self._running += 1
            _holding.add(self)
        try:
            request.infer([np.ascontiguousarray(x.detach().cpu().numpy(), dtype=np.float32)])
            # The request reuses its output buffers on the next call.
            return tuple(torch.from_numpy(np.array(request.get_output_tensor(i).data, copy=True))
                         for i in range(len(self.compiled.outputs)))
        finally:
            with _holding_lock:
                self._running -= 1

    def _release(self):
        # Called under _holding_lock, while no call of this network runs.
        _holding.discard(self)
        with contextlib.suppress(Exception):
            self.compiled.release_memory()


def release_idle():
    """Give back the working memory of every compiled network that is not running (before a
    network is compiled, at a job's end)."""
    with _holding_lock:
        for compiled in [c for c in _holding if not c._running]:
            compiled._release()


def trim_heap():
    """Hand the memory freed within the C heap back to the system: glibc keeps it for reuse, and
    meanwhile it counts as the process's own (a network let go would still weigh on it)."""
    global _malloc_trim
    if _malloc_trim is None:
        import ctypes

        try:
            _malloc_trim = ctypes.CDLL(None).malloc_trim
        except (AttributeError, OSError):  # not glibc: nothing to trim
            _malloc_trim = False
    if _malloc_trim:
        _malloc_trim(0)


_malloc_trim = None


class EngineNetwork:
    """Calls `net` (a network already loaded, in evaluation mode, on the CPU), through
    OpenVINO for every input shape that has a compiled form.

    `head` names the head in messages and cache keys; `checkpoint` is the file whose digest keys it.
    `load()` gives the network anew from its checkpoint: with it, `net` is let go once a shape
    runs on the engine (and `release(net)` frees what others still hold of it), and loaded
    again when a call needs PyTorch. Without it `net` is kept.
    `outputs(module_output)` picks the tensors to convert (default: the output itself)
    and `rebuild(tensors)` turns the engine's tensors back into what the caller reads.
    """

    def __init__(self, net, head, checkpoint, load=None, outputs=None, rebuild=None, release=None):
        self.net = net
        self.head = head
        self.checkpoint = checkpoint
        self.digest = None  # read when the cache is first consulted, not by every open
        self._load = load
        self._release = release
        self._outputs = outputs
        self._rebuild = rebuild or (lambda tensors: tensors[0] if len(tensors) == 1 else tensors)
        self._compiled = {}
        self._refused = set()  # shapes whose conversion or compilation failed: PyTorch from then on
        self._lock = threading.RLock()

    def __getattr__(self, name):
        # The wrapped network's own attributes (its modules, `training`, `state_dict`, ...) stay reachable.
        try:
            net = self.__dict__["net"]
        except KeyError:
            raise AttributeError(name) from None
        return getattr(net, name)

    def compiled_shapes(self):
        """The input shapes that run on the engine."""
        return sorted(self._compiled)

    def torch_network(self):
        """The PyTorch network, loaded again from the checkpoint if it was let go."""
        net = self.net
        if net is None:
            with self._lock:
                if self.net is None:
                    self.net = self._load()
                net = self.net
        return net

    def _let_go(self):
        # Callers that still run the network hold it until their call ends.
        if self._load is None or self._refused or self.net is None:
            return
        net, self.net = self.net, None
        if self._release is not None:
            self._release(net)
        del net
        trim_heap()

    def __call__(self, x, *args, **kwargs):
        shape = tuple(x.shape)
        compiled = self._compiled.get(shape)
        if compiled is None and not args and not kwargs and shape not in self._refused:
            compiled = self._prepare(x)
        if compiled is None or args or kwargs:
            return self.torch_network()(x, *args, **kwargs)
        try:
            out = compiled(x)
        except Exception as exc:  # noqa: BLE001  (the engine failed on this input: PyTorch carries on)
            self._give_up(shape, exc)
            return self.torch_network()(x)
        return self._rebuild(out)

    def _give_up(self, shape, exc):
        with self._lock:
            self._compiled.pop(shape, None)
            self._refused.add(shape)
        # OpenVINO's messages open with lines naming its own source files.
        text = [line.strip() for line in str(exc).splitlines()
                if line.strip() and not line.startswith("Exception from ")]
        _say(f"OpenVINO could not run the {self.head} head ({type(exc).__name__}"
             f"{': ' + text[0] if text else ''}); it runs on PyTorch")

    def _prepare(self, x):
        """The compiled form for `x`'s shape: from the cache, or converted when allowed; None otherwise."""
        shape = tuple(x.shape)
        with self._lock:
            if shape in self._compiled or shape in self._refused:
                return self._compiled.get(shape)
            if not reading_allowed():
                return None
            # What the last network held goes before this one's compiled form comes.
            release_idle()
            try:
                if self.digest is None:
                    self.digest = file_digest(self.checkpoint)
                key = entry_key(self.digest, self.head, shape)
                root = cache_root()
                entry = os.path.join(root, key)
                have = os.path.isfile(os.path.join(entry, _MODEL_XML))
                if not have and not converting_allowed():
                    return None
                if have:
                    try:
                        compiled = _Compiled(_compile_entry(entry))
                    except Exception:
                        # An entry that cannot be read is dropped: the next large job writes it anew.
                        shutil.rmtree(entry, ignore_errors=True)
                        raise
                    with contextlib.suppress(OSError):
                        os.utime(entry)  # recently used: pruned last
                else:
                    ov_model = self._convert(x)
                    try:
                        entry = _write_entry(root, key, ov_model)
                        compiled = _Compiled(_compile_entry(entry))
                    except OSError as exc:
                        _say(f"the {self.head} head's converted network could not be cached ({exc}); "
                             "it is used for this run only")
                        compiled = _Compiled(_compile(ov_model))
            except Exception as exc:  # noqa: BLE001  (any engine failure: PyTorch carries on)
                failure = exc
            else:
                self._compiled[shape] = compiled
                self._let_go()
                return compiled
        self._give_up(shape, failure)
        return None

    def _convert(self, x):
        import openvino as ov

        net = self.torch_network()
        module = net if self._outputs is None else _Outputs(net, self._outputs)
        example = x.detach().cpu().contiguous()
        with torch.no_grad(), warnings.catch_warnings():
            # A first pass settles what a network keeps per input shape (a YOLO head's anchors),
            # which the converter's trace would otherwise see change between two runs.
            module(example)
            # The converter traces the network; PyTorch's notes on tracing are not the user's concern.
            warnings.simplefilter("ignore")
            model = ov.convert_model(module, example_input=example)
        # The entry is for this input shape alone: with every shape fixed the CPU plugin plans its
        # memory and picks its kernels ahead (an HRNet runs about a quarter faster).
        model.reshape(list(example.shape))
        return model


class _Outputs(torch.nn.Module):
    """A network whose output is reduced to the tensors the engine returns."""

    def __init__(self, net, pick):
        super().__init__()
        self.net = net
        self._pick = pick

    def forward(self, x):
        return self._pick(self.net(x))


def _config():
    return {
        # Never a lower precision the CPU happens to offer: outputs must match PyTorch's.
        "INFERENCE_PRECISION_HINT": "f32",
        "PERFORMANCE_HINT": "LATENCY",
        # As many threads as PyTorch runs, which follows the process's CPU affinity.
        "INFERENCE_NUM_THREADS": max(1, torch.get_num_threads()),
    }


def _compile(model):
    """A converted model (in memory) compiled for this CPU."""
    import openvino as ov

    return ov.Core().compile_model(model, "CPU", _config())


def _compile_entry(entry):
    """The cache entry compiled for this CPU and thread count. Compiling an HRNet takes about a
    second, so the compiled form is kept in the entry too and imported (a few times faster)
    by later processes; a kept form this CPU or release cannot import is compiled anew."""
    import openvino as ov

    core = ov.Core()
    config = _config()
    # A cache folder may be shared by machines: the kept form is this processor's alone.
    cpu = hashlib.sha256(f"{platform.machine()} {core.get_property('CPU', 'FULL_DEVICE_NAME')}".encode())
    blob = os.path.join(entry, f"compiled-{cpu.hexdigest()[:16]}-t{config['INFERENCE_NUM_THREADS']}.blob")
    with contextlib.suppress(Exception):
        with open(blob, "rb") as f:
            return core.import_model(f.read(), "CPU", config)
    # With the weights named, only the IR reader is tried (the others would print their own complaints).
    xml = os.path.join(entry, _MODEL_XML)
    compiled = core.compile_model(core.read_model(xml, os.path.splitext(xml)[0] + ".bin"), "CPU", config)
    with contextlib.suppress(Exception):
        data = compiled.export_model()
        data = data.getvalue() if hasattr(data, "getvalue") else data
        fd, tmp = tempfile.mkstemp(prefix=".partial-", dir=entry)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, blob)
        finally:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        prune_cache(os.path.dirname(entry), cache_limit_bytes(), keep=entry)
    return compiled


# ---- the heads -------------------------------------------------------------------------


def cached_network(head, checkpoint_path, device, load):
    """The head behind the engine without its PyTorch network, when the cache already holds a
    compiled form of this checkpoint: `load()` builds the network only when a call needs it (a
    call the engine does not run). None when the engine is not wanted on `device` or the cache
    holds no form of it; the caller then builds the network and wraps it (`wrap_network`).
    Entries are keyed by the checkpoint's bytes and written only after those bytes built the
    network and converted, so a network left unbuilt here builds when it is loaded."""
    if not engine_wanted(device, quiet=True):
        return None
    root = cache_root()
    try:
        names = [name for name in os.listdir(root) if name.startswith(f"{head}-")]
    except OSError:
        return None
    if not names:
        return None
    digest = file_digest(checkpoint_path)
    for name in names:
        shape = name[len(head) + 1:].split("-", 1)[0].split("x")
        if (all(s.isdigit() for s in shape) and entry_key(digest, head, shape) == name
                and os.path.isfile(os.path.join(root, name, _MODEL_XML))):
            network = EngineNetwork(None, head, checkpoint_path, load=load)
            network.digest = digest
            return network
    return None


def wrap_network(net, head, checkpoint_path, device, load=None):
    """`net` behind the engine when the engine is wanted on `device`, else `net` itself.
    `load()` gives the network anew (see `EngineNetwork`)."""
    if not engine_wanted(device):
        return net
    return EngineNetwork(net, head, checkpoint_path, load=load)


def _yolo_outputs(out):
    """The tensors an exported YOLO network returns: detections, and masks' prototypes for segmentation."""
    y = out[0] if isinstance(out, (list, tuple)) else out
    if isinstance(y, (list, tuple)):  # segmentation: ((detections, prototypes), raw)
        return tuple(y)
    return y


def _yolo_network(model):
    """A YOLO head's network as its predictor runs it: layers fused, float32, evaluation mode."""
    if hasattr(model, "fuse"):
        model = model.fuse(verbose=False)
    model = model.float().eval()
    for p in model.parameters():
        p.requires_grad = False
    return model


def _release_yolo(net):
    # The YOLO object and its predictor share this module: its tensors go to the meta device, so
    # no reference keeps the weights (its names, strides and layout stay readable).
    net.to("meta")


def wrap_yolo(yolo, head, checkpoint_path, device, load):
    """Route a YOLO head's network through the engine from its predictor's first call on; the
    YOLO library's own letterboxing, NMS and mask decoding stay as they are. `load()` gives the
    head's YOLO model anew. Returns the `EngineNetwork` (its network joins it when the predictor
    is set up), or None when the engine is not wanted."""
    if not engine_wanted(device):
        return None
    network = EngineNetwork(None, head, checkpoint_path, load=lambda: _yolo_network(load().model),
                            outputs=_yolo_outputs, release=_release_yolo,
                            rebuild=lambda tensors: tensors[0] if len(tensors) == 1 else list(tensors))

    def forward(im, augment=False, visualize=False, embed=None, **kwargs):
        if augment or visualize or embed or kwargs:
            return network(im, augment=augment, visualize=visualize, embed=embed, **kwargs)
        return network(im)

    forward.engine = network

    def attach(predictor):
        # The predictor sets up its network on its first call, before this event.
        backend = predictor.model.backend
        if getattr(backend.forward, "engine", None) is network:
            return
        if network.net is None and not network.compiled_shapes():
            network.net = backend.model
        backend.forward = forward

    if yolo.predictor is not None and yolo.predictor.model is not None:
        attach(yolo.predictor)
    yolo.add_callback("on_predict_start", attach)
    return network
