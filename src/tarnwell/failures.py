"""The one line that tarnwell prints about a failure, for every front end.

The command, ``upscale --ray`` and the Ray workers' error rows all say the same
thing about the same error: the first line of its message (all of it, on one
line, for a model's refusal), prefixed by where it happened.
"""

import contextlib
import io
import os
import sys
import tempfile
import threading
import traceback

from tqdm import tqdm

# One redirection of file descriptor 2 at a time: nested ones from two threads
# would restore each other's descriptors and lose stderr for good.
_FD2_LOCK = threading.Lock()


def say(message):
    """A line on stderr that leaves any progress bar intact."""
    tqdm.write(f"tarnwell: {message}", file=sys.stderr)


def report(where, error, debug=False):
    """One line on stderr for a failure; with ``debug``, its traceback first."""
    if debug:
        tqdm.write("".join(traceback.format_exception(error)).rstrip(), file=sys.stderr)
    say(f"{where}: {reason(error)}")


def reason(error):
    """What went wrong, in one line: the first line of the error's message, or for
    a model that tarnwell or ONNX Runtime refused, the whole message joined up."""
    from .models import ModelError

    if isinstance(error, ModuleNotFoundError) and error.name == "onnx":
        return "this needs the onnx package: pip install 'tarnwell[models]'"
    if isinstance(error, ModuleNotFoundError) and error.name == "av":
        return "videos need the video extra (PyAV): pip install 'tarnwell[video]'"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    if not lines:
        return type(error).__name__
    return " ".join(lines) if isinstance(error, ModelError) else lines[0]


@contextlib.contextmanager
def fd2_captured(sink):
    """Runs the block with file descriptor 2 on a temporary file, put back as soon
    as the block ends, and hands what was written there to ``sink(text)`` (when
    anything was). For C libraries that print warnings straight to fd 2 (libpng,
    libjpeg). ``sink`` None leaves fd 2 alone.

    The descriptor is the process's: whatever another thread writes to fd 2 meanwhile
    goes to ``sink`` too, so keep the block to the library call.
    """
    if sink is None:
        yield
        return
    with _FD2_LOCK, tempfile.TemporaryFile() as capture:
        sys.stderr.flush()
        saved = os.dup(2)
        try:
            os.dup2(capture.fileno(), 2)
            try:
                yield
            finally:
                sys.stderr.flush()
                os.dup2(saved, 2)
        finally:
            os.close(saved)
            capture.seek(0)
            text = capture.read().decode(errors="replace")
            if text.strip():
                sink(text)


@contextlib.contextmanager
def stderr_set_apart(*, silence_fd2):
    """Runs the block with Python's stderr (``sys.stderr``: :func:`say`, progress bars,
    warnings) on a copy of file descriptor 2, so that what is done to fd 2 itself
    meanwhile cannot take its lines: a :func:`fd2_captured` in another thread, or with
    ``silence_fd2`` fd 2 on /dev/null for the whole block, where what C libraries print
    (libpng, libjpeg) is lost. One redirection for a whole run of threads, where a
    capture per call would make them wait for each other. Everything is put back as
    the block ends, however it ends. A ``sys.stderr`` that does not write to fd 2 is
    left as it is.
    """
    previous = sys.stderr
    try:
        replace = previous is not None and previous.fileno() == 2
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is both of the last two
        replace = False
    if previous is not None:
        previous.flush()
    # Undone in the reverse order, however the block ends: sys.stderr, its stream, fd 2, the copy.
    with contextlib.ExitStack() as undo:
        saved = os.dup(2)
        undo.callback(os.close, saved)
        if silence_fd2:
            nowhere = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(nowhere, 2)
            finally:
                os.close(nowhere)
            undo.callback(os.dup2, saved, 2)
        if replace:
            # Unbuffered like the interpreter's own stderr: nothing waits in a buffer at a crash.
            stream = io.TextIOWrapper(io.FileIO(saved, "w", closefd=False), encoding=previous.encoding,
                                      errors=previous.errors, line_buffering=True, write_through=True)
            undo.callback(stream.close)
            sys.stderr = stream
            undo.callback(setattr, sys, "stderr", previous)
        yield
