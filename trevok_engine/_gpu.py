"""Handing GPU memory back between training stages; torch is imported only when asked."""

import gc
import sys


def free_gpu():
    """Release what a finished training stage left cached on the GPU; best effort, never raises."""
    gc.collect()
    try:
        import torch

        if torch.cuda.is_available():
            torch.cuda.empty_cache()
            torch.cuda.ipc_collect()
    except Exception as exc:  # releasing the cache is a courtesy; a failing query must not end the run
        print(f"warning: the GPU cache was not released ({type(exc).__name__}: {exc})", file=sys.stderr)
