"""Host stand-ins that run tarnwell without a GPU.

tarnwell keeps its images on an NVIDIA GPU as CuPy arrays and runs models
through ONNX Runtime's CUDA IO binding. On a machine without a GPU,
:func:`install` swaps in a host-memory CuPy (:mod:`.host_cupy`) and lets ONNX
Runtime for the CPU take the "cuda" bindings (:mod:`.host_ort`). The same
code, tarnwell's or your own pipeline's, then runs end to end in host memory::

    from tarnwell import testing
    testing.install()          # before importing tarnwell.upscale / tarnwell.io
    import cupy as cp          # the stand-in
    image = cp.asarray(numpy_image)

:mod:`.models` builds small ONNX models for such tests.
"""

from .runtime import host_runtime, install, is_installed, uninstall

__all__ = ["host_runtime", "install", "is_installed", "uninstall"]
