"""Switching the process between the real GPU libraries and the host stand-ins."""

import contextlib
import sys

from . import host_cuda, host_cupy

_STAND_INS = {"cupy": host_cupy, "cupy.cuda": host_cuda}
# What sys.modules held under those names before install(), restored by uninstall().
_displaced = {}


def install():
    """Install the CuPy stand-in as ``cupy`` and the ONNX Runtime adapter.

    Call it before importing modules that bind ``cupy`` at import time (the
    native modules keep what they found for the life of the process). Calling
    it again does nothing.
    """
    from . import host_ort

    if not is_installed():
        for name, module in _STAND_INS.items():
            _displaced[name] = sys.modules.get(name)
            sys.modules[name] = module
    host_ort.install()


def uninstall():
    """Put back whatever ``cupy`` was before :func:`install`; idempotent."""
    from . import host_ort

    if is_installed():
        for name in _STAND_INS:
            previous = _displaced.pop(name, None)
            if previous is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = previous
    host_ort.uninstall()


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


def device_count(count):
    """Context manager: the stand-in reports ``count`` devices in the block (1 otherwise)."""
    return host_cuda._device_count(count)


def sessions_fall_back_to_cpu():
    """Context manager: sessions made in the block that ask for CUDA present as fallen back to the CPU."""
    from . import host_ort

    return host_ort.sessions_fall_back_to_cpu()


def synchronize():
    """Carry out every queued operation of every device and stream (``cudaDeviceSynchronize`` on all devices)."""
    host_cuda.synchronize_all()
