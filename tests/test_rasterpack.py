"""rasterpack: encoding of device images, argument rules, failures and their traceback entries.

Runs on the host CuPy stand-in. Module globals are swapped through `patch` (monkeypatch),
which puts the originals back after each test.
"""

import builtins
import inspect

import cv2
import numpy
import pytest

from tarnwell.color import bgr
from tarnwell.host import cupy as cp
from tarnwell.utils import dtypes
from hostile import Number, Swapped, Text, entries
from images import random_image

pytestmark = pytest.mark.native


class Spy:
    """Wraps a callable and remembers the arguments of every call."""

    def __init__(self, target):
        self.target = target
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.target(*args)


SOURCE = "io/rasterpack"
DOTTED_NAME = "tarnwell.io.rasterpack.rasterpack"
SUBCLASS_NOTE = ". Subclasses of built-in types are refused here; pass an instance of the exact type"


def device_image(dtype=numpy.uint8, shape=(5, 7, 3), seed=0):
    return cp.asarray(random_image(shape, dtype, seed))


def decode(data):
    assert type(data) is bytes
    return cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_UNCHANGED)


def raised(call, expected=Exception):
    """Runs `call`, which must raise `expected`, and returns the exception."""
    with pytest.raises(expected) as info:
        call()
    return info.value


def assert_entry(error, line):
    assert entries(error) == [(DOTTED_NAME, line)]


def fail(*_args):
    raise LookupError("planted")


@pytest.fixture(scope="module")
def module(host_runtime):
    """tarnwell.io.rasterpack, imported over the stand-in (it binds `cupy` once, at import)."""
    from tarnwell.io import rasterpack

    return rasterpack


@pytest.fixture
def rasterpack(module):
    return module.rasterpack


@pytest.fixture
def patch(module, monkeypatch):
    """patch(name, value) rebinds a global of the module for one test."""
    return lambda name, value: monkeypatch.setattr(module, name, value)


@pytest.fixture
def unbind(module, monkeypatch):
    """unbind(name) removes a global of the module for one test."""
    return lambda name: monkeypatch.delattr(module, name)


@pytest.fixture
def encoder(patch):
    """The real cv2.imencode, recorded."""
    recording = Spy(cv2.imencode)
    patch("cv2", Swapped(cv2, imencode=recording))
    return recording


@pytest.fixture
def spies(patch):
    """rgb_to_bgr, cp.asnumpy, to_uint8 and to_uint16 recorded, each still doing its work."""
    found = {name: Spy(real) for name, real in
             [("rgb_to_bgr", bgr.rgb_to_bgr), ("to_uint8", dtypes.to_uint8), ("to_uint16", dtypes.to_uint16)]}
    for name, spy in found.items():
        patch(name, spy)
    found["asnumpy"] = Spy(cp.asnumpy)
    patch("cp", Swapped(cp, asnumpy=found["asnumpy"]))
    return found


# ---- real encoding -----------------------------------------------------------------------------


@pytest.mark.parametrize("ext", [".png", "tiff"])
@pytest.mark.parametrize(
    "dtype, shape",
    [(numpy.uint8, (5, 7, 3)), (numpy.uint16, (5, 7, 3)), (numpy.uint8, (4, 6)), (numpy.uint16, (3, 4, 4))],
)
def test_lossless_formats_round_trip_exactly(rasterpack, ext, dtype, shape):
    image = device_image(dtype, shape)
    decoded = decode(rasterpack(image, ext))
    assert decoded.dtype == dtype
    numpy.testing.assert_array_equal(decoded, cp.asnumpy(image))


def test_float_image_becomes_16_bit_png(rasterpack):
    image = device_image(numpy.float32)
    decoded = decode(rasterpack(image))
    assert decoded.dtype == numpy.uint16
    numpy.testing.assert_array_equal(decoded, dtypes.to_uint16(cp.asnumpy(image)))


@pytest.mark.parametrize("dtype", [numpy.uint8, numpy.uint16, numpy.float32])
def test_jpeg_decodes_to_8_bit_of_the_same_size(rasterpack, dtype):
    decoded = decode(rasterpack(device_image(dtype, (9, 11, 3)), "JPG", 90))
    assert decoded.shape == (9, 11, 3)
    assert decoded.dtype == numpy.uint8


@pytest.mark.parametrize("channels", [3, 4])
def test_swap_rb_exchanges_red_and_blue_and_leaves_the_image_alone(rasterpack, channels):
    image = device_image(shape=(4, 5, channels))
    before = cp.asnumpy(image)
    decoded = decode(rasterpack(image, "png", swap_rb=True))
    expected = before.copy()
    expected[..., [0, 2]] = before[..., [2, 0]]
    numpy.testing.assert_array_equal(decoded, expected)
    numpy.testing.assert_array_equal(cp.asnumpy(image), before)


# ---- format choice, parameters and sample types ------------------------------------------------------


@pytest.mark.parametrize(
    "args, ext_text, flag, param",
    [
        ((), "..png", cv2.IMWRITE_PNG_COMPRESSION, 3),
        ((".png", -1), "..png", cv2.IMWRITE_PNG_COMPRESSION, 3),
        (("PNG", 0), ".png", cv2.IMWRITE_PNG_COMPRESSION, 0),
        ((".JPG",), "..jpg", cv2.IMWRITE_JPEG_QUALITY, 100),
        (("jpeg", 75), ".jpeg", cv2.IMWRITE_JPEG_QUALITY, 75),
        (("photo.png.jpg",), ".photo.png.jpg", cv2.IMWRITE_JPEG_QUALITY, 100),
        (("Out.PNG.Tiff",), ".out.png.tiff", cv2.IMWRITE_PNG_COMPRESSION, 3),
        (("TIFF",), ".tiff", cv2.IMWRITE_TIFF_COMPRESSION, 5),
        ((".Tif", 1), "..tif", cv2.IMWRITE_TIFF_COMPRESSION, 1),
        (("x.PNG\u00c9",), ".x.png\u00e9", cv2.IMWRITE_PNG_COMPRESSION, 3),
        (("\u0130.PNG",), ".\u0130.png".lower(), cv2.IMWRITE_PNG_COMPRESSION, 3),
    ],
)
def test_format_choice_reaches_the_encoder(rasterpack, encoder, args, ext_text, flag, param):
    image = device_image()
    assert decode(rasterpack(image, *args)).shape == (5, 7, 3)
    [(text, host, options)] = encoder.calls
    assert text == ext_text
    assert type(options) is list and options == [flag, param]
    assert type(options[1]) is int
    assert type(host) is numpy.ndarray


def test_same_literal_after_another_still_decides_afresh(rasterpack, encoder):
    image = device_image()
    for ext in [".jpg", ".png", ".jpg", "tif", "tif", ".png"]:
        rasterpack(image, ext)
    assert [(text, options[0]) for text, _, options in encoder.calls] == [
        ("..jpg", cv2.IMWRITE_JPEG_QUALITY),
        ("..png", cv2.IMWRITE_PNG_COMPRESSION),
        ("..jpg", cv2.IMWRITE_JPEG_QUALITY),
        (".tif", cv2.IMWRITE_TIFF_COMPRESSION),
        (".tif", cv2.IMWRITE_TIFF_COMPRESSION),
        ("..png", cv2.IMWRITE_PNG_COMPRESSION),
    ]


@pytest.mark.parametrize(
    "dtype, ext, converter",
    [
        (numpy.uint8, ".png", None),
        (numpy.uint8, ".tiff", None),
        (numpy.uint8, ".jpg", "to_uint8"),
        (numpy.uint16, ".png", "to_uint16"),
        (numpy.uint16, ".tif", "to_uint16"),
        (numpy.uint16, ".jpeg", "to_uint8"),
        (numpy.float64, ".png", "to_uint16"),
        (numpy.float32, ".jpg", "to_uint8"),
    ],
)
def test_sample_type_conversion_runs_on_the_host_copy(rasterpack, spies, encoder, dtype, ext, converter):
    image = device_image(dtype)
    rasterpack(image, ext)
    [(host,)] = spies["asnumpy"].calls
    assert host is image
    [(_, encoded, _)] = encoder.calls
    for name in ("to_uint8", "to_uint16"):
        if name == converter:
            [(given,)] = spies[name].calls
            assert type(given) is numpy.ndarray and given.dtype == dtype
            assert encoded.dtype == (numpy.uint8 if name == "to_uint8" else numpy.uint16)
        else:
            assert spies[name].calls == []
    if converter is None:
        assert type(encoded) is numpy.ndarray and encoded.dtype == numpy.uint8


@pytest.mark.parametrize(
    "swap_rb, swapped",
    [(True, True), (1, True), ("no", True), ([0], True), (False, False), (0, False), ("", False), (None, False),
     ([], False)],
)
def test_swap_rb_is_a_truth_test_on_the_callers_image(rasterpack, spies, swap_rb, swapped):
    image = device_image()
    rasterpack(image, ".png", -1, swap_rb)
    assert spies["rgb_to_bgr"].calls == ([(image,)] if swapped else [])
    [(host,)] = spies["asnumpy"].calls
    assert (host is image) is not swapped


def test_names_missing_from_the_globals_come_from_the_builtins(rasterpack, unbind, monkeypatch, encoder):
    monkeypatch.setattr(builtins, "to_uint8", Spy(dtypes.to_uint8), raising=False)
    unbind("to_uint8")
    rasterpack(device_image(), ".jpg")
    assert len(builtins.to_uint8.calls) == 1


# ---- argument binding and admission ---------------------------------------------------------------


IMAGE = object()  # never reached: binding and admission fail first


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "rasterpack() takes at least 1 positional argument (0 given)"),
        ((), {"ext": ".png"}, "rasterpack() takes at least 1 positional argument (0 given)"),
        ((IMAGE, ".png", -1, False, None), {}, "rasterpack() takes at most 4 positional arguments (5 given)"),
        ((IMAGE,), {"format": ".png"}, "rasterpack() got an unexpected keyword argument 'format'"),
        ((IMAGE, ".png"), {"ext": ".jpg"}, "rasterpack() got multiple values for keyword argument 'ext'"),
        ((), {"image": IMAGE, "ext": None},
         "Argument 'ext' has incorrect type (expected str, got NoneType)"),
        ((IMAGE, b".png"), {}, "Argument 'ext' has incorrect type (expected str, got bytes)"),
        ((IMAGE, Text(".png")), {}, "Argument 'ext' has incorrect type (expected str, got Text)" + SUBCLASS_NOTE),
        ((IMAGE, ".png", True), {}, "Argument 'param' has incorrect type (expected int, got bool)" + SUBCLASS_NOTE),
        ((IMAGE,), {"param": None}, "Argument 'param' has incorrect type (expected int, got NoneType)"),
        ((IMAGE, ".png", 3.0), {}, "Argument 'param' has incorrect type (expected int, got float)"),
        ((IMAGE, ".png", Number(3)), {}, "Argument 'param' has incorrect type (expected int, got Number)"
         + SUBCLASS_NOTE),
        ((IMAGE, None, None), {}, "Argument 'ext' has incorrect type (expected str, got NoneType)"),
        # The given type's name as the C type knows it: dotted, not ASCII, cut at 200 characters.
        ((IMAGE, numpy.zeros(1)), {}, "Argument 'ext' has incorrect type (expected str, got numpy.ndarray)"),
        ((IMAGE, type("Ext\u00e9", (), {})()), {}, "Argument 'ext' has incorrect type (expected str, got Ext\u00e9)"),
        ((IMAGE, type("E" * 250, (), {})()), {},
         "Argument 'ext' has incorrect type (expected str, got " + "E" * 200 + ")"),
    ],
)
def test_binding_and_admission_fail_before_any_work(rasterpack, spies, args, kwargs, message):
    error = raised(lambda: rasterpack(*args, **kwargs), TypeError)
    assert str(error) == message
    assert_entry(error, 9)
    assert all(spy.calls == [] for spy in spies.values())


def test_every_parameter_binds_by_keyword(rasterpack, encoder):
    data = rasterpack(swap_rb=False, param=0, ext="png", image=device_image())
    assert decode(data).shape == (5, 7, 3)
    assert encoder.calls[0][0] == ".png" and encoder.calls[0][2][1] == 0


# ---- failures and their traceback lines ---------------------------------------------------------------


class Raising:
    """Raises LookupError from its truth test and from `!=`."""

    def __bool__(self):
        raise LookupError("planted")

    def __ne__(self, other):
        raise LookupError("planted")


class HostImage:
    """What a stand-in asnumpy gives when a test needs control over `dtype`."""

    def __init__(self, dtype):
        self.dtype = dtype


class Encoded:
    def __init__(self, data):
        self.data = data

    def tobytes(self):
        return self.data


def host_copy_gives(result):
    return lambda patch: patch("cp", Swapped(cp, asnumpy=lambda image: result))


def encoder_gives(result):
    """An encoder returning `result`, or what `result()` makes when it is a function."""
    return lambda patch: patch("cv2", Swapped(cv2, imencode=lambda *_: result() if callable(result) else result))


def planted(name):
    return lambda patch: patch(name, fail)


def both(*setups):
    return lambda patch: [setup(patch) for setup in setups]


def cv2_without(name):
    return lambda patch: patch("cv2", Swapped(cv2, missing=(name,)))


# (id, set-up, arguments after the image, exception, line): each set-up plants one failure.
STEPS = [
    ("swap_rb truth test", lambda patch: None, ("png", -1, Raising()), LookupError, 21),
    ("rgb_to_bgr", planted("rgb_to_bgr"), ("png", -1, True), LookupError, 22),
    ("asnumpy, before the ext test", lambda patch: patch("cp", Swapped(cp, asnumpy=fail)), ("bmp",), LookupError, 23),
    ("to_uint8", planted("to_uint8"), (".jpg",), LookupError, 30),
    ("JPEG options", cv2_without("IMWRITE_JPEG_QUALITY"), (".jpg",), AttributeError, 31),
    ("PNG type test", host_copy_gives(object()), (".png",), AttributeError, 35),
    ("PNG to_uint16", both(host_copy_gives(HostImage(numpy.dtype(numpy.float32))), planted("to_uint16")), (".png",),
     LookupError, 36),
    ("PNG options", cv2_without("IMWRITE_PNG_COMPRESSION"), (".png",), AttributeError, 37),
    ("TIFF type test", host_copy_gives(HostImage(Raising())), (".tif",), LookupError, 41),
    ("TIFF to_uint16", both(host_copy_gives(HostImage(numpy.dtype(numpy.uint16))), planted("to_uint16")),
     (".tiff",), LookupError, 42),
    ("TIFF options", cv2_without("IMWRITE_TIFF_COMPRESSION"), (".tif",), AttributeError, 43),
    ("encoder", lambda patch: patch("cv2", Swapped(cv2, imencode=fail)), (".png",), LookupError, 47),
    ("non-iterable encoder result", encoder_gives(7), (".png",), TypeError, 47),
    ("success truth test", encoder_gives((Raising(), Encoded(b""))), (".png",), LookupError, 48),
    ("tobytes", encoder_gives((True, object())), (".png",), AttributeError, 50),
]


@pytest.mark.parametrize("setup, args, expected, line", [s[1:] for s in STEPS], ids=[s[0] for s in STEPS])
def test_failure_of_each_step_propagates_with_its_line(rasterpack, patch, setup, args, expected, line):
    setup(patch)
    error = raised(lambda: rasterpack(device_image(), *args), expected)
    assert_entry(error, line)


@pytest.mark.parametrize("ext", ["bmp", "BMP", ".", "", ".Gif", "jp g"])
def test_unsupported_format_names_ext_as_passed_after_swap_and_copy(rasterpack, spies, ext):
    error = raised(lambda: rasterpack(device_image(), ext, -1, True), ValueError)
    assert str(error) == "Unsupported image format: " + ext
    assert_entry(error, 45)
    assert len(spies["rgb_to_bgr"].calls) == len(spies["asnumpy"].calls) == 1


@pytest.mark.parametrize("ext", [".PnG", "JPG", "x.tif"])
def test_encoder_failure_names_ext_as_passed(rasterpack, patch, ext):
    encoder_gives((numpy.bool_(False), Encoded(b"")))(patch)
    error = raised(lambda: rasterpack(device_image(), ext), RuntimeError)
    assert str(error) == f"Failed to encode image to {ext} format"
    assert_entry(error, 49)


def test_raised_types_are_the_builtins_taken_at_import(rasterpack, patch, monkeypatch):
    encoder_gives((False, None))(patch)
    with monkeypatch.context() as rebound:  # undone before pytest itself needs the real names
        rebound.setattr(builtins, "ValueError", KeyError)
        rebound.setattr(builtins, "RuntimeError", KeyError)
        unsupported = raised(lambda: rasterpack(device_image(), "bmp"))
        not_encoded = raised(lambda: rasterpack(device_image()))
    assert type(unsupported) is ValueError
    assert type(not_encoded) is RuntimeError


@pytest.mark.parametrize(
    "result, message",
    [
        ((True,), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        ([True], "need more than 1 value to unpack"),
        (lambda: iter(()), "need more than 0 values to unpack"),
        (lambda: iter([True]), "need more than 1 value to unpack"),
        ((True, Encoded(b""), None), "too many values to unpack (expected 2)"),
        ([True, Encoded(b""), None, None], "too many values to unpack (expected 2)"),
        (lambda: iter([True, Encoded(b""), None]), "too many values to unpack (expected 2)"),
    ],
)
def test_encoder_result_must_hold_exactly_two_values(rasterpack, patch, result, message):
    encoder_gives(result)(patch)
    error = raised(lambda: rasterpack(device_image()), ValueError)
    assert str(error) == message
    assert_entry(error, 47)


@pytest.mark.parametrize(
    "result", [(True, Encoded(b"file")), [1, Encoded(b"file")], lambda: (x for x in ["yes", Encoded(b"file")])])
def test_encoder_result_may_be_any_pair(rasterpack, patch, result):
    encoder_gives(result)(patch)
    assert rasterpack(device_image()) == b"file"


class Blob(bytes):
    pass


@pytest.mark.parametrize("data, name", [(bytearray(b"x"), "bytearray"), (Blob(b"x"), "Blob"), ("x", "str")])
def test_tobytes_must_give_exactly_bytes(rasterpack, patch, data, name):
    encoder_gives((True, Encoded(data)))(patch)
    error = raised(lambda: rasterpack(device_image()), TypeError)
    assert str(error) == f"Expected bytes, got {name}"
    assert_entry(error, 50)


def test_tobytes_may_give_none(rasterpack, patch):
    encoder_gives((True, Encoded(None)))(patch)
    assert rasterpack(device_image()) is None


@pytest.mark.parametrize(
    "name, dtype, args, line",
    [
        ("rgb_to_bgr", numpy.uint8, ("png", -1, True), 22),
        ("cp", numpy.uint8, ("png",), 23),
        ("to_uint8", numpy.uint8, ("jpg",), 30),
        ("cv2", numpy.uint8, ("jpg",), 31),
        ("np", numpy.uint8, ("png",), 35),
        ("to_uint16", numpy.uint16, ("png",), 36),
        ("cv2", numpy.uint8, ("png",), 37),
        ("np", numpy.uint8, ("tif",), 41),
        ("to_uint16", numpy.float32, ("tif",), 42),
        ("cv2", numpy.uint8, ("tif",), 43),
    ],
)
def test_missing_global_raises_name_error(rasterpack, unbind, name, dtype, args, line):
    unbind(name)
    error = raised(lambda: rasterpack(device_image(dtype), *args), NameError)
    assert str(error) == f"name '{name}' is not defined"
    assert_entry(error, line)


# ---- the function object ------------------------------------------------------------

DOC = (
    "\n"
    "    Encode an image to a bytes object from a CuPy array.\n"
    "\n"
    "    Args:\n"
    "        image (cp.ndarray): The input image as a CuPy array.\n"
    '        format (str): The image format to encode. Default is "png".\n'
    "        param (int): Optional parameter for image encoding.\n"
    "        swap_rb (bool): If True, the image will be encoded with red and blue channels swapped. Default is False.\n"
    "    Returns:\n"
    "        bytes: The encoded image as bytes.\n"
    "    "
)


def test_function_attributes(module, rasterpack):
    assert (rasterpack.__name__, rasterpack.__qualname__) == ("rasterpack", "rasterpack")
    assert rasterpack.__module__ == "tarnwell.io.rasterpack"
    assert rasterpack.__defaults__ == (".png", -1, False)
    assert [type(value) for value in rasterpack.__defaults__] == [str, int, bool]
    assert rasterpack.__kwdefaults__ is None
    assert list(rasterpack.__annotations__.items()) == [
        ("image", "cp.ndarray"), ("ext", "str"), ("param", "int"), ("swap_rb", "bool"), ("return", "bytes")]
    assert rasterpack.__doc__ == DOC and len(DOC) == 431
    assert rasterpack.__globals__ is vars(module)


def test_code_object_and_signature(rasterpack):
    code = rasterpack.__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (4, 0, 0)
    assert code.co_varnames == ("image", "ext", "param", "swap_rb", "options", "success", "encoded_image")
    assert (code.co_filename, code.co_name, code.co_firstlineno) == (SOURCE, "rasterpack", 9)
    assert str(inspect.signature(rasterpack)) == (
        "(image: 'cp.ndarray', ext: 'str' = '.png', param: 'int' = -1, swap_rb: 'bool' = False) -> 'bytes'")


# ---- references ----------------------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize(
    "args", [(".png",), ("JPG", 80, True), ("tif",), ("bmp",), (None,)], ids=["png", "jpeg swapped", "tiff",
                                                                          "unsupported", "refused ext"])
def test_calls_leave_nothing_behind(rasterpack, assert_no_growth, args):
    image = device_image(numpy.uint16)

    def call():
        try:
            rasterpack(image, *args)
        except (ValueError, TypeError):
            pass

    assert_no_growth(call, image, args[0], repeat=500)


def test_code_run_by_the_flag_read_never_sees_a_partly_made_options_list():
    # The flag read runs Python code here, which looks at every list the collector knows.
    from childproc import run_python

    proc = run_python("""
        import gc
        import cv2, numpy
        import cupy
        from tarnwell.io import rasterpack as module

        class Walking:
            def __getattr__(self, name):
                if name.startswith("IMWRITE_"):
                    for found in gc.get_objects():
                        if type(found) is list:
                            repr(found)
                return getattr(cv2, name)

        module.cv2 = Walking()
        image = cupy.asarray(numpy.zeros((2, 3, 3), numpy.uint8))
        print(module.rasterpack(image, ".png")[:4] == b"\\x89PNG", module.rasterpack(image, ".jpg")[:2] == b"\\xff\\xd8")
        """, check=False)
    assert (proc.returncode, proc.stdout.split()) == (0, ["True", "True"]), proc.stderr
