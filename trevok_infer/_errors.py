"""How the command lines end on an error a user caused: "error: <message>" and status 1.

Anything else keeps its traceback; TREVOK_DEBUG=1 shows the traceback for user errors too.
"""

import os
import pickle
import sys
import xml.etree.ElementTree as ET

# What a user can get wrong on the command line or on disk.
USER_ERRORS = (OSError, RuntimeError, ValueError, ImportError, ET.ParseError, pickle.UnpicklingError)


def error_line(exc):
    """The text shown for `exc`: its whole message (a second line may carry the fix), no traceback."""
    if isinstance(exc, pickle.UnpicklingError):
        # The loader's own text runs over many lines and suggests loading without its safeguard.
        return "a file is not readable by the weights-only loader"
    return str(exc).strip() or type(exc).__name__


def run_reporting_errors(call):
    """`call()`'s status; a user error prints "error: <message>" on standard error and gives 1."""
    try:
        return call()
    except USER_ERRORS as exc:
        if os.environ.get("TREVOK_DEBUG"):
            raise
        sys.stdout.flush()
        print(f"error: {error_line(exc)}", file=sys.stderr)
        return 1
