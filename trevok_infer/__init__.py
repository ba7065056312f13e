__version__ = "0.3.3"
__all__ = ["TrevokModel", "Results"]

import warnings  # noqa: E402

# Importing the package imports the bundle module, so `python -m trevok_infer.bundle` finds it
# loaded before it runs as a program; it keeps no state, so running it that way is safe.
warnings.filterwarnings(
    "ignore", message=r"'trevok_infer\.bundle' found in sys\.modules after import of package", category=RuntimeWarning
)

from trevok_infer.model import Results, TrevokModel  # noqa: E402
