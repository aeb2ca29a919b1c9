"""Argument binding and admission of every callable under arbitrary arguments.

A small model of the binding rules (positional-or-keyword parameters, the fixed TypeError texts) and
of exact-type admission predicts for each drawn call either the TypeError, at the definition line, or
that the body runs. A body that runs may succeed or fail with whatever the arguments or the libraries
raise, but its traceback entry names a statement of the body, and no SystemError (a broken C-API
contract) ever comes out. Calls go through the ordinary call, `__call__`, functools.partial and a bare
vectorcall, which alone can pass keywords that are not strings or that repeat.
"""

import functools
import os

import numpy
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from hostile import RASTERPACK, UPSCALER, Number, Raising, Runtime, Text, entries, vectorcall
from tarnwell.host import cupy as cp

settings.register_profile("entry-points", derandomize=True, database=None, deadline=None, max_examples=150,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
FUZZ = settings.get_profile("entry-points")

SUBCLASS_NOTE = ". Subclasses of built-in types are refused here; pass an instance of the exact type"
HEAP_TYPE = 1 << 9


class Data(bytes):
    pass


class Items(list):
    pass


def type_name(kind):
    """The name that C code reads from the type object (tp_name)."""
    if kind.__flags__ & HEAP_TYPE or kind.__module__ == "builtins":
        return kind.__name__
    return f"{kind.__module__}.{kind.__name__}"


class Signature:
    """What binding and admission decide for a call: the TypeError text, or None (the body runs)."""

    def __init__(self, name, params, ndefaults, admitted=None):
        self.name, self.params, self.ndefaults = name, params, ndefaults
        self.admitted = admitted or {}  # parameter -> (type, None allowed)

    def count_error(self, given):
        nmax, nmin = len(self.params), len(self.params) - self.ndefaults
        expected = nmin if given < nmin else nmax
        bound = "exactly" if nmin == nmax else "at least" if given < nmin else "at most"
        return (f"{self.name}() takes {bound} {expected} positional argument{'' if expected == 1 else 's'} "
                f"({given} given)")

    def refusal(self, args, keywords):
        """`keywords` is a list of (key, value) pairs in call order."""
        if len(args) > len(self.params):
            return self.count_error(len(args))
        bound = dict(zip(self.params, args))
        for key, value in keywords:
            if not isinstance(key, str):
                return f"{self.name}() keywords must be strings"
            if key not in self.params:
                return f"{self.name}() got an unexpected keyword argument '{key}'"
            if key in bound:
                return f"{self.name}() got multiple values for keyword argument '{key}'"
            bound[key] = value
        if any(param not in bound for param in self.params[:len(self.params) - self.ndefaults]):
            return self.count_error(len(args))
        for param, (kind, none_allowed) in self.admitted.items():
            value = bound.get(param, self.default(param))
            if type(value) is not kind and not (none_allowed and value is None):
                note = SUBCLASS_NOTE if isinstance(value, kind) else ""
                return (f"Argument '{param}' has incorrect type (expected {kind.__name__}, "
                        f"got {type_name(type(value))}){note}")
        return None

    def default(self, param):
        return DEFAULTS[self.name][param]

    def default_values(self):
        return dict(DEFAULTS[self.name])


DEFAULTS = {
    "__init__": {"model_path": None, "model_bytes": None, "device_id": 0, "provider_options": None},
    "rasterpack": {"ext": ".png", "param": -1, "swap_rb": False},
}

# (signature, dotted name, definition line, lines of its body)
INIT = (Signature("__init__", ["self", "model_path", "model_bytes", "device_id", "provider_options"], 4,
                  {"model_path": (str, True), "model_bytes": (bytes, True), "device_id": (int, False),
                   "provider_options": (list, True)}), UPSCALER + "__init__", 12, range(28, 120))
METHODS = {
    "_ensure_buffers": (Signature("_ensure_buffers", ["self", "input_shape"], 0), 124, range(130, 138)),
    "pre_process": (Signature("pre_process", ["self", "input_frame"], 0), 138, range(150, 171)),
    "post_process": (Signature("post_process", ["self", "output_frame"], 0), 173, range(184, 195)),
    "get": (Signature("get", ["self", "image"], 0), 197, range(206, 243)),
}
RASTERPACK_SIGNATURE = Signature("rasterpack", ["image", "ext", "param", "swap_rb"], 3,
                                 {"ext": (str, False), "param": (int, False)})
RASTERPACK_LINES = range(21, 51)


# --- what the calls are made of --------------------------------------------------------------------

# Every dtype a device array can have (CuPy has no object or string arrays).
DTYPES = [numpy.uint8, numpy.uint16, numpy.int8, numpy.int64, numpy.float16, numpy.float32, numpy.float64,
          numpy.bool_, numpy.complex64]
DIMENSION = st.one_of(st.integers(-2, 6), st.sampled_from([2 ** 40, 2 ** 62, 2 ** 63, 2 ** 64, 10 ** 30, -2 ** 63]))
SHAPE = st.one_of(st.tuples(DIMENSION, DIMENSION), st.tuples(DIMENSION, DIMENSION, DIMENSION),
                  st.lists(st.integers(0, 5), max_size=5).map(tuple))


@st.composite
def device_images(draw):
    shape = draw(st.one_of(st.tuples(st.integers(0, 5), st.integers(0, 5)),
                           st.tuples(st.integers(0, 5), st.integers(0, 5), st.integers(1, 5)),
                           st.tuples(st.just(1), st.integers(1, 5), st.integers(0, 4), st.integers(0, 4)),
                           st.lists(st.integers(0, 3), max_size=5).map(tuple)))
    dtype = draw(st.sampled_from(DTYPES))
    values = numpy.arange(int(numpy.prod(shape)), dtype=numpy.int64).reshape(shape) % 7
    return cp.asarray(values.astype(dtype))


VALUES = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-2 ** 70, 2 ** 70), st.just(10 ** 5000),
    st.floats(), st.text(max_size=6), st.binary(max_size=6), st.sampled_from([".png", "JPG", "x.tif", "bmp", ""]),
    st.builds(Text, st.sampled_from(["png", "jpg", ""])), st.builds(Number, st.integers(-1, 5)),
    st.builds(Data, st.binary(max_size=3)), st.builds(Items, st.lists(st.integers(), max_size=2)),
    st.lists(st.dictionaries(st.text(max_size=3), st.text(max_size=3), max_size=2), max_size=3),
    st.builds(Raising), st.builds(object), st.sampled_from([numpy.int64(3), numpy.float32(2.5), numpy.bool_(True)]),
    SHAPE, device_images(),
)
NAMES = ["self", "model_path", "model_bytes", "device_id", "provider_options", "input_shape", "input_frame",
         "output_frame", "image", "ext", "param", "swap_rb", "format", "shape"]
KEYS = st.one_of(st.sampled_from(NAMES), st.text(max_size=4), st.builds(Text, st.sampled_from(NAMES)))
ODD_KEYS = st.one_of(KEYS, st.integers(), st.none(), st.binary(max_size=2))


def python_call(function, args, keywords, path):
    kwargs = dict(keywords)
    if path == "call":
        return function(*args, **kwargs)
    if path == "__call__":
        return function.__call__(*args, **kwargs)
    return functools.partial(function, *args)(**kwargs)


PREFERRED = {
    "image": device_images(), "input_frame": device_images(), "output_frame": device_images(), "input_shape": SHAPE,
    "ext": st.sampled_from([".png", "JPG", "jpeg", "x.TIF", "tiff", "bmp", "", ".", "P\u00c9NG", "\u0130.jpg"]),
    "param": st.integers(-2, 101), "swap_rb": st.booleans(),
    "model_path": st.text(max_size=6), "model_bytes": st.binary(max_size=8),
    "device_id": st.one_of(st.integers(-1, 8), st.just(10 ** 5000)),
    "provider_options": st.lists(st.dictionaries(st.text(max_size=3), st.text(max_size=3), max_size=2), max_size=3),
}


@st.composite
def calls(draw, params, required=()):
    """(args, keywords, path): positional values, (key, value) pairs and how the call is made.
    Half the calls bind `params` (each by position or by keyword, or left out), with values of the
    admitted kinds among others; the rest are anything. Only a bare vectorcall passes keys that are
    not strings, or one key twice."""
    path = draw(st.sampled_from(["call", "__call__", "partial", "vectorcall"]))

    def value(param):
        return draw(PREFERRED[param] if param in PREFERRED and draw(st.integers(0, 3)) else VALUES)

    if draw(st.booleans()):
        count = draw(st.integers(0, len(params)))
        args = [value(param) for param in params[:count]]
        keys = [param for param in params[count:] if param in required or draw(st.booleans())]
        return args, [(key, value(key)) for key in draw(st.permutations(keys))], path
    args = draw(st.lists(VALUES, max_size=5))
    keys = draw(st.lists(ODD_KEYS if path == "vectorcall" else KEYS, max_size=4,
                         unique=path != "vectorcall"))
    return args, [(key, draw(VALUES)) for key in keys], path


def run(function, args, keywords, path):
    try:
        if path == "vectorcall":
            return vectorcall(function, [*args, *(value for _, value in keywords)],
                              tuple(key for key, _ in keywords)), None
        return python_call(function, args, keywords, path), None
    except Exception as error:  # what comes out is judged below
        return None, error


def check(signature, dotted, definition_line, body_lines, args, keywords, path, result, error):
    """Returns True when the body ran."""
    refusal = signature.refusal(args, keywords)
    if refusal is not None:
        assert type(error) is TypeError and str(error) == refusal, (refusal, error)
        assert entries(error) == [(dotted, definition_line)]
        return False
    if error is not None:
        assert not isinstance(error, SystemError), error
        found = entries(error)
        assert found and found[0][0] == dotted and found[0][1] in body_lines, (error, found)
    return True


# --- the callables ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def up(upscaler_module, x2_model_bytes):
    return upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)


@pytest.fixture(scope="module")
def empty_folder(tmp_path_factory):
    """The working folder while a drawn model_path is opened: relative names find nothing."""
    folder = tmp_path_factory.mktemp("nothing-here")
    cwd = os.getcwd()
    os.chdir(folder)
    yield folder
    os.chdir(cwd)


@FUZZ
@given(data=st.data(), bound=st.booleans())
def test_methods(up, upscaler_module, data, bound):
    for name, (signature, definition_line, body_lines) in METHODS.items():
        args, keywords, path = data.draw(calls(signature.params[bound:], signature.params[bound:]), label=name)
        function = getattr(up if bound else upscaler_module.ModelEnlarger, name)
        full_args = [up, *args] if bound else args
        result, error = run(function, args, keywords, path)
        if check(signature, UPSCALER + name, definition_line, body_lines, full_args, keywords, path, result, error):
            if error is None and bound and name != "_ensure_buffers":
                assert type(result) is cp.ndarray


@FUZZ
@given(call=calls(INIT[0].params[1:]), through_the_class=st.booleans())
def test_constructor(upscaler_module, empty_folder, call, through_the_class):
    args, keywords, path = call
    cls = upscaler_module.ModelEnlarger
    instance = cls.__new__(cls)
    module_vars = vars(upscaler_module)
    saved = module_vars["onnxruntime"]
    module_vars["onnxruntime"] = Runtime()  # binding and admission are the subject: sessions come for free
    try:
        if through_the_class and path != "vectorcall":  # the class's own call makes a dict of the keywords
            result, error = run(cls, args, keywords, path)
            instance = result if error is None else instance
        else:
            result, error = run(cls.__init__, [instance, *args], keywords, path)
    finally:
        module_vars["onnxruntime"] = saved
    signature, dotted, definition_line, body_lines = INIT
    if not check(signature, dotted, definition_line, body_lines, [instance, *args], keywords, path, result, error):
        return
    given_args = {**signature.default_values(), **dict(zip(signature.params[1:], args)), **dict(keywords)}
    if given_args["provider_options"] is None and abs(given_args["device_id"]) >= 10 ** 4300:
        # str() of the device number refuses more than 4300 digits
        assert type(error) is ValueError and entries(error) == [(dotted, 31)]
    elif given_args["model_bytes"] is None and given_args["model_path"] is None:
        assert type(error) is ValueError and str(error) == "model_path or model_bytes is required"
    elif given_args["model_bytes"] is None and error is not None:  # a drawn path may even name a file
        assert isinstance(error, (OSError, ValueError)) and entries(error) == [(dotted, 47)]
    else:
        assert error is None and instance.device_id is given_args["device_id"]


FORMATS = {"jpg": b"\xff\xd8", "jpeg": b"\xff\xd8", "png": b"\x89PNG", "tiff": (b"II*", b"MM\x00"),
           "tif": (b"II*", b"MM\x00")}


@FUZZ
@given(call=calls(RASTERPACK_SIGNATURE.params, ["image"]))
def test_rasterpack(rasterpack_module, call):
    args, keywords, path = call
    rasterpack = rasterpack_module.rasterpack
    result, error = run(rasterpack, args, keywords, path)
    if not check(RASTERPACK_SIGNATURE, RASTERPACK, 9, RASTERPACK_LINES, args, keywords, path, result, error):
        return
    ext = dict(zip(RASTERPACK_SIGNATURE.params, args), **dict(keywords)).get("ext", ".png")
    chosen = next((name for name in FORMATS if name in ext.lower()), None)
    if error is None:
        assert chosen is not None and type(result) is bytes and result.startswith(FORMATS[chosen])
    elif chosen is None and entries(error)[0][1] > 23:
        assert type(error) is ValueError and str(error) == "Unsupported image format: " + ext
