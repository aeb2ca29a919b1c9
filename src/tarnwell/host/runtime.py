"""Switching the process between the real GPU libraries and the host stand-ins."""

import contextlib
import importlib.util
import sys

from . import cuda as host_cuda, cupy as host_cupy, cupyx as host_cupyx

_STAND_INS = {"cupy": host_cupy, "cupy.cuda": host_cuda, "cupyx": host_cupyx}
# What sys.modules held under those names before install(), restored by uninstall().
_displaced = {}


def install():
    """Install the CuPy stand-in as ``cupy`` and the ONNX Runtime adapter.

    Call it before importing modules that bind ``cupy`` at import time (the
    native modules keep what they found for the life of the process). Calling
    it again does nothing. Without onnxruntime (no wheel yet for the newest Python) only the CuPy
    stand-in is installed.
    """
    if not is_installed():
        for name, module in _STAND_INS.items():
            _displaced[name] = sys.modules.get(name)
            sys.modules[name] = module
    if _has_onnxruntime():
        from . import ort as host_ort

        host_ort.install()


def uninstall():
    """Put back whatever ``cupy`` was before :func:`install`; idempotent."""
    if is_installed():
        for name in _STAND_INS:
            previous = _displaced.pop(name, None)
            if previous is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = previous
    if _has_onnxruntime():
        from . import ort as host_ort

        host_ort.uninstall()


def _has_onnxruntime():
    return importlib.util.find_spec("onnxruntime") is not None


def is_installed():
    return sys.modules.get("cupy") is host_cupy


@contextlib.contextmanager
def host_runtime():
    """Run a block with the stand-ins installed, yielding the ``cupy`` stand-in.

    Leaves them installed afterwards if they were installed before.
    """
    was_installed = is_installed()
    install()
    try:
        yield host_cupy
    finally:
        if not was_installed:
            uninstall()
