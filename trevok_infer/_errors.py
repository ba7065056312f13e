"""How the command lines end on an error a user caused: "error: <message>" and status 1.

Ctrl-C and SIGTERM (sent by `timeout`, `docker stop` and batch schedulers) both unwind as a
KeyboardInterrupt, so every clean-up runs, and end with the line "interrupted": status 130
for Ctrl-C, 143 (128 + 15) for SIGTERM. Anything else keeps its traceback; TREVOK_DEBUG=1
shows the traceback for user errors and interruptions too.
"""

import contextlib
import os
import pickle
import signal
import sys
import threading
import xml.etree.ElementTree as ET

# What a user can get wrong on the command line or on disk.
USER_ERRORS = (OSError, RuntimeError, ValueError, ImportError, ET.ParseError, pickle.UnpicklingError)


# What a stream raises when it cannot be switched or flushed: no such method (a replaced
# stream), a closed or detached buffer, an unsupported operation (both OSError and
# ValueError), a broken pipe.
_STREAM_ERRORS = (AttributeError, TypeError, ValueError, OSError)


def reconfigure_streams(streams, **settings):
    """Reconfigure each of `streams` with `settings` (as `io.TextIOWrapper.reconfigure` takes
    them); a stream that cannot be switched is left as it is and the next one is still tried."""
    for stream in streams:
        try:
            stream.reconfigure(**settings)
        except _STREAM_ERRORS:
            continue


def error_line(exc):
    """The text shown for `exc`: its whole message (a second line may carry the fix), no traceback."""
    if isinstance(exc, pickle.UnpicklingError):
        # The loader's own text runs over many lines and suggests loading without its safeguard.
        return "a file is not readable by the weights-only loader"
    return str(exc).strip() or type(exc).__name__


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where Ctrl-C would be, so the same clean-up runs."""


def _raise_terminated(signum, frame):
    # One is enough: a repeated SIGTERM must not cut the clean-up short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Terminated()


@contextlib.contextmanager
def _sigterm_as_interrupt():
    """SIGTERM raises Terminated while the block runs; the earlier handler is back afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def run_reporting_errors(call):
    """`call()`'s status; a user error prints "error: <message>" on standard error and gives 1,
    an interruption prints "interrupted" and gives 130 (Ctrl-C) or 143 (SIGTERM)."""
    try:
        with _sigterm_as_interrupt():
            return call()
    except KeyboardInterrupt as exc:
        if os.environ.get("TREVOK_DEBUG"):
            raise
        with contextlib.suppress(*_STREAM_ERRORS):
            sys.stdout.flush()
        print("interrupted", file=sys.stderr)
        return 143 if isinstance(exc, Terminated) else 130
    except USER_ERRORS as exc:
        if os.environ.get("TREVOK_DEBUG"):
            raise
        sys.stdout.flush()
        print(f"error: {error_line(exc)}", file=sys.stderr)
        return 1
