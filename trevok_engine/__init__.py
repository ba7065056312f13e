"""trevok: a universal auto-annotator. It trains up to five per-task models (boxes, polygons,
keypoints, polylines, tags) from one annotated dataset, packs them into one bundle, and
detects with them.

    from trevok_engine import Trevok

    Trevok().train("annotations.xml", "images/", output="runs/lot7")
    results = Trevok("runs/lot7/trevok_model.pt").predict("new.jpg")
    results.save("predictions/")
"""

__all__ = ["Trevok", "Results"]

from trevok_engine.api import Results, Trevok  # noqa: E402
from trevok_infer import __version__  # noqa: E402,F401  (one version for both packages)
