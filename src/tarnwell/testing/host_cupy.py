"""Host-memory stand-in for the part of CuPy that tarnwell uses.

The module object itself can be installed as ``sys.modules["cupy"]`` (see
:func:`tarnwell.testing.install`). "Device" arrays are then NumPy arrays of the
subclass :class:`ndarray`, whose ``data.ptr`` is a host address. Code written
against CuPy (slicing, item assignment, ``cp.empty``, ``cp.asnumpy``, wrapping a
foreign address with ``cp.cuda.UnownedMemory``) runs unchanged on a machine
without a GPU, and ONNX Runtime for the CPU can read and write those addresses.
"""

import numpy

from . import host_cuda as cuda

# CuPy's dtypes are NumPy's own scalar types.
bool_ = numpy.bool_
int8 = numpy.int8
int16 = numpy.int16
int32 = numpy.int32
int64 = numpy.int64
uint8 = numpy.uint8
uint16 = numpy.uint16
uint32 = numpy.uint32
uint64 = numpy.uint64
float16 = numpy.float16
float32 = numpy.float32
float64 = numpy.float64
dtype = numpy.dtype


class ndarray(numpy.ndarray):
    """A "device" array held in host memory.

    Arithmetic, slicing and assignment are NumPy's; views keep this type.
    ``data`` is a :class:`host_cuda.MemoryPointer` at the first element, as on
    the device. Constructing with ``memptr`` wraps that memory without a copy.
    """

    def __new__(cls, shape, dtype=float, memptr=None, strides=None, order="C"):
        if memptr is None:
            return numpy.ndarray.__new__(cls, shape, dtype, strides=strides, order=order)
        nbytes = _extent(shape, numpy.dtype(dtype).itemsize, strides)
        if nbytes == 0:
            return numpy.ndarray.__new__(cls, shape, dtype, strides=strides, order=order)
        memory = numpy.asarray(_ForeignMemory(memptr, nbytes))
        return numpy.ndarray.__new__(cls, shape, dtype, buffer=memory, strides=strides, order=order)

    @property
    def data(self):
        mem = cuda.UnownedMemory(self.ctypes.data, self.nbytes, self)
        return cuda.MemoryPointer(mem, 0)

    def get(self, stream=None, order="C", out=None):
        """Copy to a plain NumPy array (the device-to-host copy)."""
        if out is None:
            return numpy.array(self, order=order)
        out[...] = self
        return out


class _ForeignMemory:
    """Shows NumPy ``nbytes`` bytes at a foreign address.

    The resulting arrays keep this object, and so the pointer and its owner,
    alive, as CuPy arrays keep their ``MemoryPointer``.
    """

    __slots__ = ("__array_interface__", "memptr")

    def __init__(self, memptr, nbytes):
        self.memptr = memptr
        self.__array_interface__ = {
            "data": (memptr.ptr, False),
            "shape": (nbytes,),
            "typestr": "|u1",
            "version": 3,
        }


def _extent(shape, itemsize, strides):
    """Bytes that an array of ``shape`` spans: UnownedMemory may report size 0."""
    dims = (shape,) if isinstance(shape, int) else tuple(shape)
    if 0 in dims:
        return 0
    if strides is None:
        count = 1
        for dim in dims:
            count *= dim
        return count * itemsize
    return sum((dim - 1) * abs(step) for dim, step in zip(dims, strides)) + itemsize


def empty(shape, dtype=float, order="C"):
    """An uninitialised array, like ``cupy.empty``."""
    return numpy.ndarray.__new__(ndarray, shape, dtype, order=order)


def asarray(a, dtype=None, order=None):
    """Put host data on the "device" (a copy); device arrays pass through."""
    if isinstance(a, ndarray):
        return a.astype(a.dtype if dtype is None else dtype, order=order or "K", copy=False)
    return numpy.array(a, dtype=dtype, order=order or "K").view(ndarray)


def asnumpy(a, stream=None, order="C"):
    """A plain host copy of a device array; host data is returned as CuPy does."""
    if isinstance(a, ndarray):
        return numpy.array(a, order=order)
    return numpy.asarray(a, order=order)
