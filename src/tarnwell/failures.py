"""The one line that tarnwell prints about a failure, for every front end.

The command, ``upscale --ray`` and the Ray workers' error rows all say the same
thing about the same error: the first line of its message, prefixed by where it
happened.
"""

import sys
import traceback

from tqdm import tqdm


def say(message):
    """A line on stderr that leaves any progress bar intact."""
    tqdm.write(f"tarnwell: {message}", file=sys.stderr)


def report(where, error, debug=False):
    """One line on stderr for a failure; with ``debug``, its traceback first."""
    if debug:
        tqdm.write("".join(traceback.format_exception(error)).rstrip(), file=sys.stderr)
    say(f"{where}: {reason(error)}")


def reason(error):
    """What went wrong, in one line: the first line of the error's message."""
    if isinstance(error, ModuleNotFoundError) and error.name == "onnx":
        return "this needs the onnx package: pip install 'tarnwell[models]'"
    if isinstance(error, ModuleNotFoundError) and error.name == "av":
        return "videos need the video extra (PyAV): pip install 'tarnwell[video]'"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[0] if lines else type(error).__name__
