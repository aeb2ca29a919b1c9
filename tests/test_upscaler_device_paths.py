"""ModelEnlarger where a real GPU differs from immediate host memory: the order of device work
against the run, sessions without the CUDA provider, and the model's device.

The CuPy stand-in queues writes and copies on the current stream until something waits for them,
and the IO-binding adapter lets the real ONNX Runtime read the memory as it stands at the run.
"""

import contextlib
import re
import warnings

import numpy as np
import pytest

from tarnwell import testing
from tarnwell.testing import models
from hostile import upscaler_entries
from images import bgr_image, nearest_x2
from recorders import FlakyRuntime

HOST_MEMORY_WARNING = re.escape(
    "The ONNX Runtime session has no CUDAExecutionProvider (active providers: ['CPUExecutionProvider']); "
    "frames go through host memory on every call")


class _StreamThatNeverWaits:
    def synchronize(self):
        pass


class _CudaWithoutTheWait:
    def __init__(self, cuda):
        self._cuda = cuda

    def get_current_stream(self):
        return _StreamThatNeverWaits()

    def __getattr__(self, name):
        return getattr(self._cuda, name)


class _CupyWithoutTheWait:
    """The array library as the upscaler's globals see it, with a current stream whose
    synchronize() returns at once: the wait before the run taken out."""

    def __init__(self, cp):
        self._cp = cp
        self.cuda = _CudaWithoutTheWait(cp.cuda)

    def __getattr__(self, name):
        return getattr(self._cp, name)


# --- stream order ------------------------------------------------------------------------------

def test_the_run_waits_for_the_input_writes(upscaler_module, x2_model_bytes, cp, upscaler_module_globals):
    first, second = cp.asarray(bgr_image(seed=1)), cp.asarray(bgr_image(seed=2))
    up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    up.get(first)
    upscaler_module_globals.take_the_wait_away()
    # Without the wait the run reads the buffer before this call's writes reach it.
    assert np.array_equal(cp.asnumpy(up.get(second)), nearest_x2(cp.asnumpy(first)))
    upscaler_module_globals.restore()
    assert np.array_equal(cp.asnumpy(up.get(second)), nearest_x2(cp.asnumpy(second)))


def test_the_run_waits_for_the_copies_out_of_the_previous_output(upscaler_module, x2_model_bytes, cp,
                                                                 upscaler_module_globals):
    class InputOnItsOwnStream(upscaler_module.ModelEnlarger):
        """Writes its input through a stream of its own and waits for it, so that only the
        previous call's output copies are left waiting on the current stream."""

        def pre_process(self, input_frame):
            stream = cp.cuda.Stream(non_blocking=True)
            with stream:
                buffer = super().pre_process(input_frame)
            stream.synchronize()
            return buffer

    first, second = cp.asarray(bgr_image(seed=1)), cp.asarray(bgr_image(seed=2))
    testing.synchronize()  # the frames exist before any other stream reads them
    for wait, expected in [(False, nearest_x2(cp.asnumpy(second))), (True, nearest_x2(cp.asnumpy(first)))]:
        up = InputOnItsOwnStream(model_bytes=x2_model_bytes)
        kept = up.get(first).copy()  # queued behind get's copies out of the output
        if not wait:
            upscaler_module_globals.take_the_wait_away()
        up.get(second)
        upscaler_module_globals.restore()
        # Without the wait the second run overwrites the output block before those copies ran.
        assert np.array_equal(cp.asnumpy(kept), expected), f"wait={wait}"


@pytest.fixture
def upscaler_module_globals(upscaler_module, cp):
    """Takes the wait before the run away and puts it back, through the module's `cp`."""

    class Globals:
        def take_the_wait_away(self):
            vars(upscaler_module)["cp"] = _CupyWithoutTheWait(cp)

        def restore(self):
            vars(upscaler_module)["cp"] = cp

    yield Globals()
    vars(upscaler_module)["cp"] = cp


# --- sessions without the CUDA provider ----------------------------------------------------------

FRAMES = [((4, 5, 3), 1), ((4, 5, 4), 2), ((4, 5), 3), ((6, 3, 3), 4), ((4, 5, 3), 5)]


@pytest.fixture
def cuda_backed(upscaler_module, x2_model_bytes):
    up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    assert up.binding_device == "cuda" and up.host_input_buffer is None
    return up


def test_a_session_on_the_cpu_alone_binds_host_memory_and_gives_the_same_images(upscaler_module, x2_model_bytes,
                                                                               cp, cuda_backed):
    with testing.sessions_fall_back_to_cpu(), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
        assert (up.binding_device, up.host_input_buffer) == ("cpu", None)
        for shape, seed in FRAMES:
            image = cp.asarray(bgr_image(shape, seed))
            result = up.get(image)
            assert type(result) is type(cuda_backed.get(image))  # a device image on both paths
            assert np.array_equal(cp.asnumpy(result), cp.asnumpy(cuda_backed.get(image))), shape
            assert type(up.host_input_buffer) is np.ndarray
            assert up.host_input_buffer.shape == up.input_buffer.shape
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, HOST_MEMORY_WARNING.replace("\\", ""))]


def test_the_warning_is_raised_as_an_error_when_warnings_are_errors(upscaler_module, x2_model_bytes):
    with testing.sessions_fall_back_to_cpu(), pytest.raises(RuntimeWarning, match=HOST_MEMORY_WARNING) as caught:
        upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    assert upscaler_entries(caught.value) == [("__init__", 117)]


def test_the_recovered_instance_upscales_through_host_memory(upscaler_module, x2_model_bytes, cp, cuda_backed,
                                                            monkeypatch, capsys):
    # The first session fails as a type-inconsistent model does; the retry, on the CPU alone, is real.
    retried = FlakyRuntime(RuntimeError, "Type Error: LayerNormalization bound to different types")
    monkeypatch.setitem(vars(upscaler_module), "onnxruntime", retried)
    with pytest.warns(RuntimeWarning, match=HOST_MEMORY_WARNING):
        up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    assert capsys.readouterr().out.splitlines()[-1] == "\u2705 Successfully loaded model with CPU provider"
    assert up.binding_device == "cpu"
    image = cp.asarray(bgr_image(seed=7))
    assert np.array_equal(cp.asnumpy(up.get(image)), nearest_x2(cp.asnumpy(image)))
    assert np.array_equal(cp.asnumpy(up.get(image)), cp.asnumpy(cuda_backed.get(image)))


# --- the model's device ----------------------------------------------------------------------------

@pytest.mark.parametrize("path", ["cuda", "cpu"])
def test_construction_and_get_keep_the_callers_device_and_work_on_the_models(upscaler_module, x2_model_bytes, cp,
                                                                            two_devices, path):
    # The CUDA provider makes device 1 current as the session is made, and every device step of get
    # meets operands on device 1: with device 0 current, CuPy refuses them.
    with testing.sessions_fall_back_to_cpu() if path == "cpu" else contextlib.nullcontext(), \
            warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes, device_id=1)
    assert cp.cuda.Device().id == 0
    with cp.cuda.Device(1):
        image = cp.asarray(bgr_image(seed=8))
    for _ in range(2):  # allocating, then with the buffers in place
        result = up.get(image)
        assert (up.input_buffer.device.id, up.output_buffer.device.id, result.device.id) == (1, 1, 1)
        assert cp.cuda.Device().id == 0  # the caller's device is current again
        assert np.array_equal(cp.asnumpy(result), nearest_x2(cp.asnumpy(image)))


def test_an_image_on_another_device_than_the_models_is_refused(upscaler_module, x2_model_bytes, cp, two_devices):
    up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes, device_id=1)
    with pytest.raises(ValueError, match=r"resides \(0\) is different from the current device \(1\)") as caught:
        up.get(cp.asarray(bgr_image(seed=8)))
    assert upscaler_entries(caught.value) == [("get", 207), ("pre_process", 155)]
    assert cp.cuda.Device().id == 0


# --- a replaced input buffer ---------------------------------------------------------------------

def _replace_bound_buffer(up, cp):
    """Puts a fresh array of the same shape where the one the binding reads was, and returns the
    old one: kept alive, with the earlier image still in it."""
    name, library = ("host_input_buffer", np) if up.binding_device == "cpu" else ("input_buffer", cp)
    old = getattr(up, name)
    setattr(up, name, library.zeros_like(old))
    return old


@pytest.mark.parametrize("path", ["cuda", "cpu"])
@pytest.mark.parametrize("by", ["caller", "pre_process"])
def test_a_replaced_input_buffer_of_the_same_shape_is_bound_afresh(upscaler_module, x2_model_bytes, cp, path, by):
    kept = []

    class Replacing(upscaler_module.ModelEnlarger):
        def pre_process(self, input_frame):
            if by == "pre_process" and self.input_buffer is not None:
                kept.append(_replace_bound_buffer(self, cp))
            return super().pre_process(input_frame)

    first, second = bgr_image(seed=1), bgr_image(seed=2)
    with testing.sessions_fall_back_to_cpu() if path == "cpu" else contextlib.nullcontext(), \
            warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        up = Replacing(model_bytes=x2_model_bytes)
        assert up.binding_device == path
        up.get(cp.asarray(first))
        if by == "caller":
            kept.append(_replace_bound_buffer(up, cp))
        # Bound to the old buffer, the run would read the first image again.
        assert np.array_equal(cp.asnumpy(up.get(cp.asarray(second))), nearest_x2(second))
        assert len(kept) == 1
