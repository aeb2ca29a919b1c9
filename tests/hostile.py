"""Stand-ins that misbehave on request, and the helpers that the tests of failure paths share.

The runtime stand-in is the part of onnxruntime that ModelEnlarger touches, all in host memory:
its session's one output is a fixed (1, 3, 8, 10) float32 image. Every member can be replaced
through keyword arguments, so a test plants exactly one fault. Nothing here keeps a record of
calls: the same objects serve thousands of calls in the leak checks.
"""

import traceback
import types

import numpy

SOURCES = {"upscale/model_enlarger", "io/rasterpack"}
UPSCALER = "tarnwell.upscale.model_enlarger.ModelEnlarger."
RASTERPACK = "tarnwell.io.rasterpack.rasterpack"


class Planted(Exception):
    """What the stand-ins raise, so that a test tells it from anything else."""


def planted(*_args, **_kwargs):
    raise Planted("planted")


def gives(value):
    return lambda *_args, **_kwargs: value


def entries(error, sources=SOURCES):
    """(dotted name, line) of each traceback entry that our modules (those of `sources`) added,
    outermost first."""
    return [(entry.name, entry.lineno) for entry in traceback.extract_tb(error.__traceback__)
            if entry.filename in sources]


def upscaler_entries(error):
    """(function name, line) of each traceback entry that the upscaler module added, outermost first."""
    return [(name.rpartition(".")[2], line) for name, line in entries(error, {"upscale/model_enlarger"})]


def caught(call):
    """The exception that `call` raises."""
    try:
        call()
    except BaseException as error:  # noqa: B036 - the tests look at whatever comes out
        return error
    raise AssertionError("no exception")


def quietly(call, *expected):
    """`call` with the exceptions it is expected to raise swallowed, for the leak checks."""

    def run():
        try:
            call()
        except expected:
            pass

    return run


class Swapped:
    """`real` seen through, with the attributes of `replaced` in place of its own; a name in
    `missing` is not there at all."""

    def __init__(self, real, missing=(), **replaced):
        self._real = real
        self._missing = missing
        vars(self).update(replaced)

    def __getattr__(self, name):
        if name in self._missing:
            raise AttributeError(name)
        return getattr(self._real, name)


class Text(str):
    """A str subclass: exact-type admission refuses it where a str is asked for."""


class Number(int):
    """An int subclass: exact-type admission refuses it where an int is asked for."""


class Raising:
    """An object whose comparisons, truth value, index, hash, length and attributes raise."""

    def _raise(self, *_args):
        raise Planted("planted")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __bool__ = __index__ = __len__ = _raise
    __hash__ = __iter__ = __getitem__ = _raise

    def __getattr__(self, name):
        raise Planted(name)


class Replaceable:
    """Instances take replacements for their methods as keyword arguments."""

    def __init__(self, **replaced):
        vars(self).update(replaced)


class Options(Replaceable):
    """SessionOptions; `refuse` names the one setting that raises."""

    def __init__(self, refuse=None, **replaced):
        object.__setattr__(self, "_refuse", refuse)
        super().__init__(**replaced)

    def __setattr__(self, name, value):
        if name == self._refuse:
            raise Planted(name)
        object.__setattr__(self, name, value)

    def add_session_config_entry(self, key, value):
        pass


class Output(Replaceable):
    """An output value over host memory that it owns."""

    def __init__(self, **replaced):
        self.array = numpy.arange(240, dtype=numpy.float32).reshape(1, 3, 8, 10)
        super().__init__(**replaced)

    def shape(self):
        return list(self.array.shape)

    def data_type(self):
        return "tensor(float)"

    def data_ptr(self):
        return self.array.ctypes.data


class IOBinding(Replaceable):
    def __init__(self, output=None, **replaced):
        self.output = output or Output()
        super().__init__(**replaced)

    def clear_binding_inputs(self):
        pass

    def clear_binding_outputs(self):
        pass

    def bind_input(self, name, device_type, device_id, element_type, shape, buffer_ptr):
        pass

    def bind_output(self, name, device_type, device_id):
        pass

    def get_outputs(self):
        return [self.output]


class Session(Replaceable):
    def __init__(self, io=None, **replaced):
        self.io = io or IOBinding()
        super().__init__(**replaced)

    def get_inputs(self):
        return [types.SimpleNamespace(name="input")]

    def get_outputs(self):
        return [types.SimpleNamespace(name="output")]

    def io_binding(self):
        return self.io

    def get_providers(self):
        return ["CUDAExecutionProvider", "CPUExecutionProvider"]

    def run_with_iobinding(self, io):
        pass


class Runtime(Replaceable):
    GraphOptimizationLevel = types.SimpleNamespace(ORT_ENABLE_ALL=99, ORT_DISABLE_ALL=0)

    def __init__(self, session=None, options=None, **replaced):
        self.session = session or Session()
        self.options = options or Options()
        super().__init__(**replaced)

    def SessionOptions(self):
        return self.options

    def InferenceSession(self, model, sess_options, providers, provider_options):
        return self.session


class LyingSequence:
    """Says it holds one item, then has none."""

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise IndexError(index)


def vectorcall(function, args, kwnames=None):
    """`function` called through PyObject_Vectorcall as a C caller would: `args` holds the
    positional arguments and then the values of `kwnames`, whatever their types."""
    import ctypes

    nargs = len(args) - (len(kwnames) if kwnames else 0)
    names = ctypes.c_void_p(id(kwnames)) if kwnames is not None else None
    if hasattr(ctypes.pythonapi, "PyObject_Vectorcall"):
        call = ctypes.pythonapi.PyObject_Vectorcall
        call.restype = ctypes.py_object
        call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
        stack = (ctypes.py_object * max(len(args), 1))(*args)
        return call(function, ctypes.cast(stack, ctypes.c_void_p), nargs, names)
    # 3.10 has it only inline. PyObject_VectorcallMethod finds `function` in the instance dict of
    # args[0] and hands it the rest of the arguments unchanged.
    holder = _Holder()
    holder.function = function
    call = ctypes.pythonapi.PyObject_VectorcallMethod
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    stack = (ctypes.py_object * (len(args) + 1))(holder, *args)
    return call("function", ctypes.cast(stack, ctypes.c_void_p), nargs + 1, names)


class _Holder:
    pass
