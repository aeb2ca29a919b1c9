"""ModelEnlarger's answer to a model that ONNX Runtime refuses for inconsistent element types."""

import itertools
import json
import pathlib
import sys

import numpy as np
import onnxruntime
import pytest

from childproc import run_python
from hostile import upscaler_entries
from images import nearest_x2
from recorders import FIRST_OPTIONS, LineSink
from tarnwell import testing
from tarnwell.host import cupy as host_cupy
from tarnwell.testing import models

M1 = "\u26a0\ufe0f Type inconsistency detected in ONNX model: "
M2 = "\U0001f527 Attempting to fix with CPU provider and relaxed settings..."
M3 = "\u2705 Successfully loaded model with CPU provider"
HOST_MEMORY = "no CUDAExecutionProvider .* frames go through host memory"  # a recovered session is CPU-only
M4 = "\u274c CPU provider also failed: "
SUGGESTIONS = [
    "\U0001f4a1 Suggestions:",
    "   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)",
    "   2. Use PyTorch inference instead",
    "   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx",
]
UNRESOLVED = "ONNX model type inconsistency cannot be resolved. Original error: "

# The text ONNX Runtime gives for the LayerNormalization model, as a double raises it.
REFUSAL = ("[ONNXRuntimeError] : 1 : FAIL : Type Error: Type parameter (T) of Optype (LayerNormalization) "
           "bound to different types (tensor(float) and tensor(float16) in node (layer_norm).")


class Refused(Exception):
    """Stands for ONNX Runtime's own failure type."""


def capture_prints(monkeypatch, events, fail_on=None, error=None):
    """Standard output as printed texts in the shared event list. Set in the test
    itself: pytest puts its own capture back between set-up and call."""
    stdout = LineSink(events, fail_on, error)
    monkeypatch.setattr(sys, "stdout", stdout)
    return stdout


def printed(events):
    return [event[1] for event in events if event[0] == "print"]


def refusal_of(model):
    with pytest.raises(Exception) as caught:
        onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])
    return caught.value


# --- with the real runtime alone: the retry is refused too --------------------

@pytest.mark.parametrize("build", [models.layer_norm_type_mismatch_model, models.mixed_type_add_model])
def test_refused_model_prints_the_suggestions_and_raises(observed_enlarger, capsys, build):
    model = build()
    text = str(refusal_of(model))
    options = [{"device_id": "0"}, {}]

    with pytest.raises(RuntimeError) as caught:
        observed_enlarger(model_bytes=model, provider_options=options)

    error = caught.value
    assert type(error) is RuntimeError and str(error) == UNRESOLVED + text
    assert capsys.readouterr().out == "".join(
        line + "\n" for line in [M1 + text, M2, M4 + text, *SUGGESTIONS])
    retry = error.__context__
    assert type(retry) is type(refusal_of(model)) and str(retry) == text
    assert str(retry.__context__) == text  # the first attempt's
    # As after a Python `except`, both keep the tracebacks they were raised with.
    assert retry.__traceback__ is not None and retry.__context__.__traceback__ is not None
    assert error.__cause__ is None and not error.__suppress_context__
    assert upscaler_entries(error)[0][0] == "__init__"
    assert list(observed_enlarger.left) == ["device_id", "provider_options"]
    assert observed_enlarger.left["provider_options"] is options


def test_recovery_uses_open_and_print_as_found_at_import(tmp_path):
    path = str(tmp_path / "layer_norm.onnx")
    model = models.layer_norm_type_mismatch_model()
    pathlib.Path(path).write_bytes(model)
    text = str(refusal_of(model))
    proc = run_python(f"""
        import builtins, json
        opened, prints = [], []
        real_open, real_print = builtins.open, builtins.print
        def counting_open(file, *args, **kwargs):
            opened.append(file)
            return real_open(file, *args, **kwargs)
        def recording_print(*args, **kwargs):
            prints.append([list(args), kwargs])
        builtins.open, builtins.print = counting_open, recording_print
        from tarnwell.upscale.model_enlarger import ModelEnlarger
        def late_print(*args, **kwargs):
            raise AssertionError("print looked up after import")
        builtins.print = late_print
        try:
            ModelEnlarger(model_path={path!r})
        except RuntimeError as error:
            message = str(error)
        builtins.print = real_print
        print(json.dumps({{"opened": opened.count({path!r}), "prints": prints, "message": message}}))
        """)
    result = json.loads(proc.stdout)

    assert result["opened"] == 1  # the retry reuses the bytes
    assert result["prints"] == [[[line], {}] for line in [M1 + text, M2, M4 + text, *SUGGESTIONS]]
    assert result["message"] == UNRESOLVED + text


# --- the retry succeeds: the first attempt fails through a double ------------

@pytest.mark.parametrize("source", ["bytes", "path"])
def test_successful_retry_installs_a_cpu_session_that_upscales(fake_runtime, observed_enlarger, events, monkeypatch,
                                                               x2_model_bytes, model_file, source):
    sink = capture_prints(monkeypatch, events)
    first = Refused(REFUSAL)
    runtime = fake_runtime(failures=[first])
    kwargs = dict(model_bytes=x2_model_bytes) if source == "bytes" else dict(model_path=model_file)

    with pytest.warns(RuntimeWarning, match=HOST_MEMORY):
        up = observed_enlarger(device_id=2, **kwargs)

    assert events == [
        ("store", "device_id"), ("store", "provider_options"),
        *FIRST_OPTIONS,
        ("InferenceSession",),
        ("print", M1 + REFUSAL), ("print", M2),
        # The relaxed options leave the memory pattern and the arena alone.
        ("SessionOptions",),
        ("set", "log_severity_level", 4),
        ("set", "graph_optimization_level", onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL),
        ("add_session_config_entry", "session.disable_prepacking", "1"),
        ("InferenceSession",), ("store", "session"), ("print", M3),
        ("store", "providers"), ("store", "provider_options"),
        ("get_inputs",), ("store", "input_name"), ("get_outputs",), ("store", "output_name"),
        ("io_binding",), ("store", "io"), ("store", "dtype_map"),
        ("store", "input_buffer"), ("store", "output_buffer"), ("store", "last_input_shape"),
        ("store", "binding_configured"),
        ("get_providers",), ("store", "binding_device"), ("store", "host_input_buffer"),
        ("store", "bound_input"), ("store", "call_lock"),
    ]
    assert sink.text == f"{M1}{REFUSAL}\n{M2}\n{M3}\n"

    (first_args, _), (retry_args, retry_kwargs) = runtime.calls
    assert retry_args[0] is first_args[0]  # the same bytes: the file is not read again
    assert list(retry_kwargs) == ["sess_options", "providers", "provider_options"]
    assert retry_kwargs["sess_options"] is runtime.options[1]
    assert up.providers is retry_kwargs["providers"] and up.providers == ["CPUExecutionProvider"]
    assert up.provider_options is retry_kwargs["provider_options"] and up.provider_options == [{}]
    relaxed, fresh = runtime.options[1].real, onnxruntime.SessionOptions()
    assert relaxed.get_session_config_entry("session.disable_prepacking") == "1"
    assert (relaxed.enable_mem_pattern, relaxed.enable_cpu_mem_arena) == (fresh.enable_mem_pattern,
                                                                          fresh.enable_cpu_mem_arena)

    assert up.session is runtime.sessions[0] and up.session.real.get_providers() == ["CPUExecutionProvider"]
    assert up.device_id == 2 and (up.input_name, up.output_name) == ("input", "output")
    assert list(vars(up)) == ["device_id", "provider_options", "session", "providers", "input_name", "output_name",
                              "io", "dtype_map", "input_buffer", "output_buffer", "last_input_shape",
                              "binding_configured", "binding_device", "host_input_buffer",
                              "bound_input", "call_lock"]
    assert up.binding_device == "cpu"  # the CPU-only session reads and writes host memory

    image = (np.arange(4 * 5 * 3, dtype=np.uint8).reshape(4, 5, 3) * 3 + np.array([0, 1, 2], np.uint8))
    with testing.device_count(3):  # the image and the buffers live on device 2
        with host_cupy.cuda.Device(2):
            frame = host_cupy.asarray(image)
        result = up.get(frame)
        assert result.device.id == 2 and host_cupy.cuda.Device().id == 0
        assert type(result) is host_cupy.ndarray and result.dtype == np.float32
        np.testing.assert_array_equal(host_cupy.asnumpy(result), nearest_x2(image))


@pytest.mark.parametrize(
    "first, matches",
    [
        (Refused("Type Error"), False),
        (Refused("LayerNormalization"), False),
        (Refused("bound to different types"), False),
        (TypeError("TypeError: bound to different types"), False),
        (Refused("typeerror in LayerNormalization"), False),
        (Refused("Type-Error: node LayerNormalization"), False),
        (Refused("TYPE ERROR: op LAYERNORMALIZATION"), True),
        (Refused("type error: T bound to different types"), True),
        (RuntimeError("Bound To Different Types, said the Type Error"), True),
        (Refused(REFUSAL), True),
    ],
    ids=lambda value: str(value) if isinstance(value, BaseException) else None,
)
def test_error_text_decides_whether_to_retry(fake_runtime, observed_enlarger, events, monkeypatch, x2_model_bytes,
                                             first, matches):
    sink = capture_prints(monkeypatch, events)
    runtime = fake_runtime(failures=[first])
    if matches:
        with pytest.warns(RuntimeWarning, match=HOST_MEMORY):
            up = observed_enlarger(model_bytes=x2_model_bytes)
        assert printed(events) == [M1 + str(first), M2, M3]
        assert up.providers == ["CPUExecutionProvider"]
        return
    with pytest.raises(type(first)) as caught:
        observed_enlarger(model_bytes=x2_model_bytes)
    assert caught.value is first and first.__context__ is None
    assert sink.text == "" and len(runtime.calls) == 1
    assert list(observed_enlarger.left) == ["device_id", "provider_options"]


@pytest.mark.parametrize(
    "failures, lines",
    [
        ([KeyboardInterrupt()], []),
        ([SystemExit(3)], []),
        ([Refused(REFUSAL), KeyboardInterrupt()], [M1 + REFUSAL, M2]),
    ],
    ids=["interrupt", "exit", "interrupt in the retry"],
)
def test_exceptions_beyond_exception_pass_straight_out(fake_runtime, observed_enlarger, events, monkeypatch,
                                                       x2_model_bytes, failures, lines):
    capture_prints(monkeypatch, events)
    escaping = failures[-1]
    runtime = fake_runtime(failures=failures)

    with pytest.raises(BaseException) as caught:
        observed_enlarger(model_bytes=x2_model_bytes)

    assert caught.value is escaping
    assert printed(events) == lines and len(runtime.calls) == len(failures)
    assert "session" not in observed_enlarger.left


def no_disable_all(runtime):
    levels = onnxruntime.GraphOptimizationLevel
    runtime.GraphOptimizationLevel = type("Levels", (), {"ORT_ENABLE_ALL": levels.ORT_ENABLE_ALL})


@pytest.mark.parametrize(
    "fail_on, break_runtime, lines",
    [(M1, None, []), (M2, None, [M1 + REFUSAL]), (None, no_disable_all, [M1 + REFUSAL, M2])],
    ids=["printing M1", "printing M2", "relaxed options"],
)
def test_failure_before_the_retry_propagates_unchanged(fake_runtime, observed_enlarger, events, monkeypatch,
                                                       x2_model_bytes, fail_on, break_runtime, lines):
    first = Refused(REFUSAL)
    runtime = fake_runtime(failures=[first])
    if break_runtime is not None:
        break_runtime(runtime)
    capture_prints(monkeypatch, events, fail_on, OSError("stdout is gone"))

    with pytest.raises(Exception) as caught:
        observed_enlarger(model_bytes=x2_model_bytes)

    error = caught.value
    assert type(error) is (OSError if fail_on else AttributeError)
    assert error.__context__ is first
    assert printed(events) == lines and len(runtime.calls) == 1
    assert list(observed_enlarger.left) == ["device_id", "provider_options"]


def refusing(base, name, nth, error):
    """`base` whose instances refuse the nth store of `name`."""
    stores = itertools.count(1)

    class Refusing(base):
        def __setattr__(self, attr, value):
            if attr == name and next(stores) == nth:
                raise error
            super().__setattr__(attr, value)

    return Refusing


@pytest.mark.parametrize("text, recovers", [(REFUSAL, True), ("disk full", False)])
def test_failure_storing_the_session_counts_as_a_creation_failure(fake_runtime, observed_enlarger, events,
                                                                 monkeypatch, x2_model_bytes, text, recovers):
    capture_prints(monkeypatch, events)
    refusal = Refused(text)
    runtime = fake_runtime()
    enlarger = refusing(observed_enlarger, "session", 1, refusal)

    if recovers:
        with pytest.warns(RuntimeWarning, match=HOST_MEMORY):
            up = enlarger(model_bytes=x2_model_bytes)
        assert printed(events) == [M1 + text, M2, M3]
        assert len(runtime.calls) == 2 and up.session is runtime.sessions[1]
        return
    with pytest.raises(Refused) as caught:
        enlarger(model_bytes=x2_model_bytes)
    assert caught.value is refusal and printed(events) == []
    assert list(enlarger.left) == ["device_id", "provider_options"]


class Untold(Exception):
    def __str__(self):
        raise ValueError("no text")


def test_error_without_text_propagates_the_failure_to_read_it(fake_runtime, observed_enlarger, events, monkeypatch,
                                                               x2_model_bytes):
    capture_prints(monkeypatch, events)
    first = Untold()
    runtime = fake_runtime(failures=[first])

    with pytest.raises(ValueError, match="^no text$") as caught:
        observed_enlarger(model_bytes=x2_model_bytes)

    assert caught.value.__context__ is first
    assert printed(events) == [] and len(runtime.calls) == 1


@pytest.mark.parametrize(
    "step, left, lines_before_m4",
    [
        ("retry refused", ["device_id", "provider_options"], [M1 + REFUSAL, M2]),
        ("printing M3", ["device_id", "provider_options", "session"], [M1 + REFUSAL, M2]),
        ("storing providers", ["device_id", "provider_options", "session"], [M1 + REFUSAL, M2, M3]),
        ("storing provider_options", ["device_id", "provider_options", "session", "providers"],
         [M1 + REFUSAL, M2, M3]),
    ],
)
def test_failure_in_the_retry_prints_the_suggestions(fake_runtime, observed_enlarger, events, monkeypatch,
                                                     x2_model_bytes, step, left, lines_before_m4):
    first, injected = Refused(REFUSAL), LookupError(f"{step}: no")
    runtime = fake_runtime(failures=[first, injected] if step == "retry refused" else [first])
    enlarger = observed_enlarger
    if step.startswith("storing"):
        name = step.split()[1]
        enlarger = refusing(observed_enlarger, name, 2 if name == "provider_options" else 1, injected)
    capture_prints(monkeypatch, events, M3 if step == "printing M3" else None, injected)
    options = [{}, {}]

    with pytest.raises(RuntimeError) as caught:
        enlarger(model_bytes=x2_model_bytes, provider_options=options)

    error = caught.value
    assert str(error) == UNRESOLVED + REFUSAL
    assert error.__context__ is injected and injected.__context__ is first and error.__cause__ is None
    assert printed(events) == [*lines_before_m4, M4 + str(injected), *SUGGESTIONS]
    assert upscaler_entries(error)[0][0] == "__init__"
    assert list(enlarger.left) == left
    assert enlarger.left["provider_options"] is options
    if "session" in left:
        assert enlarger.left["session"] is runtime.sessions[0]
