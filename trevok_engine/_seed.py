"""Seeding of a training process: the pipeline and the per-head child both start from here."""

import sys


def set_seed(seed):
    """Seed the interpreter's, NumPy's and PyTorch's generators, best effort."""
    try:
        import random

        import numpy as np
        import torch

        random.seed(seed)
        np.random.seed(seed)
        torch.manual_seed(seed)
        if torch.cuda.is_available():
            torch.cuda.manual_seed_all(seed)
    except Exception as exc:  # a run without a seed still trains; it only does not repeat
        print(f"warning: the random generators were not all seeded ({type(exc).__name__}: {exc}); "
              "this run may not repeat", file=sys.stderr)
