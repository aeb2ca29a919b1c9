"""Each entry point, on its success paths and on the failure paths that its arguments choose, run
thousands of times: traced memory and the reference counts of the arguments stay flat.

Failure paths that stand-in dependencies choose are checked with their stand-ins in
test_hostile_dependencies.py; the constructor's paths, get's runtime failures and the plain encodings
are checked beside their functional tests (test_upscaler_*.py, test_rasterpack.py).
"""

import json

import numpy
import pytest

from childproc import run_python
from hostile import Planted, Raising, vectorcall
from images import counting_image

pytestmark = pytest.mark.native


class Frame:
    """A frame that has a shape and nothing that works beyond it."""

    def __init__(self, shape, ndim=None):
        self.shape = shape
        if ndim is not None:
            self.ndim = ndim

    def __getitem__(self, index):
        raise Planted(index)


class NoHeight:
    """A three-element shape whose height cannot be read."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 0:
            raise Planted("height")
        return 3


class FiveChannels:
    """A model output of five channels whose planes past the colour ones cannot be read."""

    def __init__(self):
        self.array = numpy.ones((1, 5, 2, 2), numpy.float32)
        self.shape, self.dtype = self.array.shape, self.array.dtype

    def __getitem__(self, index):
        if index[1] >= 3:
            raise Planted(index)
        return self.array[index]


class UnknownType:
    shape = (1, 3, 2, 2)
    dtype = "no such type"


def alternating(up, cp):
    shapes = [(4, 5, 3), (6, 5, 3)]

    def call():
        shapes.reverse()
        up._ensure_buffers(shapes[0])

    return call, [up, *shapes]


def after_a_buffer(up, cp):
    up._ensure_buffers((4, 5, 3))
    shape = (4, Raising(), 3)
    return lambda: up._ensure_buffers(shape), [up, shape, up.input_buffer]


def argument(method, value, **kwargs):
    """A call of `method` of the upscaler (or rasterpack) with `value`, watched."""

    def build(up, cp, rasterpack):
        made = value(cp) if callable(value) else value
        target = rasterpack if method == "rasterpack" else getattr(up, method)
        return (lambda: target(made, **kwargs)), [up, made, *kwargs.values()]

    return build


def upscaler_call(make):
    return lambda up, cp, rasterpack: make(up, cp)


def encode(*args, **kwargs):
    """rasterpack(<a 4x5x3 uint8 image>, *args, **kwargs), or with the image that `args[0]` makes."""

    def build(up, cp, rasterpack):
        made = args[0](cp) if args and callable(args[0]) else counting_image()
        rest = args[1:] if args and callable(args[0]) else args
        return (lambda: rasterpack(made, *rest, **kwargs)), [made, *rest, *kwargs.values()]

    return build


def direct(name, args, kwnames):
    """A vectorcall as a C caller makes it, keywords of any type included."""

    def build(up, cp, rasterpack):
        target = rasterpack if name == "rasterpack" else getattr(type(up), name)
        stack = [up, *args] if name != "rasterpack" else list(args)
        return (lambda: vectorcall(target, stack, kwnames)), [up, *args]

    return build


# (id, build(up, cp, rasterpack) -> (call, watched))
CASES = [
    ("_ensure_buffers: alternating shapes", upscaler_call(alternating)),
    ("_ensure_buffers: a number", argument("_ensure_buffers", 7)),
    ("_ensure_buffers: channels refuse comparison", argument("_ensure_buffers", (4, 5, Raising()))),
    ("_ensure_buffers: no height", argument("_ensure_buffers", NoHeight())),
    ("_ensure_buffers: negative height", argument("_ensure_buffers", (-4, 5, 3))),
    ("_ensure_buffers: too big", argument("_ensure_buffers", (2 ** 62, 2 ** 62, 3))),
    ("_ensure_buffers: width refuses comparison", upscaler_call(after_a_buffer)),
    ("pre_process: BGRA", argument("pre_process", lambda cp: counting_image((4, 5, 4)))),
    ("pre_process: no shape", argument("pre_process", object())),
    ("pre_process: shape element raises", argument("pre_process", Frame((4, 5, Raising())))),
    ("pre_process: BGR slicing fails", argument("pre_process", Frame((4, 5, 3)))),
    ("pre_process: BGRA slicing fails", argument("pre_process", Frame((4, 5, 4)))),
    ("pre_process: ndim raises", argument("pre_process", Frame((4, 5), ndim=Raising()))),
    ("pre_process: grey host array", argument("pre_process", numpy.full((4, 5), 7, numpy.uint8))),  # assignment refused
    ("post_process: no shape", argument("post_process", object())),
    ("post_process: shape is a number", argument("post_process", Frame(7))),
    ("post_process: no dtype", argument("post_process", Frame((1, 3, 2, 2)))),
    ("post_process: unknown dtype", argument("post_process", UnknownType())),
    ("post_process: extra channel fails", argument("post_process", FiveChannels())),
    ("get: image attributes raise", argument("get", Raising())),
    ("get: keyword of another type", direct("get", [None], (3,))),
    ("rasterpack: grey PNG", encode(lambda cp: counting_image((4, 5)))),
    ("rasterpack: non-ASCII extension", encode("Bild.PNG\u00e4")),
    ("rasterpack: float TIFF swapped", encode(lambda cp: counting_image(dtype=numpy.float32), "tif", 1, True)),
    ("rasterpack: swap_rb truth raises", encode(".png", -1, Raising())),
    ("rasterpack: no image", lambda up, cp, rasterpack: (lambda: rasterpack(ext=".png"), [])),
    ("rasterpack: five positional", encode(".png", -1, False, 0)),
    ("rasterpack: unknown keyword", encode(format=".png")),
    ("rasterpack: ext twice", encode(".png", ext=".jpg")),
    ("rasterpack: param a subclass", encode(".png", True)),
    ("rasterpack: keyword of another type", direct("rasterpack", [None, ".png"], (b"ext",))),
]


@pytest.mark.slow
@pytest.mark.parametrize("build", [case[1] for case in CASES], ids=[case[0] for case in CASES])
def test_repeated_calls_leave_nothing_behind(x2_upscaler, host_runtime, rasterpack_module, assert_no_growth,
                                             build):
    call, watched = build(x2_upscaler, host_runtime, rasterpack_module.rasterpack)

    def run():
        try:
            call()
        except (Planted, TypeError, ValueError, AttributeError, IndexError, MemoryError):
            pass

    assert_no_growth(run, *watched)


IMPORTS = """
import gc, importlib, json, sys, tracemalloc
import cupy, cv2, numpy, onnxruntime
import tarnwell.utils.dtypes as dtypes

UPSCALER, ENCODER = "tarnwell.upscale.model_enlarger", "tarnwell.io.rasterpack"
WATCHED = [cupy, cv2, numpy, onnxruntime, dtypes, dtypes.to_uint16]


def settled():
    gc.collect()
    getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()
    return tracemalloc.get_traced_memory()[0]


def window(attempt, rounds):
    refs, before = [sys.getrefcount(obj) for obj in WATCHED], settled()
    for _ in range(rounds):
        attempt()
    grown = settled() - before
    return [grown, [after - count for after, count in zip([sys.getrefcount(obj) for obj in WATCHED], refs)]]


def measure(attempt, rounds=300):
    # Three windows, the smallest growth counts; a leak shows in all of them. A failed import
    # churns two of the interpreter's tables: sys.modules gains and loses the module, the interned
    # strings some names. Each is rebuilt now and then at the same size, and its first rebuild
    # after tracemalloc.start() frees a table that was never traced, so that one window grows by
    # the whole new table (13056 B for sys.modules, 961216 B for the interned strings on 3.13.0,
    # where for the encoder without cv2 the two land in the first two windows).
    tracemalloc.start()
    for _ in range(20):
        attempt()
    windows = [window(attempt, rounds) for _ in range(3)]
    tracemalloc.stop()
    return min(windows)


def failing(name, expected):
    def attempt():
        try:
            importlib.import_module(name)
        except expected:
            return
        raise AssertionError(name + " imported")
    return attempt


def blocked(dependency, name, expected=ImportError):
    saved, sys.modules[dependency] = sys.modules[dependency], None
    try:
        return measure(failing(name, expected))
    finally:
        sys.modules[dependency] = saved


def without_to_uint16():
    saved = dtypes.to_uint16
    del dtypes.to_uint16
    try:
        return measure(failing(ENCODER, ImportError))
    finally:
        dtypes.to_uint16 = saved


def reimport(name):
    def attempt():
        del sys.modules[name]
        importlib.import_module(name)
    return attempt


results = {
    "upscaler without cupy": blocked("cupy", UPSCALER),
    "upscaler without onnxruntime": blocked("onnxruntime", UPSCALER),
    "encoder without cv2": blocked("cv2", ENCODER),
    "encoder without to_uint16": without_to_uint16(),
}
first = [importlib.import_module(name) for name in (UPSCALER, ENCODER)]
results["upscaler again"] = measure(reimport(UPSCALER))
results["encoder again"] = measure(reimport(ENCODER))
assert [sys.modules[name] for name in (UPSCALER, ENCODER)] == first
print(json.dumps(results))
"""


@pytest.mark.slow
def test_failed_and_repeated_imports_leave_nothing_behind():
    growth = json.loads(run_python(IMPORTS).stdout)
    assert all(grown < 4096 and not any(refs) for grown, refs in growth.values()), growth
