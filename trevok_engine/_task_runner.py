"""The child side of per-head training: one head, one interpreter.

The pipeline starts ``python -P -c <bootstrap> <task> <snapshot.json>``; `main` makes the child's
configuration match the parent's scalar knobs, reads the dataset again, trains the one head and
writes the checkpoint path on a line that begins with RESULT_SENTINEL. Only JSON and the system
facilities and the head table are imported here; the rest when `main` runs.
"""

import json
import sys

from trevok_infer._heads import HEADS, ROUTE_HRNET, route_of

RESULT_SENTINEL = "__TREVOK_RESULT__"

# The trainer of each head, by (head, trains on the HRNet route); the pipeline uses it as well.
_TRAINER_MODULES = {(h.name, h.route == ROUTE_HRNET): h.trainer for h in HEADS}


def trainer_module(task, hrnet):
    """The module path of the trainer for `task`; ValueError for a name that is no head."""
    try:
        return _TRAINER_MODULES[(task, hrnet)]
    except (KeyError, TypeError):
        raise ValueError(f"unknown task: '{task}'") from None


def _child_log(msg=""):
    sys.stdout.write(f"{msg}\n")
    sys.stdout.flush()


def _dispatch(task, images):
    import importlib

    from trevok_engine import config as cfg
    from trevok_engine.trevok_data.split_annotations import get_labels_for_type

    log_fn = _child_log
    hrnet = route_of(task, cfg.use_polygon_seg()) == ROUTE_HRNET
    train = importlib.import_module(trainer_module(task, hrnet)).train
    if hrnet:
        return train(images=images, log_fn=log_fn, classes=get_labels_for_type(images, task))
    return train(images=images, log_fn=log_fn)


def _apply_snapshot(cfg, snap):
    # Private run state (names with a leading underscore) is never an override.
    public = {k: v for k, v in snap.items() if not k.startswith("_")}
    private = {k: v for k, v in snap.items() if k.startswith("_")}
    try:
        cfg.apply_overrides(**public)
    except Exception:
        for key, value in public.items():
            setattr(cfg, key, value)
    try:
        cfg._set_run_state(**private)
    except Exception:
        for key, value in private.items():
            setattr(cfg, key, value)


def main(argv=None):
    if argv is None:
        argv = sys.argv[1:]
    task, snapshot_path = argv[0], argv[1]
    from trevok_infer._errors import reconfigure_streams

    reconfigure_streams([sys.stdout, sys.stderr], encoding="utf-8", errors="replace")

    from trevok_engine import config as cfg

    with open(snapshot_path, encoding="utf-8") as f:
        snap = json.load(f)
    _apply_snapshot(cfg, snap)
    cfg.NUM_WORKERS = 0  # no data-loader worker processes inside a child
    try:
        from trevok_engine._seed import set_seed

        set_seed(int(cfg.RANDOM_SEED))
    except (ImportError, TypeError, ValueError, OverflowError) as exc:
        _child_log(f"  ! random generators not seeded ({type(exc).__name__}: {exc}); training goes on unseeded")

    from trevok_engine.trevok_data.loaders import detect_format, load_dataset

    fmt = cfg.DATASET_FORMAT or detect_format(cfg.DATASET_PATH)
    images, _labels = load_dataset(cfg.DATASET_PATH, img_dir=cfg.IMG_DIR, fmt=fmt, log_fn=_child_log)
    path = _dispatch(task, images)
    sys.stdout.write(f"{RESULT_SENTINEL} {path}\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
