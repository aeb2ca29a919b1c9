"""The ModelEnlarger class object, its methods' metadata and their argument binding."""

import inspect
import traceback
import types

import pytest

from hostile import vectorcall

MODULE = "tarnwell.upscale.model_enlarger"
SOURCE = "upscale/model_enlarger"

CLASS_DOC = (
    "ONNX-based image upscaler with CUDA and CPU provider support.\n\n"
    "    This class provides optimized inference for ONNX upscaling models with automatic\n"
    "    fallback handling for type inconsistencies and efficient memory management.\n"
    "    "
)

INIT_DOC = (
    "Initialize the model enlarger.\n\n"
    "        Args:\n"
    "            model_path: Path to the ONNX model file. Either this or model_bytes must be provided.\n"
    "            model_bytes: Raw bytes of the ONNX model. Either this or model_path must be provided.\n"
    "            device_id: CUDA device ID to use for inference.\n"
    "            provider_options: Custom provider options for ONNX Runtime.\n\n"
    "        Raises:\n"
    "            ValueError: If neither model_path nor model_bytes is provided.\n"
    "            RuntimeError: If ONNX model cannot be loaded due to type inconsistencies.\n"
    "        "
)
ENSURE_DOC = (
    "Ensure necessary buffers are allocated for the given input shape.\n\n"
    "        Args:\n"
    "            input_shape: Shape of the input image as (height, width, channels).\n"
    "        "
)
PRE_DOC = (
    "Preprocess input frame for ONNX inference.\n\n"
    "        Converts BGR to RGB, handles different channel configurations,\n"
    "        and transforms from HWC to NCHW format.\n\n"
    "        Args:\n"
    "            input_frame: Input image array in HWC format.\n\n"
    "        Returns:\n"
    "            Preprocessed image array in NCHW format ready for inference.\n"
    "        "
)
POST_DOC = (
    "Post-process ONNX inference output.\n\n"
    "        Converts from NCHW to HWC format and RGB back to BGR.\n\n"
    "        Args:\n"
    "            output_frame: Model output in NCHW format.\n\n"
    "        Returns:\n"
    "            Post-processed image array in HWC BGR format.\n"
    "        "
)
GET_DOC = (
    "Internal method to perform upscaling on a single image.\n\n"
    "        Args:\n"
    "            image: Single image array to upscale.\n\n"
    "        Returns:\n"
    "            Upscaled image array.\n"
    "        "
)

ARRAY = "cp.ndarray"
# name: (definition line, parameters, annotations in order, docstring, bound signature)
METHODS = {
    "__init__": (
        12,
        ("self", "model_path", "model_bytes", "device_id", "provider_options"),
        [("model_path", "str | None"), ("model_bytes", "bytes | None"), ("device_id", "int"),
         ("provider_options", "list | None"), ("return", "None")],
        INIT_DOC,
        "(model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, device_id: 'int' = 0,"
        " provider_options: 'list | None' = None) -> 'None'",
    ),
    "_ensure_buffers": (124, ("self", "input_shape"), [], ENSURE_DOC, "(input_shape)"),
    "pre_process": (138, ("self", "input_frame"), [("input_frame", ARRAY), ("return", ARRAY)], PRE_DOC,
                    "(input_frame: 'cp.ndarray') -> 'cp.ndarray'"),
    "post_process": (173, ("self", "output_frame"), [("output_frame", ARRAY), ("return", ARRAY)], POST_DOC,
                     "(output_frame: 'cp.ndarray') -> 'cp.ndarray'"),
    "get": (197, ("self", "image"), [("image", ARRAY), ("return", ARRAY)], GET_DOC,
            "(image: 'cp.ndarray') -> 'cp.ndarray'"),
}
ONE_PARAMETER = [name for name, (_, params, *_rest) in METHODS.items() if len(params) == 2]


@pytest.fixture(scope="module")
def cls(upscaler_module):
    return upscaler_module.ModelEnlarger


@pytest.fixture
def bare(cls):
    """An instance that never ran __init__: binding needs no session."""
    return cls.__new__(cls)


def test_class_object(cls):
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("ModelEnlarger", "ModelEnlarger", MODULE)
    assert cls.__doc__ == CLASS_DOC
    # Namespace order; no other class attribute, property or __slots__.
    assert list(vars(cls)) == ["__module__", "__doc__", *METHODS, "__dict__", "__weakref__"]


def test_module_namespace(upscaler_module):
    namespace = vars(upscaler_module)
    assert upscaler_module.__doc__ is None
    assert type(namespace["__test__"]) is dict and namespace["__test__"] == {}
    assert "__path__" not in namespace
    assert namespace["ModelEnlarger"] is upscaler_module.ModelEnlarger


@pytest.mark.parametrize("name", METHODS)
def test_method_metadata(cls, name):
    line, params, annotations, doc, _ = METHODS[name]
    method = vars(cls)[name]

    assert (method.__name__, method.__qualname__, method.__module__) == (name, f"ModelEnlarger.{name}", MODULE)
    assert method.__doc__ == doc
    assert method.__defaults__ == ((None, None, 0, None) if name == "__init__" else None)
    if name == "__init__":
        assert type(method.__defaults__[2]) is int
    assert method.__kwdefaults__ is None
    assert list(method.__annotations__.items()) == annotations
    assert all(type(text) is str for text in method.__annotations__.values())

    code = method.__code__
    assert (code.co_filename, code.co_firstlineno) == (SOURCE, line)
    assert code.co_argcount == len(params) and code.co_varnames[: len(params)] == params
    assert (code.co_posonlyargcount, code.co_kwonlyargcount) == (0, 0)
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)


@pytest.mark.parametrize("name", METHODS)
def test_signatures_of_function_and_bound_method(cls, bare, name):
    *_, bound_signature = METHODS[name]
    assert str(inspect.signature(vars(cls)[name])) == "(self, " + bound_signature[1:]
    assert str(inspect.signature(getattr(bare, name))) == bound_signature


@pytest.mark.parametrize("name", METHODS)
def test_methods_bind_as_ordinary_methods(cls, bare, name):
    function = vars(cls)[name]
    bound = getattr(bare, name)

    assert getattr(cls, name) is function  # no staticmethod or classmethod wrapper
    assert type(bound) is types.MethodType
    assert bound.__func__ is function and bound.__self__ is bare
    assert function.__get__(None, cls) is function


# --- argument binding --------------------------------------------------------

def our_entries(error):
    return [(e.filename, e.name, e.lineno) for e in traceback.extract_tb(error.__traceback__)
            if e.filename == SOURCE]


def binding_cases():
    """(method, call taking the class and a bare instance, message)."""
    init = "__init__"
    yield init, lambda cls, inst: cls(None, None, 0, None, None), \
        "__init__() takes at most 5 positional arguments (6 given)"
    yield init, lambda cls, inst: inst.__init__(1, 2, 3, 4, 5, 6), \
        "__init__() takes at most 5 positional arguments (7 given)"
    yield init, lambda cls, inst: cls.__init__(), "__init__() takes at least 1 positional argument (0 given)"
    yield init, lambda cls, inst: cls.__init__(model_bytes=b""), \
        "__init__() takes at least 1 positional argument (0 given)"
    yield init, lambda cls, inst: cls(path="model.onnx"), "__init__() got an unexpected keyword argument 'path'"
    yield init, lambda cls, inst: cls(None, model_path=None), \
        "__init__() got multiple values for keyword argument 'model_path'"
    yield init, lambda cls, inst: cls(self=None), "__init__() got multiple values for keyword argument 'self'"
    for name in ONE_PARAMETER:
        param = METHODS[name][1][1]
        yield name, lambda cls, inst, n=name: getattr(inst, n)(1, 2), \
            f"{name}() takes exactly 2 positional arguments (3 given)"
        yield name, lambda cls, inst, n=name: getattr(inst, n)(), \
            f"{name}() takes exactly 2 positional arguments (1 given)"
        yield name, lambda cls, inst, n=name, p=param: getattr(cls, n)(**{p: 1}), \
            f"{name}() takes exactly 2 positional arguments (0 given)"
        yield name, lambda cls, inst, n=name: getattr(inst, n)(frame=1), \
            f"{name}() got an unexpected keyword argument 'frame'"
        yield name, lambda cls, inst, n=name, p=param: getattr(inst, n)(1, **{p: 2}), \
            f"{name}() got multiple values for keyword argument '{param}'"
        yield name, lambda cls, inst, n=name: getattr(inst, n)(self=1), \
            f"{name}() got multiple values for keyword argument 'self'"


CASES = list(binding_cases())


@pytest.mark.parametrize("name, call, message", CASES, ids=[message for _, _, message in CASES])
def test_binding_failure_names_the_definition_line(cls, bare, name, call, message):
    with pytest.raises(TypeError) as caught:
        call(cls, bare)

    assert str(caught.value) == message
    assert our_entries(caught.value) == [(SOURCE, f"{MODULE}.ModelEnlarger.{name}", METHODS[name][0])]
    assert vars(bare) == {}


# Python's own call syntax refuses `f(**{1: 2})` before the callee runs, so the
# non-text keyword is handed over directly, as a C caller would.
@pytest.mark.parametrize("name", METHODS)
def test_non_text_keyword_is_refused(cls, bare, name):
    with pytest.raises(TypeError) as caught:
        vectorcall(vars(cls)[name], (bare, "value"), (1,))

    assert str(caught.value) == f"{name}() keywords must be strings"
    assert our_entries(caught.value) == [(SOURCE, f"{MODULE}.ModelEnlarger.{name}", METHODS[name][0])]
