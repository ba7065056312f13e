"""Seeding of a training process: the pipeline and the per-head child both start from here."""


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
    except Exception:
        pass
