"""ModelEnlarger's constructor over the real ONNX Runtime for the CPU and real models."""

import builtins
import json
import os
import pathlib
import sys
import types
import warnings

import onnxruntime
import pytest

from childproc import run_python
from hostile import Text, upscaler_entries
from recorders import FIRST_OPTIONS, FlakyRuntime, RecordingModule
from tarnwell import testing
from tarnwell.host import cupy as host_cupy
from tarnwell.testing import models

pytestmark = pytest.mark.native

ATTRIBUTES = ["device_id", "provider_options", "session", "input_name", "output_name", "io", "dtype_map",
              "input_buffer", "output_buffer", "last_input_shape", "binding_configured", "binding_device",
              "host_input_buffer", "bound_input", "call_lock"]
DTYPES = [("tensor(float)", "float32"), ("tensor(float16)", "float16"), ("tensor(double)", "float64"),
          ("tensor(int32)", "int32"), ("tensor(int64)", "int64"), ("tensor(uint8)", "uint8")]
PROVIDERS = ["CUDAExecutionProvider", "CPUExecutionProvider"]
NOTE = ". Subclasses of built-in types are refused here; pass an instance of the exact type"

# What a normal construction does, as the doubles of conftest log it.
NORMAL_EVENTS = [
    ("store", "device_id"), ("store", "provider_options"),
    *FIRST_OPTIONS,
    ("cp", "cuda"),  # the caller's device, put back after the session is made
    ("InferenceSession",), ("store", "session"),
    ("get_inputs",), ("store", "input_name"),
    ("get_outputs",), ("store", "output_name"),
    ("io_binding",), ("store", "io"),
    *[("cp", name) for _, name in DTYPES], ("store", "dtype_map"),
    ("store", "input_buffer"), ("store", "output_buffer"), ("store", "last_input_shape"),
    ("store", "binding_configured"),
    ("get_providers",), ("store", "binding_device"), ("store", "host_input_buffer"),
    ("store", "bound_input"), ("store", "call_lock"),
]


@pytest.fixture(scope="module")
def enlarger(upscaler_module):
    return upscaler_module.ModelEnlarger


def default_options(device_id):
    return [{"device_id": str(device_id)}, {}]


@pytest.mark.parametrize("source", ["bytes", "path", "bytes and a missing path"])
def test_construction_gives_a_ready_instance(enlarger, x2_model_bytes, model_file, tmp_path, source):
    kwargs = {
        "bytes": dict(model_bytes=x2_model_bytes),
        "path": dict(model_path=model_file),
        # The bytes win, and the path is never opened.
        "bytes and a missing path": dict(model_path=str(tmp_path / "absent.onnx"), model_bytes=x2_model_bytes),
    }[source]
    up = enlarger(**kwargs)

    assert list(vars(up)) == ATTRIBUTES
    assert up.device_id == 0 and up.provider_options == default_options(0)
    assert type(up.session) is onnxruntime.InferenceSession
    assert up.session.get_providers() == ["CUDAExecutionProvider", "CPUExecutionProvider"]  # as the stand-in presents it
    assert [(arg.name, arg.shape) for arg in up.session.get_inputs()] == [("input", ["batch", 3, "height", "width"])]
    assert (up.input_name, up.output_name) == ("input", "output")
    assert isinstance(up.io, onnxruntime.IOBinding)
    assert list(up.dtype_map) == [key for key, _ in DTYPES]
    assert all(up.dtype_map[key] is getattr(host_cupy, name) for key, name in DTYPES)
    assert (up.input_buffer, up.output_buffer, up.last_input_shape) == (None, None, None)
    assert up.binding_configured is False
    assert (up.binding_device, up.host_input_buffer, up.bound_input) == ("cuda", None, None)
    with pytest.raises(AttributeError):
        up.providers


@pytest.mark.parametrize("device_id", [0, 3, -1, 2**70])
def test_default_provider_options_carry_the_device_number_as_text(enlarger, x2_model_bytes, device_id):
    # A CUDA-backed session would refuse devices that this machine lacks.
    with testing.sessions_fall_back_to_cpu(), pytest.warns(RuntimeWarning):
        up = enlarger(model_bytes=x2_model_bytes, device_id=device_id)

    assert up.device_id is device_id
    assert up.provider_options == default_options(device_id)
    assert type(up.provider_options[0]["device_id"]) is str


def test_callers_provider_options_are_kept_as_the_same_list(enlarger, x2_model_bytes):
    options = [{"device_id": "0"}, {}]
    up = enlarger(None, x2_model_bytes, 0, options)

    assert up.provider_options is options
    assert options == [{"device_id": "0"}, {}]


def test_keywords_made_at_run_time_bind_like_literal_ones(enlarger, x2_model_bytes):
    # Not interned, so not the very parameter-name objects.
    kwargs = {"".join(["model", "_bytes"]): x2_model_bytes, "".join(["device", "_id"]): 4}
    with testing.device_count(5):
        up = enlarger(**kwargs)

    assert up.device_id == 4 and up.provider_options == default_options(4)


@pytest.mark.parametrize(
    "given, received",
    [
        ([{}, {}], [{"device_id": "1"}, {}]),
        ([{"arena_extend_strategy": "kSameAsRequested"}, {}],
         [{"arena_extend_strategy": "kSameAsRequested", "device_id": "1"}, {}]),
        ([{"device_id": "0"}, {}], [{"device_id": "0"}, {}]),  # the caller's own choice stands
    ],
    ids=["empty", "other options", "device given"],
)
def test_cuda_options_without_a_device_get_the_instances_in_a_copy(enlarger, fake_runtime, x2_model_bytes,
                                                                   given, received):
    runtime = fake_runtime()
    before = json.loads(json.dumps(given))
    with testing.device_count(2):
        up = enlarger(model_bytes=x2_model_bytes, device_id=1, provider_options=given)

    [(_, session_kwargs)] = runtime.calls
    assert session_kwargs["provider_options"] == received
    assert up.provider_options is given and given == before


@pytest.mark.parametrize("source", ["bytes", "path"])
def test_calls_on_the_runtime_and_cupy_in_order(upscaler_module, fake_runtime, observed_enlarger, events, monkeypatch,
                                               x2_model_bytes, model_file, source):
    runtime = fake_runtime()
    monkeypatch.setitem(vars(upscaler_module), "cp", RecordingModule(host_cupy, events, "cp"))
    kwargs = dict(model_bytes=x2_model_bytes) if source == "bytes" else dict(model_path=model_file)

    up = observed_enlarger(**kwargs)

    assert events == NORMAL_EVENTS
    [(args, session_kwargs)] = runtime.calls
    assert args == (x2_model_bytes,) and type(args[0]) is bytes
    if source == "bytes":
        assert args[0] is x2_model_bytes
    assert list(session_kwargs) == ["sess_options", "providers", "provider_options"]
    assert session_kwargs["sess_options"] is runtime.options[0]
    assert type(session_kwargs["providers"]) is list and session_kwargs["providers"] == PROVIDERS
    assert session_kwargs["provider_options"] is up.provider_options
    assert up.session is runtime.sessions[0]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), dict(device_id=True), "Argument 'device_id' has incorrect type (expected int, got bool)" + NOTE),
        ((), dict(device_id=1.0), "Argument 'device_id' has incorrect type (expected int, got float)"),
        ((), dict(device_id=None), "Argument 'device_id' has incorrect type (expected int, got NoneType)"),
        ((), dict(model_path=pathlib.Path("m.onnx")),
         "Argument 'model_path' has incorrect type (expected str, got PosixPath)"),
        ((), dict(model_path=Text("m.onnx")),
         "Argument 'model_path' has incorrect type (expected str, got Text)" + NOTE),
        ((), dict(model_bytes=bytearray(b"x")),
         "Argument 'model_bytes' has incorrect type (expected bytes, got bytearray)"),
        ((), dict(model_bytes=memoryview(b"x")),
         "Argument 'model_bytes' has incorrect type (expected bytes, got memoryview)"),
        ((), dict(model_bytes=type("Blob", (bytes,), {})(b"x")),
         "Argument 'model_bytes' has incorrect type (expected bytes, got Blob)" + NOTE),
        ((), dict(provider_options=({}, {})),
         "Argument 'provider_options' has incorrect type (expected list, got tuple)"),
        ((), dict(provider_options=type("Options", (list,), {})()),
         "Argument 'provider_options' has incorrect type (expected list, got Options)" + NOTE),
        # Parameter order decides which is reported, for positions and keywords alike.
        ((pathlib.Path("m.onnx"), b"", True, ()), {},
         "Argument 'model_path' has incorrect type (expected str, got PosixPath)"),
        ((), dict(provider_options=(), device_id="0", model_bytes=bytearray()),
         "Argument 'model_bytes' has incorrect type (expected bytes, got bytearray)"),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_admission_refuses_before_anything_happens(fake_runtime, observed_enlarger, events, args, kwargs, message):
    fake_runtime()
    with pytest.raises(TypeError) as caught:
        observed_enlarger(*args, **kwargs)

    assert str(caught.value) == message
    assert upscaler_entries(caught.value) == [("__init__", 12)]
    assert observed_enlarger.left == {} and events == []


def test_without_a_model_the_session_options_are_built_first(fake_runtime, observed_enlarger, events):
    fake_runtime()
    with pytest.raises(ValueError, match=r"^model_path or model_bytes is required$"):
        observed_enlarger()

    assert events == NORMAL_EVENTS[: 2 + len(FIRST_OPTIONS)]
    assert observed_enlarger.left == {"device_id": 0, "provider_options": default_options(0)}


# --- what a failure leaves behind ----------------------------------------------

OPEN = object()  # the message is the one `open` itself gives


def undefine(name):
    def prepare(module, monkeypatch, fake_runtime):
        monkeypatch.delitem(vars(module), name)
    return prepare


def session_replies(**replies):
    def prepare(module, monkeypatch, fake_runtime):
        fake_runtime(replies=replies)
    return prepare


def without_uint8(module, monkeypatch, fake_runtime):
    dtypes = {name: getattr(host_cupy, name) for _, name in DTYPES if name != "uint8"}
    monkeypatch.setitem(vars(module), "cp", types.SimpleNamespace(cuda=host_cupy.cuda, **dtypes))


def refuse_binding():
    raise RuntimeError("no binding today")


@pytest.mark.parametrize(
    "make_args, prepare, error, message, done",
    [
        (lambda tmp, model: {}, None, ValueError, "model_path or model_bytes is required", 2),
        (lambda tmp, model: dict(device_id=7), None, ValueError, "model_path or model_bytes is required", 2),
        (lambda tmp, model: dict(model_path=str(tmp / "absent.onnx")), None, FileNotFoundError, OPEN, 2),
        (lambda tmp, model: dict(model_path=str(tmp)), None, IsADirectoryError, OPEN, 2),
        (lambda tmp, model: dict(model_bytes=model), undefine("onnxruntime"), NameError,
         "name 'onnxruntime' is not defined", 2),
        (lambda tmp, model: dict(model_bytes=model), session_replies(get_inputs=list), ValueError,
         "The ONNX model declares no inputs; ModelEnlarger needs one", 3),
        (lambda tmp, model: dict(model_bytes=model), session_replies(get_outputs=list), ValueError,
         "The ONNX model declares no outputs; ModelEnlarger needs one", 4),
        (lambda tmp, model: dict(model_bytes=model), session_replies(io_binding=refuse_binding), RuntimeError,
         "no binding today", 5),
        # The caller's device is read before the session is made.
        (lambda tmp, model: dict(model_bytes=model), undefine("cp"), NameError, "name 'cp' is not defined", 2),
        (lambda tmp, model: dict(model_bytes=model), without_uint8, AttributeError,
         "'types.SimpleNamespace' object has no attribute 'uint8'", 6),
    ],
    ids=["no model", "no model, device 7", "missing file", "directory", "onnxruntime undefined", "no inputs",
         "no outputs", "io_binding fails", "cp undefined", "dtype missing"],
)
def test_failure_leaves_the_attributes_of_the_steps_done(upscaler_module, fake_runtime, observed_enlarger,
                                                         monkeypatch, tmp_path, x2_model_bytes,
                                                         make_args, prepare, error, message, done):
    kwargs = make_args(tmp_path, x2_model_bytes)
    if prepare is not None:
        prepare(upscaler_module, monkeypatch, fake_runtime)

    with pytest.raises(error) as caught:
        observed_enlarger(**kwargs)

    assert type(caught.value) is error
    if message is OPEN:
        with pytest.raises(error) as direct:
            open(kwargs["model_path"], "rb")
        assert (str(caught.value), caught.value.errno) == (str(direct.value), direct.value.errno)
    else:
        assert str(caught.value) == message
    assert upscaler_entries(caught.value)[0][0] == "__init__"
    left = observed_enlarger.left
    assert list(left) == ATTRIBUTES[:done]
    device_id = kwargs.get("device_id", 0)
    assert left["device_id"] == device_id and left["provider_options"] == default_options(device_id)


@pytest.mark.parametrize("name", ["onnxruntime", "cp"])
def test_module_names_fall_back_to_the_builtins(upscaler_module, fake_runtime, events, monkeypatch, x2_model_bytes,
                                                name):
    standin = fake_runtime() if name == "onnxruntime" else RecordingModule(host_cupy, events, "cp")
    monkeypatch.delitem(vars(upscaler_module), name, raising=False)
    monkeypatch.setattr(builtins, name, standin, raising=False)

    up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)

    assert up.input_name == "input"
    if name == "onnxruntime":
        assert up.session is standin.sessions[0]
    else:
        assert [event for event in events if event[0] == "cp"] == [("cp", "cuda"), *[("cp", dtype) for _, dtype in DTYPES]]


# --- ONNX Runtime's own judgement ------------------------------------------------

def first_attempt_options():
    """Real session options, set up as the upscaler's first attempt does."""
    options = onnxruntime.SessionOptions()
    for action, *arguments in FIRST_OPTIONS[1:]:
        if action == "set":
            setattr(options, *arguments)
        else:
            getattr(options, action)(*arguments)
    return options


def outcome(create):
    try:
        create()
    except Exception as error:
        return type(error), str(error), type(error.__context__), type(error.__cause__)
    return "created"


@pytest.mark.parametrize(
    "model, provider_options",
    [
        (b"", None),
        (b"\x08\x07garbage", None),
        ("x2", [{}]),
        ("x2", [{}, {}, {}]),
    ],
    ids=["empty bytes", "not a model", "one option dict", "three option dicts"],
)
def test_what_onnx_runtime_decides_reaches_the_caller_unchanged(enlarger, x2_model_bytes, capsys, tmp_path, model,
                                                                provider_options):
    model = x2_model_bytes if model == "x2" else model
    options = provider_options if provider_options is not None else default_options(0)
    direct = outcome(lambda: onnxruntime.InferenceSession(
        model, sess_options=first_attempt_options(), providers=PROVIDERS, provider_options=options))
    direct_printed = capsys.readouterr().out

    made = []
    # Even empty bytes count as given: the path is never tried.
    absent = str(tmp_path / "absent.onnx")
    ours = outcome(lambda: made.append(enlarger(absent, model, provider_options=provider_options)))

    # The runtime may print its own fallback notice; the upscaler adds nothing to it.
    assert (ours, capsys.readouterr().out) == (direct, direct_printed)
    if made:
        assert made[0].provider_options is provider_options


# --- the file, through a replaced `open` (taken from builtins at import) -------

FAKE_OPEN = """
import builtins, json, sys

log, exits = [], []
class FakeFile:
    def __init__(self, reply):
        self.reply = reply
    def __enter__(self):
        log.append(["enter"])
        return self
    def read(self, *args):
        log.append(["read", list(args)])
        if self.reply is OSError:
            raise OSError(5, "device gone")
        return self.reply
    def __exit__(self, kind, value, tb):
        log.append(["exit", kind and kind.__name__])
        exits.append(value)

REPLIES = {"text": "model text", "bytearray": bytearray(b"model"), "failing": OSError}
real_open = builtins.open
def fake_open(path, *args, **kwargs):
    if path not in REPLIES:
        return real_open(path, *args, **kwargs)
    log.append(["open", path, list(args), kwargs])
    return FakeFile(REPLIES[path])
builtins.open = fake_open

from tarnwell.upscale.model_enlarger import ModelEnlarger

results = {}
for path in REPLIES:
    log.clear()
    instance = ModelEnlarger.__new__(ModelEnlarger)
    try:
        instance.__init__(model_path=path, device_id=3)
    except BaseException as error:
        results[path] = {"error": [type(error).__name__, str(error)], "log": log[:], "left": list(vars(instance)),
                         "exit_got_it": exits[-1] is error}
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def fake_open_results():
    return json.loads(run_python(FAKE_OPEN).stdout)


@pytest.mark.parametrize(
    "path, error",
    [
        ("text", ["TypeError", "Expected bytes, got str"]),
        ("bytearray", ["TypeError", "Expected bytes, got bytearray"]),
        ("failing", ["OSError", "[Errno 5] device gone"]),
    ],
)
def test_file_is_read_once_and_closed_when_reading_fails(fake_open_results, path, error):
    result = fake_open_results[path]
    assert result["error"] == error
    # The error that leaves is the one the file's __exit__ was given.
    assert result["log"] == [["open", path, ["rb"], {}], ["enter"], ["read", []], ["exit", error[0]]]
    assert result["exit_got_it"]
    assert result["left"] == ["device_id", "provider_options"]


# --- leaks ---------------------------------------------------------------------

def expect(error, create):
    def call():
        try:
            create()
        except error:
            return
        raise AssertionError(f"no {error.__name__}")
    return call


INCONSISTENT = "Type Error: LayerNormalization"
SESSION_PATHS = ("bytes", "path", "runtime refuses", "recovered", "recovery fails")


@pytest.mark.slow
@pytest.mark.parametrize("path", [*SESSION_PATHS, "not an inconsistency", "interrupted", "admission", "binding",
                                  "no model", "missing file", "directory", "onnxruntime undefined"])
def test_constructor_paths_leak_nothing(upscaler_module, assert_no_growth, monkeypatch, x2_model_bytes, model_file,
                                        tmp_path, path):
    enlarger = upscaler_module.ModelEnlarger
    # Objects of this test alone, so that their reference counts are ours to read.
    model = bytes(bytearray(x2_model_bytes))
    refused = bytes(bytearray(models.layer_norm_type_mismatch_model()))
    model_path = str(pathlib.Path(model_file))
    options = [{"device_id": "0"}, {}]
    missing = str(tmp_path / "absent.onnx")
    directory = str(tmp_path)
    garbage = b"\x08\x07garbage"
    text = Text("m.onnx")
    runtimes = {"recovered": FlakyRuntime(Exception, INCONSISTENT), "not an inconsistency": FlakyRuntime(Exception),
                "interrupted": FlakyRuntime(KeyboardInterrupt, INCONSISTENT)}
    if path in runtimes:
        monkeypatch.setitem(vars(upscaler_module), "onnxruntime", runtimes[path])
    if path == "onnxruntime undefined":
        monkeypatch.delitem(vars(upscaler_module), "onnxruntime")
    paths = {
        "bytes": (lambda: enlarger(model_bytes=model, provider_options=options), model, options),
        "path": (lambda: enlarger(model_path=model_path), model_path),
        "runtime refuses": (expect(Exception, lambda: enlarger(model_bytes=garbage)), garbage),
        "recovered": (lambda: enlarger(model_bytes=model, provider_options=options), model, options),
        "recovery fails": (expect(RuntimeError, lambda: enlarger(model_bytes=refused, provider_options=options)),
                           refused, options),
        "not an inconsistency": (expect(Exception, lambda: enlarger(model_bytes=model)), model),
        "interrupted": (expect(KeyboardInterrupt, lambda: enlarger(model_bytes=model)), model),
        "admission": (expect(TypeError, lambda: enlarger(text, device_id=True)), text),
        "binding": (expect(TypeError, lambda: enlarger(model_path, model, 0, options, options)),
                    model_path, model, options),
        "no model": (expect(ValueError, lambda: enlarger(provider_options=options)), options),
        "missing file": (expect(FileNotFoundError, lambda: enlarger(missing)), missing),
        "directory": (expect(IsADirectoryError, lambda: enlarger(directory)), directory),
        "onnxruntime undefined": (expect(NameError, lambda: enlarger(model_bytes=model)), model),
    }
    call, *watched = paths[path]
    with open(os.devnull, "w") as quiet, warnings.catch_warnings():
        monkeypatch.setattr(sys, "stdout", quiet)  # the recovery's lines
        warnings.simplefilter("ignore", RuntimeWarning)  # a recovered session binds host memory
        # A session costs milliseconds (more with tracing on): fewer rounds.
        assert_no_growth(call, *watched, repeat=500 if path in SESSION_PATHS else 2000)


def test_reading_failures_leak_nothing():
    proc = run_python(FAKE_OPEN.replace("print(json.dumps(results))", """
import gc, tracemalloc
def settled():
    gc.collect()
    return tracemalloc.get_traced_memory()[0]
class Unlogged(list):
    def append(self, item):
        pass
log = exits = Unlogged()
growth = {}
for path in REPLIES:
    def call():
        try:
            ModelEnlarger(model_path=path)
        except (TypeError, OSError):
            pass
    for _ in range(50):
        call()
    tracemalloc.start()
    refs, before = sys.getrefcount(path), settled()
    for _ in range(2000):
        call()
    growth[path] = [settled() - before, sys.getrefcount(path) - refs]
    tracemalloc.stop()
    log.clear()
print(json.dumps(growth))
"""))
    growth = json.loads(proc.stdout)
    assert all(grown < 16_384 and refs == 0 for grown, refs in growth.values()), growth


def test_an_error_from_the_files_exit_has_the_read_error_as_its_context():
    proc = run_python("""
        import builtins, json
        class FailingFile:
            def __enter__(self):
                return self
            def read(self):
                raise OSError(5, "device gone")
            def __exit__(self, kind, value, tb):
                raise ValueError("close failed")
        real_open = builtins.open
        builtins.open = lambda path, *args: FailingFile() if path == "failing" else real_open(path, *args)
        from tarnwell.upscale.model_enlarger import ModelEnlarger
        try:
            ModelEnlarger(model_path="failing")
        except ValueError as error:
            context = error.__context__
            print(json.dumps([str(error), type(context).__name__, str(context), context.__traceback__ is not None]))
        """)
    assert json.loads(proc.stdout) == ["close failed", "OSError", "[Errno 5] device gone", True]
