"""Host stand-in for the part of ``cupyx`` that tarnwell uses: pinned host buffers.

Pinned (page-locked) memory is what lets a GPU copy to the host without a
staging copy. Here every host buffer is as good, so these are NumPy arrays,
as CuPy's are (NumPy arrays over pinned memory).
"""

import numpy


def empty_pinned(shape, dtype=float, order="C"):
    """An uninitialised host array in pinned memory."""
    return numpy.empty(shape, dtype, order=order)


def zeros_pinned(shape, dtype=float, order="C"):
    return numpy.zeros(shape, dtype, order=order)
