"""Machine-readable progress lines on the training log stream.

An event is one line, "TREVOK_" + name, then name=value fields in the emitter's order,
written through the same log callable as the ordinary log lines. A watcher picks them out
of the log; training never fails because an event could not be written.
"""

import sys

from trevok_engine import config as cfg


def enabled():
    """Whether event lines are written, read afresh at every call."""
    return bool(getattr(cfg, "PROGRESS_EVENTS", True))


def emit(log_fn, event, **fields):
    """Write one event line through ``log_fn``; never raises for an ordinary error."""
    if log_fn is None:
        return
    try:
        if not enabled():
            return
        joined = " ".join(f"{name}={value}" for name, value in fields.items())
        log_fn(f"TREVOK_{event} {joined}".rstrip())
    except Exception as exc:  # a lost progress line must not stop a training run
        note_lost(event, exc)


def note_lost(event, exc):
    """Say on standard error that the event line `event` was lost to `exc`; never raises."""
    try:
        print(f"warning: progress event {event} lost ({type(exc).__name__}: {exc})", file=sys.stderr)
    except (OSError, ValueError):  # standard error itself is closed or gone
        pass


def ordered(all_types, selected):
    """The members of ``all_types`` that are in ``selected``, in the order of ``all_types``."""
    chosen = set(selected)
    return [name for name in all_types if name in chosen]
