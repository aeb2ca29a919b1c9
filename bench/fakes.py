"""No-op stand-ins for CuPy, ONNX Runtime, NumPy and OpenCV.

With these in a module's globals, a benchmark times what the upscaler and the
encoder do themselves. Every call they receive returns at once, and nearly all
of them are C callables, so next to no measured time is spent in here. A C type
or builtin stored as a class attribute is not a descriptor: the interpreter
calls it with the key (and value) alone, without the instance.
"""

import itertools
import operator
import types

import numpy

Namespace = types.SimpleNamespace


def returning(value):
    """A C callable that takes no arguments and returns ``value``."""
    return itertools.repeat(value).__next__


def identity_for(*objects):
    """A C callable that returns its one argument, for these (hashable) objects."""
    return {obj: obj for obj in objects}.__getitem__


class NoopArray(Namespace):
    """A device array with a shape and a dtype but no elements.

    Indexing returns the key (``tuple(key)`` is the key itself), and item
    assignment keeps nothing (``operator.is_`` takes any two objects).
    """

    __getitem__ = tuple
    __setitem__ = operator.is_


_DEVICE_MEMORY = Namespace(ptr=0x10000)


# Arrays are made once per shape and dtype and kept (nothing is ever written to
# them): allocating (cp.empty) or wrapping memory (cp.ndarray) costs a lookup.
_arrays = {}


def _array(shape, dtype=float, memptr=None):
    array = _arrays.get((shape, dtype))
    if array is None:
        array = _arrays[shape, dtype] = NoopArray(shape=shape, ndim=len(shape), dtype=dtype, data=_DEVICE_MEMORY)
    return array


def device_image(shape):
    return _array(shape, numpy.uint8)


class _Device:
    """What ``cuda.Device(0)`` gives: a ``with`` block that does nothing."""

    __slots__ = ()
    __enter__ = tuple  # () -> ()
    __exit__ = slice  # (type, value, traceback) -> a slice, ignored


# The current stream, already idle: waiting for it returns at once.
_STREAM = Namespace(synchronize=returning(None))


def cupy():
    """The part of CuPy that the upscaler and the encoder use."""
    return Namespace(
        empty=_array,
        ndarray=_array,
        float32=numpy.float32,
        float16=numpy.float16,
        float64=numpy.float64,
        int32=numpy.int32,
        int64=numpy.int64,
        uint8=numpy.uint8,
        # C functions that take (ptr, 0, None) and (mem, 0) and only return a small int.
        cuda=Namespace(
            UnownedMemory=pow,
            MemoryPointer=operator.is_,
            get_current_stream=returning(_STREAM),
            Device={0: _Device()}.__getitem__,
            # getDevice() gives the device, setDevice(0) takes it back; both C callables.
            runtime=Namespace(getDevice=int, setDevice=operator.index),
        ),
    )


# ---- ONNX Runtime ---------------------------------------------------------------------------


class _SessionOptions(Namespace):
    add_session_config_entry = operator.is_  # (key, value)


def _output_value(shape):
    return Namespace(shape=returning(shape), data_type=returning("tensor(float)"), data_ptr=returning(0x20000))


def _session(io):
    return Namespace(
        get_inputs=returning([Namespace(name="input")]),
        get_outputs=returning([Namespace(name="output")]),
        io_binding=returning(io),
        get_providers=returning(["CUDAExecutionProvider", "CPUExecutionProvider"]),
        run_with_iobinding=id,
    )


def fixed_binding(output_shape):
    """An IO binding whose run always gives one output of ``output_shape``."""
    return Namespace(
        clear_binding_inputs=returning(None),
        clear_binding_outputs=returning(None),
        bind_input=dict,  # takes the keywords and keeps nothing
        bind_output=dict,
        get_outputs=returning([_output_value(output_shape)]),
    )


def scaled_binding(scale):
    """An IO binding whose output follows the bound input: (1, C, H, W) gives
    (1, C, scale*H, scale*W), as a real upscaler's does when frames change size."""
    outputs = [None]  # what get_outputs() returns, refilled by each bind_input
    by_shape = {}

    def bind_input(name, device_type, device_id, element_type, shape, buffer_ptr):
        value = by_shape.get(shape)
        if value is None:
            n, c, h, w = shape
            value = by_shape[shape] = _output_value((n, c, h * scale, w * scale))
        outputs[0] = value

    binding = fixed_binding(None)
    binding.bind_input = bind_input
    binding.get_outputs = returning(outputs)
    return binding


def onnxruntime(make_binding):
    """ONNX Runtime whose sessions run nothing; each session gets ``make_binding()``."""

    def inference_session(model, sess_options, providers, provider_options):
        return _session(make_binding())

    return Namespace(
        SessionOptions=_SessionOptions,
        GraphOptimizationLevel=Namespace(ORT_ENABLE_ALL=99, ORT_DISABLE_ALL=0),
        InferenceSession=inference_session,
    )


# ---- the encoder's libraries ------------------------------------------------------------------


class HostImage:
    """What the array library's host copy gives: only ``dtype`` is read."""

    __slots__ = ("dtype",)

    def __init__(self, dtype):
        self.dtype = dtype


def encoder_globals():
    """A device image, and globals for the encoder module that take it: its host
    copy is 8-bit, the sample-type helpers return that copy, and OpenCV encodes
    nothing."""
    device = object()
    host = HostImage("uint8")
    result = (True, Namespace(tobytes=returning(b"encoded")))

    def imencode(ext, image, params):
        return result

    same = identity_for(host)
    return device, {
        "cp": Namespace(asnumpy={device: host}.__getitem__),
        "np": Namespace(uint8="uint8"),
        "cv2": Namespace(
            imencode=imencode, IMWRITE_JPEG_QUALITY=1, IMWRITE_PNG_COMPRESSION=16, IMWRITE_TIFF_COMPRESSION=259
        ),
        "to_uint8": same,
        "to_uint16": same,
    }
