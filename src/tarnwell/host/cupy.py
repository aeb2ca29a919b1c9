"""Host-memory stand-in for the part of CuPy that tarnwell and its callers use.

The module object itself is installed as ``sys.modules["cupy"]`` (see
:func:`tarnwell.host.install`). Its :class:`ndarray` is a class of its own over
host memory, with CuPy's asynchrony: work on an array is queued on the current
stream and carried out when that stream or its device is synchronised or when
data goes to the host. The rules are in :mod:`tarnwell.host`.
"""

import builtins
import numbers
import operator
import sys
import threading
import warnings

import numpy

from . import cuda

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
newaxis = None



def get_default_memory_pool():
    """The pool that device arrays are allocated from (:class:`tarnwell.host.cuda.MemoryPool`)."""
    return cuda.default_memory_pool


_NO_IMPLICIT_HOST_COPY = ("Implicit conversion to a NumPy array is not allowed. "
                          "Please use `.get()` to construct a NumPy array explicitly.")


class ndarray:
    """A device array: host memory that only queued device work may touch.

    ``ndarray(shape, dtype, memptr=pointer)`` wraps the memory at ``pointer``
    without a copy (a :class:`host_cuda.MemoryPointer`, e.g. over
    :class:`host_cuda.UnownedMemory`); without ``memptr`` it allocates on the
    current device. Basic indexing gives views that share memory.
    """

    __slots__ = ("_a", "_mem", "_memptr", "__weakref__")
    __array_ufunc__ = None  # NumPy ufuncs and operators hand device arrays back to us, which refuse them
    __hash__ = None

    def __init__(self, shape, dtype=float, memptr=None, strides=None, order="C"):
        dtype = _supported(dtype)
        if memptr is None:
            count = _count(shape)
            mem = cuda.Memory(count * dtype.itemsize)
            self._a = numpy.ndarray(shape, dtype, buffer=mem._bytes, strides=strides, order=order)
            self._mem, self._memptr = mem, cuda.MemoryPointer(mem, 0)
            return
        if not isinstance(memptr, cuda.MemoryPointer):
            raise TypeError(f"memptr must be a MemoryPointer, got {type(memptr).__name__}")
        nbytes = _extent(shape, dtype.itemsize, strides)
        if nbytes == 0:
            self._a = numpy.ndarray(shape, dtype, strides=strides, order=order)
        else:
            self._a = numpy.ndarray(shape, dtype, buffer=numpy.asarray(_ForeignMemory(memptr, nbytes)),
                                    strides=strides, order=order)
        self._mem, self._memptr = memptr.mem, memptr

    # --- description ---------------------------------------------------------

    shape = property(lambda self: self._a.shape)
    dtype = property(lambda self: self._a.dtype)
    ndim = property(lambda self: self._a.ndim)
    size = property(lambda self: self._a.size)
    nbytes = property(lambda self: self._a.nbytes)
    strides = property(lambda self: self._a.strides)
    itemsize = property(lambda self: self._a.itemsize)
    flags = property(lambda self: self._a.flags)
    device = property(lambda self: cuda.Device(self._mem.device_id))

    @property
    def data(self):
        if self._memptr is None:  # a view's pointer, made when first asked for
            self._memptr = cuda.MemoryPointer(self._mem, _address(self._a) - self._mem.ptr)
        return self._memptr
    T = property(lambda self: self.transpose())

    def __len__(self):
        if not self._a.ndim:
            raise TypeError("len() of unsized object")
        return self._a.shape[0]

    def __repr__(self):
        return repr(self.get())

    def __iter__(self):
        if not self._a.ndim:
            raise TypeError("iteration over a 0-d array")
        return (self[i] for i in range(self._a.shape[0]))

    def __str__(self):
        return str(self.get())

    def __array__(self, dtype=None, copy=None):
        raise TypeError(_NO_IMPLICIT_HOST_COPY)

    # --- views (no device work) ------------------------------------------------

    def _view(self, host_view):
        view = ndarray.__new__(ndarray)
        view._a, view._mem, view._memptr = host_view, self._mem, None
        return view

    def __getitem__(self, key):
        return self._view(self._a[_basic(key)])

    def transpose(self, *axes):
        if len(axes) == 1 and (axes[0] is None or isinstance(axes[0], (tuple, list))):
            axes = axes[0]
        return self._view(self._a.transpose(axes) if axes else self._a.transpose())

    def swapaxes(self, a, b):
        return self._view(self._a.swapaxes(a, b))

    def squeeze(self, axis=None):
        return self._view(self._a.squeeze(axis))

    def reshape(self, *shape, order="C"):
        if len(shape) == 1 and isinstance(shape[0], (tuple, list)):
            shape = shape[0]
        reshaped = self._a.reshape(shape, order=order)
        if not reshaped.size or numpy.may_share_memory(reshaped, self._a):
            return self._view(reshaped)
        # Not expressible as a view: a copy in stream order, as CuPy makes.
        target = reshaped.shape
        out = empty(target, self.dtype)
        src, dst = self._a, out._a
        cuda.submit(lambda: numpy.copyto(dst, src.reshape(target, order=order)))
        return out

    def ravel(self, order="C"):
        return self.reshape(-1, order=order)

    def view(self, dtype=None):
        return self._view(self._a.view() if dtype is None else self._a.view(dtype))

    # --- device work -------------------------------------------------------------

    def __setitem__(self, key, value):
        _on_current_device(value, self)
        target = self._a[_basic(key)]
        if isinstance(value, ndarray):
            if value._a.shape != target.shape:
                numpy.broadcast_to(_stand_in(value), target.shape)  # CuPy refuses at launch, too
            _submit_copy(target, value._a)
        else:
            _submit_fill(target, value)

    def fill(self, value):
        _on_current_device(self)
        _submit_fill(self._a, value)

    def copy(self, order="C"):
        out = empty(self.shape, self.dtype, order=order)
        src, dst = self._a, out._a
        cuda.submit(lambda: numpy.copyto(dst, src))
        return out

    def astype(self, dtype, order="K", casting=None, subok=None, copy=True):
        dtype = numpy.dtype(dtype)
        if not copy and dtype == self.dtype:
            return self
        _on_current_device(self)
        out = empty(self.shape, dtype, order="C" if order in ("K", "A") else order)
        _submit_copy(out._a, self._a)
        return out

    def set(self, arr, stream=None):
        """Upload ``arr`` (a host array of this shape and dtype) into this array."""
        if not isinstance(arr, numpy.ndarray):
            raise TypeError("Only numpy.ndarray can be set to cupy.ndarray")
        if arr.shape != self.shape:
            raise ValueError(f"Shape mismatch. Old shape: {self.shape}, new shape: {arr.shape}")
        if arr.dtype != self.dtype:
            raise TypeError(f"{arr.dtype} array cannot be set to {self.dtype} array")
        snapshot, dst = arr.copy(), self._a  # pageable memory is staged at once
        _submit_on(stream, lambda: numpy.copyto(dst, snapshot))

    # --- to the host ---------------------------------------------------------------

    def get(self, stream=None, order="C", out=None):
        """Copy to the host: waits for ``stream`` (by default the current stream of the array's device,
        which CuPy makes current for the copy)."""
        with cuda.Device(self._mem.device_id):
            (cuda.get_current_stream() if stream is None else stream).synchronize()
        if out is None:
            return numpy.array(self._a, order=order)
        if not isinstance(out, numpy.ndarray):
            raise TypeError("Only numpy.ndarray can be obtained from cupy.ndarray")
        if out.shape != self.shape or out.dtype != self.dtype:
            raise ValueError(f"Shape or dtype mismatch: out is {out.shape} {out.dtype}, "
                             f"the array {self.shape} {self.dtype}")
        out[...] = self._a
        return out

    def item(self):
        if self.size != 1:
            raise ValueError("can only convert an array of size 1 to a Python scalar")
        return self.get().item()

    def tolist(self):
        return self.get().tolist()

    def __bool__(self):
        if self.size != 1:
            raise ValueError("The truth value of an array with more than one element is ambiguous.")
        return bool(self.item())

    def __float__(self):
        return float(self.item())

    def __int__(self):
        return int(self.item())

    def __complex__(self):
        return complex(self.item())

    # --- reductions -----------------------------------------------------------------

    def max(self, axis=None, keepdims=False):
        return _kernel(numpy.max, self, axis=axis, keepdims=keepdims)

    def min(self, axis=None, keepdims=False):
        return _kernel(numpy.min, self, axis=axis, keepdims=keepdims)

    def sum(self, axis=None, dtype=None, keepdims=False):
        return _kernel(numpy.sum, self, axis=axis, dtype=dtype, keepdims=keepdims)

    def mean(self, axis=None, dtype=None, keepdims=False):
        return _kernel(numpy.mean, self, axis=axis, dtype=dtype, keepdims=keepdims)

    def any(self, axis=None, keepdims=False):
        return _kernel(numpy.any, self, axis=axis, keepdims=keepdims)

    def all(self, axis=None, keepdims=False):
        return _kernel(numpy.all, self, axis=axis, keepdims=keepdims)

    def clip(self, a_min=None, a_max=None):
        return clip(self, a_min, a_max)

    def round(self, decimals=0):
        return around(self, decimals)


def _operators():
    binary = {"add": numpy.add, "sub": numpy.subtract, "mul": numpy.multiply, "truediv": numpy.true_divide,
              "floordiv": numpy.floor_divide, "mod": numpy.remainder, "pow": numpy.power,
              "and": numpy.bitwise_and, "or": numpy.bitwise_or, "xor": numpy.bitwise_xor,
              "lshift": numpy.left_shift, "rshift": numpy.right_shift, "matmul": numpy.matmul}
    for name, ufunc in binary.items():
        def forward(self, other, ufunc=ufunc):
            return _binary(ufunc, self, other)

        def reflected(self, other, ufunc=ufunc):
            return _binary(ufunc, other, self)

        def in_place(self, other, ufunc=ufunc):
            return _binary(ufunc, self, other, out=self)

        setattr(ndarray, f"__{name}__", forward)
        setattr(ndarray, f"__r{name}__", reflected)
        if name != "matmul":  # no in-place matmul here
            setattr(ndarray, f"__i{name}__", in_place)
    comparisons = {"eq": numpy.equal, "ne": numpy.not_equal, "lt": numpy.less, "le": numpy.less_equal,
                   "gt": numpy.greater, "ge": numpy.greater_equal}
    for name, ufunc in comparisons.items():
        setattr(ndarray, f"__{name}__", lambda self, other, ufunc=ufunc: _binary(ufunc, self, other))
    unary = {"neg": numpy.negative, "pos": numpy.positive, "abs": numpy.absolute, "invert": numpy.invert}
    for name, ufunc in unary.items():
        setattr(ndarray, f"__{name}__", lambda self, ufunc=ufunc: _kernel(ufunc, self))


_operators()


# --- kernels ---------------------------------------------------------------------------

def _on_current_device(*arrays):
    """Refuses an operand on another device than the current one, as CuPy's kernels do where peer
    access between the two is unavailable (always, here)."""
    current = cuda.get_device_id()
    for array in arrays:
        if isinstance(array, ndarray) and array._mem.device_id != current:
            raise ValueError(f"The device where the array resides ({array._mem.device_id}) is different from the "
                             f"current device ({current}). Peer access is unavailable between these devices.")


class _Refused(Exception):
    """An operand that an operator hands back to Python (NotImplemented)."""


def _operand(value, for_operator=False):
    """What a kernel gets for ``value``: a device array's host memory, or a scalar."""
    if isinstance(value, ndarray):
        return value._a
    if isinstance(value, numpy.ndarray):
        raise TypeError(f"Unsupported type {type(value)}")
    if value is None or isinstance(value, (numbers.Number, numpy.generic)):
        return value
    if for_operator:
        raise _Refused
    raise TypeError(f"Unsupported type {type(value)}")


def _probe(value):
    """A zero-stride stand-in of a device array's shape and dtype: results' shapes and dtypes
    come from NumPy without touching the data."""
    if isinstance(value, numpy.ndarray):
        return numpy.broadcast_to(numpy.zeros((), value.dtype), value.shape)
    if isinstance(value, (list, tuple)):
        return type(value)(_probe(v) for v in value)
    return value


def _scalar_probe(hosts):
    return [numpy.zeros((), h.dtype) if isinstance(h, numpy.ndarray) else h for h in hosts]


def _stand_in(array):
    return _probe(array._a)


def _convert(args):
    out = []
    for value in args:
        if isinstance(value, (list, tuple)):
            out.append(type(value)(_operand(v) for v in value))
        else:
            out.append(_operand(value))
    return out


def _kernel(function, *args, **kwargs):
    """Run ``function`` (a NumPy function) as device work: the result is allocated now, filled later."""
    if _fusing.active:
        raise TypeError(f"{getattr(function, '__name__', 'this routine')} is not supported in a fused function: "
                        "CuPy fuses ufuncs, where and reductions only")
    _on_current_device(*(v for value in args for v in (value if isinstance(value, (list, tuple)) else (value,))))
    hosts = _convert(args)
    with cuda._quiet():
        if isinstance(function, numpy.ufunc) and function.signature is None and not kwargs:
            shape = numpy.broadcast_shapes(*(numpy.shape(h) for h in hosts))
            result_dtype = numpy.asarray(function(*_scalar_probe(hosts))).dtype
        else:
            probe = numpy.asarray(function(*_probe(hosts), **kwargs))
            shape, result_dtype = probe.shape, probe.dtype
    out = empty(shape, result_dtype)
    dst = out._a

    def run():
        numpy.copyto(dst, function(*hosts, **kwargs), casting="unsafe")

    cuda.submit(run)
    return out


def _binary(ufunc, left, right, out=None):
    try:
        hosts = [_operand(left, True), _operand(right, True)]
    except _Refused:
        return NotImplemented
    _on_current_device(left, right, out)
    if out is not None:
        dst = out._a
        if numpy.broadcast_shapes(*(numpy.shape(h) for h in hosts), dst.shape) != dst.shape:
            raise ValueError(f"non-broadcastable output operand with shape {dst.shape}")
        with cuda._quiet():
            ufunc(*_scalar_probe(hosts), out=numpy.zeros((), dst.dtype))  # casting refused now, as CuPy does
        cuda.submit(lambda: ufunc(*hosts, out=dst))
        return out
    return _kernel(ufunc, left, right)


try:
    _ComplexWarning = numpy.exceptions.ComplexWarning
except AttributeError:  # NumPy before 1.25
    _ComplexWarning = numpy.ComplexWarning


def _submit_copy(dst, src):
    """Queue an element-wise copy with conversion, as CuPy's copy kernel makes it."""
    if src.dtype.kind == "c" and dst.dtype.kind != "c":
        # CuPy warns when it launches the copy; the copy itself drops the imaginary part.
        warnings.warn("Casting complex values to real discards the imaginary part", _ComplexWarning, stacklevel=3)
        src = src.real
    cuda.submit(lambda: numpy.copyto(dst, src, casting="unsafe"))


def _submit_fill(target, value):
    if isinstance(value, numpy.ndarray) and value.ndim:
        raise ValueError("non-scalar numpy.ndarray cannot be used for fill")
    if isinstance(value, numpy.ndarray):
        value = value[()]
    if not isinstance(value, (numbers.Number, numpy.generic)):
        raise TypeError(f"Unsupported type {type(value)}")
    with cuda._quiet():
        numpy.zeros((), target.dtype)[()] = value  # a value the dtype cannot take fails here, not later
    cuda.submit(lambda: target.fill(value))


def _submit_on(stream, run):
    if stream is None:
        cuda.submit(run)
    else:
        with stream:
            cuda.submit(run)


def _supported(dtype):
    dtype = numpy.dtype(dtype)
    if dtype.kind not in "biufc":
        raise ValueError(f"Unsupported dtype {dtype}")
    return dtype


# --- helpers on shapes and memory ---------------------------------------------------

_BASIC = (int, numpy.integer, slice, type(Ellipsis), type(None))
_PLAIN = frozenset({int, slice, type(None)})


def _basic(key):
    """``key`` as NumPy index for a view; only basic indexing (ints, slices, ..., None)."""
    parts = key if type(key) is tuple else (key,)
    for part in parts:
        if type(part) not in _PLAIN and (isinstance(part, bool) or not isinstance(part, _BASIC)):
            raise IndexError(f"the host stand-in supports basic indexing only, got {type(part).__name__}")
    if Ellipsis not in parts:
        parts = parts + (Ellipsis,)  # a view even where every axis is indexed by an int
    return parts


def _address(host_array):
    return host_array.__array_interface__["data"][0]


def _count(shape):
    dims = (shape,) if isinstance(shape, numbers.Integral) else tuple(shape)
    count = 1
    for dim in dims:
        count *= operator.index(dim)
    return count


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
    dims = (shape,) if isinstance(shape, numbers.Integral) else tuple(shape)
    if 0 in dims:
        return 0
    if strides is None:
        return _count(dims) * itemsize
    return builtins.sum((dim - 1) * builtins.abs(step) for dim, step in zip(dims, strides)) + itemsize


# --- creation ---------------------------------------------------------------------------

def empty(shape, dtype=float, order="C"):
    """An uninitialised array on the current device."""
    return ndarray(shape, dtype, order=order)


def full(shape, fill_value, dtype=None, order="C"):
    if dtype is None:
        dtype = numpy.array(fill_value).dtype
    out = empty(shape, dtype, order=order)
    out.fill(fill_value)
    return out


def zeros(shape, dtype=float, order="C"):
    return full(shape, 0, dtype, order)


def ones(shape, dtype=float, order="C"):
    return full(shape, 1, dtype, order)


def empty_like(a, dtype=None, order="K", shape=None):
    return empty(a.shape if shape is None else shape, a.dtype if dtype is None else dtype)


def zeros_like(a, dtype=None, order="K", shape=None):
    return zeros(a.shape if shape is None else shape, a.dtype if dtype is None else dtype)


def ones_like(a, dtype=None, order="K", shape=None):
    return ones(a.shape if shape is None else shape, a.dtype if dtype is None else dtype)


def full_like(a, fill_value, dtype=None, order="K", shape=None):
    return full(a.shape if shape is None else shape, fill_value, a.dtype if dtype is None else dtype)


def array(obj, dtype=None, copy=True, order="K", ndmin=0):
    """A new device array: a device copy of a device array, or an upload of host data."""
    if isinstance(obj, ndarray):
        if not copy and (dtype is None or numpy.dtype(dtype) == obj.dtype):
            return obj
        out = obj.astype(obj.dtype if dtype is None else dtype)
    else:
        host = numpy.array(obj, dtype=dtype, order="C" if order in ("K", "A") else order, ndmin=ndmin)
        out = empty(host.shape, host.dtype)
        dst = out._a
        cuda.submit(lambda: numpy.copyto(dst, host))  # staged at once, copied in stream order
        return out
    return out if ndmin <= out.ndim else out.reshape((1,) * (ndmin - out.ndim) + out.shape)


def asarray(a, dtype=None, order=None):
    """Device arrays pass through (converted if ``dtype`` differs); host data is uploaded."""
    return array(a, dtype=dtype, copy=False, order=order or "K")


def ascontiguousarray(a, dtype=None):
    if isinstance(a, ndarray) and a._a.flags.c_contiguous and (dtype is None or numpy.dtype(dtype) == a.dtype):
        return a
    if isinstance(a, ndarray):
        out = empty(a.shape, a.dtype if dtype is None else dtype)
        out[...] = a
        return out
    return array(a, dtype=dtype, order="C")


def asnumpy(a, stream=None, order="C", out=None):
    """A host copy of a device array (waiting for the stream first); host data as ``numpy.asarray``."""
    if isinstance(a, ndarray):
        return a.get(stream=stream, order=order, out=out)
    if out is not None:
        out[...] = a
        return out
    return numpy.asarray(a, order=order)


def get_array_module(*args):
    """This module if any argument is a device array, else NumPy."""
    for arg in args:
        if isinstance(arg, ndarray):
            return sys.modules[__name__]
    return numpy


def arange(start, stop=None, step=1, dtype=None):
    return array(numpy.arange(start, stop, step, dtype=dtype) if stop is not None
                 else numpy.arange(start, dtype=dtype))


def linspace(start, stop, num=50, endpoint=True, retstep=False, dtype=None, axis=0):
    values = numpy.linspace(start, stop, num, endpoint=endpoint, retstep=retstep, dtype=dtype, axis=axis)
    if retstep:
        return array(values[0]), values[1]
    return array(values)


# --- functions over device arrays ------------------------------------------------------

def pad(array, pad_width, mode="constant", **kwargs):
    if mode not in ("constant", "edge"):
        raise NotImplementedError(f"the host stand-in pads with mode 'constant' or 'edge', not {mode!r}")
    return _kernel(lambda a: numpy.pad(a, pad_width, mode=mode, **kwargs), array)


def concatenate(arrays, axis=0, out=None, dtype=None):
    result = _kernel(lambda seq: numpy.concatenate(seq, axis=axis, dtype=dtype), list(arrays))
    return result if out is None else _into(out, result)


def stack(arrays, axis=0, out=None, dtype=None):
    result = _kernel(lambda seq: numpy.stack(seq, axis=axis, dtype=dtype), list(arrays))
    return result if out is None else _into(out, result)


def _into(out, result):
    out[...] = result
    return out


def clip(a, a_min=None, a_max=None, out=None):
    result = _kernel(numpy.clip, a, a_min, a_max)
    return result if out is None else _into(out, result)


def where(condition, x, y):
    if _fusing.active:
        return numpy.where(condition, x, y)
    return _kernel(numpy.where, condition, x, y)


def around(a, decimals=0, out=None):
    result = _kernel(lambda x: numpy.around(x, decimals), a)
    return result if out is None else _into(out, result)


round_ = around
round = around  # noqa: A001 - CuPy's own name


def _elementwise(ufunc):
    def apply(*args, out=None, dtype=None):
        kwargs = {} if dtype is None else {"dtype": dtype}
        if _fusing.active:  # inside a fused function's run: the operands are the memory itself
            return ufunc(*args, out=out, **kwargs)
        result = _kernel(ufunc, *args, **kwargs)
        return result if out is None else _into(out, result)

    apply.__name__ = ufunc.__name__
    return apply


rint = _elementwise(numpy.rint)
floor = _elementwise(numpy.floor)
ceil = _elementwise(numpy.ceil)
maximum = _elementwise(numpy.maximum)
minimum = _elementwise(numpy.minimum)
abs = absolute = _elementwise(numpy.absolute)  # noqa: A001
sqrt = _elementwise(numpy.sqrt)
matmul = _elementwise(numpy.matmul)
add = _elementwise(numpy.add)
subtract = _elementwise(numpy.subtract)
multiply = _elementwise(numpy.multiply)
divide = true_divide = _elementwise(numpy.true_divide)
isnan = _elementwise(numpy.isnan)
isfinite = _elementwise(numpy.isfinite)
fmin = _elementwise(numpy.fmin)
fmax = _elementwise(numpy.fmax)
logical_not = _elementwise(numpy.logical_not)


def dot(a, b, out=None):
    result = _kernel(numpy.dot, a, b)
    return result if out is None else _into(out, result)


def allclose(a, b, rtol=1e-05, atol=1e-08, equal_nan=False):
    """A 0-d device bool array, as CuPy gives."""
    return _kernel(lambda x, y: numpy.asarray(numpy.allclose(x, y, rtol, atol, equal_nan)), a, b)


def array_equal(a1, a2, equal_nan=False):
    """A 0-d device bool array, as CuPy gives."""
    return _kernel(lambda x, y: numpy.asarray(numpy.array_equal(x, y, equal_nan=equal_nan)), a1, a2)


def max(a, axis=None, keepdims=False):  # noqa: A001
    _fusing.reduced |= _fusing.active
    return a.max(axis=axis, keepdims=keepdims)


def min(a, axis=None, keepdims=False):  # noqa: A001
    _fusing.reduced |= _fusing.active
    return a.min(axis=axis, keepdims=keepdims)


def sum(a, axis=None, dtype=None, keepdims=False):  # noqa: A001
    _fusing.reduced |= _fusing.active
    return a.sum(axis=axis, dtype=dtype, keepdims=keepdims)


def mean(a, axis=None, dtype=None, keepdims=False):
    _fusing.reduced |= _fusing.active
    return a.mean(axis=axis, dtype=dtype, keepdims=keepdims)


amax, amin = max, min


# --- fused kernels ----------------------------------------------------------------------

class _Fusing(threading.local):
    active = False
    reduced = False  # a reduction ran inside the fused function being traced


_fusing = _Fusing()
_FUSED_ARGUMENTS = (ndarray, numpy.generic, int, float, complex, bool, type(None))


def fuse(*args, **kwargs):
    """``cupy.fuse``: ``@fuse``, ``@fuse()`` or ``@fuse(kernel_name=...)`` on a function of arrays and scalars.

    A call with a device array among its arguments is one queued kernel: the function runs
    when the kernel does, on the arrays' memory, so assignments to ``x[...]`` and in-place
    operators write into the arrays passed in. Its results (elementwise over the broadcast
    shape, or a whole-array reduction) are allocated at the call. Inside, only ufuncs
    (operators included), ``where``, ``astype`` and reductions are allowed, as CuPy traces
    nothing else. Without a device array the function is called as is. A kernel without a
    reduction (none returned, and no ``cupy`` reduction called inside) runs on blocks of
    FUSED_BLOCK elements in turn, each element on its own as on a GPU.
    """
    def wrap(func):
        return _Fused(func, kwargs.get("kernel_name") or func.__name__)

    if len(args) == 1 and callable(args[0]) and not kwargs:
        return wrap(args[0])
    return wrap


class _Fused:
    def __init__(self, func, name):
        self.func = func
        self.name = name
        # argument kinds -> (result dtypes and whether each is a reduction, whether the kernel
        # reduces at all and so runs on whole arrays)
        self._traces = {}

    def __repr__(self):
        return f"<Fusion {self.name!r}>"

    def __call__(self, *args):
        if not builtins.any(isinstance(arg, ndarray) for arg in args):
            return self.func(*args)
        for arg in args:
            if not isinstance(arg, _FUSED_ARGUMENTS):
                raise TypeError(f"Invalid argument type for '{self.name}': "
                                f"({', '.join(repr(type(a)) for a in args)})")
        shapes = [arg.shape for arg in args if isinstance(arg, ndarray)]
        shape = numpy.broadcast_shapes(*shapes)
        results, whole = self._traced(args)
        outputs = [empty(() if reduced else shape, result_dtype) for result_dtype, reduced in results]
        hosts = [arg._a if isinstance(arg, ndarray) else arg for arg in args]
        targets = [out._a for out in outputs]
        func = self.func

        def run():
            for part, part_targets in ([(hosts, targets)] if whole else _blocks(hosts, targets, shape)):
                for target, result in zip(part_targets, _values(_run_fused(func, part))):
                    numpy.copyto(target, result, casting="unsafe")

        cuda.submit(run)
        if not outputs:
            return None
        return outputs[0] if len(outputs) == 1 and not isinstance(results, tuple) else tuple(outputs)

    def _traced(self, args):
        """The results' dtypes, from one run on single-element stand-ins of the arguments."""
        key = tuple((arg.dtype.char, arg.ndim) if isinstance(arg, ndarray) else type(arg) for arg in args)
        if key not in self._traces:
            probes = [numpy.zeros((1,) * arg.ndim, arg.dtype) if isinstance(arg, ndarray) else arg for arg in args]
            _fusing.reduced = False
            with cuda._quiet():
                value = _run_fused(self.func, probes)
            ndim = builtins.max(arg.ndim for arg in args if isinstance(arg, ndarray))
            found = [(numpy.asarray(v).dtype, numpy.ndim(v) < ndim) for v in _values(value)]
            whole = _fusing.reduced or builtins.any(reduced for _, reduced in found)
            self._traces[key] = (tuple(found) if isinstance(value, tuple) else found), whole
        return self._traces[key]


# Elements of one block of an elementwise fused kernel: its temporaries stay in a core's cache.
FUSED_BLOCK = 32768


def _blocks(hosts, targets, shape):
    """The operands and results of an elementwise fused kernel in blocks of rows along its first axis.

    A kernel is one pass over memory on a GPU, each element on its own, whatever its size;
    run on whole host arrays, every temporary would be as large as the frame, and a frame
    would cost more per element than a window."""
    row = _count(shape[1:]) if shape else 0
    if not shape or shape[0] < 2 or row * shape[0] <= FUSED_BLOCK:
        yield hosts, targets
        return
    full = [numpy.broadcast_to(h, shape) if isinstance(h, numpy.ndarray) and h.ndim and h.shape != shape else h
            for h in hosts]
    step = builtins.max(1, FUSED_BLOCK // builtins.max(row, 1))
    for start in range(0, shape[0], step):
        rows = slice(start, start + step)
        yield ([h[rows] if isinstance(h, numpy.ndarray) and h.ndim else h for h in full],
               [t[rows] for t in targets])


def _values(value):
    """A fused function's results as a sequence: its tuple, its one value, or none."""
    return value if isinstance(value, tuple) else (() if value is None else (value,))


def _run_fused(func, hosts):
    saved = _fusing.active
    _fusing.active = True
    try:
        return func(*hosts)
    finally:
        _fusing.active = saved
