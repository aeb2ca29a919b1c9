"""Stand-ins for the array library, the runtime and OpenCV that fail at one step each: they raise,
give the wrong type or give sequences of the wrong length. Each case must come out as one clean
exception (no stray context) with the traceback entries of the failing statement, and repeating it
must leave nothing behind.

The stand-ins go into the modules' globals for one test (monkeypatch puts the originals back).
Failures that the functional tests already pin to their lines (the binding calls and the run in
get, most of rasterpack's raising steps) are not repeated here. Last come subclasses whose overrides
change while a call of the upscaler is under way.
"""

import os
import re
import subprocess
import sys
import types

import cv2
import numpy
import pytest

from childproc import PRELUDE
from hostile import (RASTERPACK, UPSCALER, IOBinding, LyingSequence, Options, Output, Planted, Raising,
                     Runtime, Session, Swapped, caught, entries, gives, planted, quietly)
from tarnwell.host import cupy as host_cupy

pytestmark = pytest.mark.native

REPEAT = 1000
MODEL = b"stands for a model"  # the stand-in runtime never reads it


@pytest.fixture
def swap(monkeypatch):
    """swap(module, name=value, ...) puts stand-ins into a module's globals for the test."""

    def put(module, **names):
        for name, value in names.items():
            monkeypatch.setitem(vars(module), name, value)

    return put


def check(error, expected_type, expected_entries):
    assert type(error) is expected_type, repr(error)
    assert entries(error) == expected_entries
    assert error.__context__ is None and error.__cause__ is None


# --- the upscaler's constructor over a failing runtime -----------------------------------------

def runtime(**replaced):
    return lambda: Runtime(**replaced)


def with_options(**replaced):
    return lambda: Runtime(options=Options(**replaced))


def with_session(**replaced):
    return lambda: Runtime(session=Session(**replaced))


INIT = UPSCALER + "__init__"

CONSTRUCTION = [
    ("SessionOptions raises", runtime(SessionOptions=planted), Planted, 36),
    ("SessionOptions gives None", runtime(SessionOptions=gives(None)), AttributeError, 37),
    ("log_severity_level refused", with_options(refuse="log_severity_level"), Planted, 37),
    ("enable_mem_pattern refused", with_options(refuse="enable_mem_pattern"), Planted, 38),
    ("enable_cpu_mem_arena refused", with_options(refuse="enable_cpu_mem_arena"), Planted, 39),
    ("graph_optimization_level refused", with_options(refuse="graph_optimization_level"), Planted, 40),
    ("no optimisation levels", runtime(GraphOptimizationLevel=None), AttributeError, 40),
    ("add_session_config_entry raises", with_options(add_session_config_entry=planted), Planted, 41),
    ("InferenceSession raises", runtime(InferenceSession=planted), Planted, 52),
    ("InferenceSession gives None", runtime(InferenceSession=gives(None)), AttributeError, 96),
    ("get_inputs raises", with_session(get_inputs=planted), Planted, 96),
    ("get_inputs gives a number", with_session(get_inputs=gives(3)), TypeError, 96),
    ("get_inputs gives nothing", with_session(get_inputs=gives(())), ValueError, 96),
    ("get_inputs length lies", with_session(get_inputs=gives(LyingSequence())), IndexError, 96),
    ("input without a name", with_session(get_inputs=gives([object()])), AttributeError, 96),
    ("get_outputs gives an iterator", with_session(get_outputs=lambda: iter([])), TypeError, 97),
    ("get_outputs gives a mapping", with_session(get_outputs=gives({0: "output"})), TypeError, 97),
    ("io_binding raises", with_session(io_binding=planted), Planted, 98),
    ("get_providers raises", with_session(get_providers=planted), Planted, 113),
    ("get_providers gives a number", with_session(get_providers=gives(1)), TypeError, 114),
]


@pytest.mark.parametrize("make_runtime, expected, line", [row[1:] for row in CONSTRUCTION],
                         ids=[row[0] for row in CONSTRUCTION])
def test_constructor_over_a_failing_runtime(upscaler_module, swap, assert_no_growth, make_runtime, expected, line):
    fake = make_runtime()
    swap(upscaler_module, onnxruntime=fake)
    options = [{}, {}]

    def construct():
        upscaler_module.ModelEnlarger(model_bytes=MODEL, provider_options=options)

    check(caught(construct), expected, [(INIT, line)])
    assert_no_growth(quietly(construct, expected), fake, fake.session, options, repeat=REPEAT)


def test_constructor_with_a_dtype_missing_from_the_array_library(upscaler_module, swap, assert_no_growth):
    swap(upscaler_module, onnxruntime=Runtime(), cp=Swapped(host_cupy, missing=("float64",)))

    def construct():
        upscaler_module.ModelEnlarger(model_bytes=MODEL)

    check(caught(construct), AttributeError, [(INIT, 101)])
    assert_no_growth(quietly(construct, AttributeError), repeat=REPEAT)


# --- get, pre_process and post_process over a failing runtime or array library -------------------

def output(**replaced):
    return dict(onnxruntime=Runtime(session=Session(io=IOBinding(output=Output(**replaced)))))


def binding(**replaced):
    return dict(onnxruntime=Runtime(session=Session(io=IOBinding(**replaced))))


def array_library(cuda=None, missing=(), **replaced):
    if cuda is not None:
        replaced["cuda"] = Swapped(host_cupy.cuda, **cuda)
    return dict(cp=Swapped(host_cupy, missing, **replaced))


GET, PRE, POST, ENSURE = (UPSCALER + name for name in ("get", "pre_process", "post_process", "_ensure_buffers"))

# (id, stand-ins, method, exception, entries): the runtime stand-ins are in place when the
# instance is made, the array library's only from the call on.
INFERENCE = [
    ("get_outputs gives a number", binding(get_outputs=gives(7)), "get", TypeError, [(GET, 230)]),
    ("get_outputs length lies", binding(get_outputs=gives(LyingSequence())), "get", IndexError, [(GET, 230)]),
    ("shape() raises", output(shape=planted), "get", Planted, [(GET, 231)]),
    ("data_type() raises", output(data_type=planted), "get", Planted, [(GET, 232)]),
    ("data_ptr() raises", output(data_ptr=planted), "get", Planted, [(GET, 233)]),
    ("data_type() unhashable", output(data_type=gives([])), "get", TypeError, [(GET, 235)]),
    ("data_ptr() not an address", output(data_ptr=gives("x")), "get", TypeError, [(GET, 238)]),  # CuPy takes ints only
    ("shape() gives a text", output(shape=gives("1x3")), "get", TypeError, [(GET, 240)]),
    ("UnownedMemory raises", array_library(cuda=dict(UnownedMemory=planted)), "get", Planted, [(GET, 238)]),
    ("MemoryPointer raises", array_library(cuda=dict(MemoryPointer=planted)), "get", Planted, [(GET, 239)]),
    ("no cuda", array_library(missing=("cuda",)), "get", AttributeError, [(GET, 206)]),
    ("Device refuses in get", array_library(cuda=dict(Device=planted)), "get", Planted, [(GET, 206)]),
    ("Device refuses the model's device", array_library(cuda=dict(Device=planted)), "pre_process", Planted,
     [(PRE, 150), (ENSURE, 135)]),
    ("get_current_stream raises", array_library(cuda=dict(get_current_stream=planted)), "get", Planted,
     [(GET, 227)]),
    ("ndarray raises", array_library(ndarray=planted), "get", Planted, [(GET, 240)]),
    ("ndarray gives None", array_library(ndarray=gives(None)), "get", AttributeError, [(GET, 242), (POST, 184)]),
    ("empty gives None", array_library(empty=gives(None)), "get", AssertionError, [(GET, 207), (PRE, 152)]),
    ("empty gives a list", array_library(empty=lambda shape, dtype: []), "get", TypeError,
     [(GET, 207), (PRE, 155)]),
    ("float32 missing", array_library(missing=("float32",)), "pre_process", AttributeError,
     [(PRE, 150), (ENSURE, 135)]),
    ("empty raises for the output", array_library(empty=planted), "post_process", Planted, [(POST, 187)]),
    ("empty gives a tuple for the output", array_library(empty=lambda shape, dtype: ()), "post_process",
     TypeError, [(POST, 189)]),
]


@pytest.mark.parametrize("stand_ins, method, expected, expected_entries", [row[1:] for row in INFERENCE],
                         ids=[row[0] for row in INFERENCE])
def test_inference_steps_over_failing_stand_ins(upscaler_module, swap, host_runtime, assert_no_growth, stand_ins,
                                               method, expected, expected_entries):
    cp = host_runtime
    swap(upscaler_module, onnxruntime=stand_ins.get("onnxruntime", Runtime()))
    up = upscaler_module.ModelEnlarger(model_bytes=MODEL)
    image = cp.asarray(numpy.ones((4, 5, 3), numpy.uint8))
    argument = cp.asarray(Output().array) if method == "post_process" else image
    if "cp" in stand_ins:
        swap(upscaler_module, cp=stand_ins["cp"])
    method = getattr(up, method)

    def call():
        up.input_buffer = up.output_buffer = None  # every call takes the same path as the first
        method(argument)

    check(caught(call), expected, expected_entries)
    assert_no_growth(quietly(call, expected), up, argument, repeat=REPEAT)


def test_stand_in_pipeline_upscales_when_nothing_fails(upscaler_module, swap, host_runtime):
    # The baseline of the table above: the same stand-ins with no fault planted give an image.
    swap(upscaler_module, onnxruntime=Runtime())
    up = upscaler_module.ModelEnlarger(model_bytes=MODEL)
    result = up.get(host_runtime.asarray(numpy.ones((4, 5, 3), numpy.uint8)))
    numpy.testing.assert_array_equal(host_runtime.asnumpy(result), Output().array[0, ::-1].transpose(1, 2, 0))


# --- rasterpack over a failing array library, OpenCV or sibling module -----------------------------

class Encoded:
    def __init__(self, **replaced):
        vars(self).update(replaced)

    def tobytes(self):
        return b"file"


def encoder_gives(make):
    return dict(cv2=Swapped(cv2, imencode=lambda *_args: make()))


def third_item_raises():
    yield True
    yield Encoded()
    raise Planted("third")


# (id, globals, arguments after the image, exception, line)
ENCODING = [
    ("rgb_to_bgr gives None", dict(rgb_to_bgr=gives(None)), (".png", -1, True), TypeError, 36),
    ("asnumpy gives a list", dict(cp=Swapped(host_cupy, asnumpy=gives([1, 2]))), (".jpg",), AttributeError, 30),
    ("host dtype refuses comparison", dict(cp=Swapped(host_cupy, asnumpy=gives(types.SimpleNamespace(
        dtype=Raising())))), (".png",), Planted, 35),
    ("np without uint8", dict(np=Swapped(numpy, missing=("uint8",))), (".png",), AttributeError, 35),
    ("to_uint8 gives None", dict(to_uint8=gives(None)), (".jpg",), cv2.error, 47),
    ("to_uint16 gives a text", dict(to_uint16=gives("pixels")), (".tif",), cv2.error, 47),
    ("flag constant is a text", dict(cv2=Swapped(cv2, IMWRITE_PNG_COMPRESSION="level")), (".png",), cv2.error, 47),
    ("encoder result refuses iteration", encoder_gives(Raising), (".png",), Planted, 47),
    ("encoder result raises at once", encoder_gives(lambda: (planted() for _ in "x")), (".png",), Planted, 47),
    ("encoder result raises after two", encoder_gives(third_item_raises), (".png",), Planted, 47),
    ("success is an array of two", encoder_gives(lambda: (numpy.array([True, False]), Encoded())), (".png",),
     ValueError, 48),
    ("tobytes raises", encoder_gives(lambda: (True, Encoded(tobytes=planted))), (".png",), Planted, 50),
]


@pytest.mark.parametrize("names, args, expected, line", [row[1:] for row in ENCODING],
                         ids=[row[0] for row in ENCODING])
def test_rasterpack_over_failing_stand_ins(rasterpack_module, swap, host_runtime, assert_no_growth, names, args,
                                          expected, line):
    image = host_runtime.asarray(numpy.arange(60, dtype=numpy.uint16).reshape(4, 5, 3))
    swap(rasterpack_module, **names)
    rasterpack = rasterpack_module.rasterpack

    check(caught(lambda: rasterpack(image, *args)), expected, [(RASTERPACK, line)])
    assert_no_growth(quietly(lambda: rasterpack(image, *args), expected), image, *args, repeat=REPEAT)


# --- overrides that change while a call is under way --------------------------------------------

OVERRIDES = """
import numpy as np, cupy as cp
from tarnwell.testing import models
from tarnwell.upscale.model_enlarger import ModelEnlarger

model = models.nearest_upscale_model(2)
image = cp.asarray(np.ones((4, 5, 3), np.uint8))
plain = ModelEnlarger(model_bytes=model)


class Frame:
    # A frame whose shape, read by pre_process, upscales on another instance first.
    def __init__(self, other):
        self.other, self.ndim = other, 3

    @property
    def shape(self):
        self.other.get(image)
        return (4, 5, 3)

    def __getitem__(self, index):
        return image[index]


class Nested(ModelEnlarger):
    def pre_process(self, frame):
        buffer = super().pre_process(frame)
        plain.get(frame)  # a call on an instance of another class after its own
        return buffer

    def post_process(self, output):
        return "Nested.post_process"


class Shrinking(ModelEnlarger):
    def pre_process(self, frame):
        buffer = super().pre_process(frame)
        del Shrinking.post_process  # from here on the inherited method answers
        return buffer

    def post_process(self, output):
        return "Shrinking.post_process"


class Sized(ModelEnlarger):
    def _ensure_buffers(self, input_shape):
        self.seen = tuple(input_shape)
        return super()._ensure_buffers(input_shape)


CASE
"""


@pytest.mark.slow
@pytest.mark.parametrize("case", [
    "result = Nested(model_bytes=model).get(image); assert isinstance(result, str), type(result)",
    "assert type(Shrinking(model_bytes=model).get(image)) is cp.ndarray",
    "sized = Sized(model_bytes=model); sized.pre_process(Frame(plain)); assert sized.seen == (4, 5, 3)",
], ids=["another class in between", "override deleted", "another instance while reading the shape"])
def test_overrides_are_looked_up_when_called(case):
    # A sanitizer build aborts on the stale method: its report goes to this child's stderr alone.
    env = dict(os.environ, ASAN_OPTIONS=re.sub(r"log_path=[^:]*", "", os.environ.get("ASAN_OPTIONS", "")))
    code = PRELUDE + OVERRIDES.replace("CASE", case)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
