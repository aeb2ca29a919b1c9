import gc
import importlib
import sys
import weakref

import numpy as np
import onnx
import onnxruntime
import pytest
from onnxruntime.capi import onnxruntime_inference_collection as ort_collection

from tarnwell import testing
from tarnwell.testing import host_cuda, host_cupy as cp, models
from tarnwell.testing.host_ort import HostIOBinding


def wrap(ptr, shape, dtype, offset=0, owner=None):
    """What the upscaler does with an output address."""
    memptr = cp.cuda.MemoryPointer(cp.cuda.UnownedMemory(ptr, 0, owner), offset)
    return cp.ndarray(shape=shape, dtype=dtype, memptr=memptr)


# --- arrays -----------------------------------------------------------------

@pytest.mark.parametrize(
    "index",
    [
        (slice(None), slice(None), 2),  # a channel plane, as pre_process reads it
        (1,),
        (slice(1, 3), slice(2, None)),
        (slice(None), slice(None, None, -1)),
        (Ellipsis, slice(1, None, 2)),
    ],
)
def test_view_keeps_type_and_data_ptr_addresses_its_first_element(index):
    # With arange contents, the value of an element is its offset in elements.
    base = cp.asarray(np.arange(4 * 5 * 3, dtype=np.int32).reshape(4, 5, 3))
    view = base[index]

    assert type(view) is cp.ndarray
    first = view[(0,) * view.ndim]
    assert view.data.ptr - base.data.ptr == first * base.itemsize
    assert wrap(view.data.ptr, (1,), cp.int32)[0] == first


def test_ndarray_over_foreign_address_shares_memory_without_copy():
    host = np.arange(12, dtype=np.float32)
    view = wrap(host.ctypes.data, (2, 4), cp.float32, offset=4 * host.itemsize)

    np.testing.assert_array_equal(view, host[4:].reshape(2, 4))
    assert view.data.ptr == host.ctypes.data + 16
    view[0, 0] = 99
    host[5] = -1
    assert host[4] == 99 and view[0, 1] == -1


def test_wrapped_memory_keeps_its_owner_alive():
    owner = np.arange(6, dtype=np.float64)
    alive = weakref.ref(owner)
    view = wrap(owner.ctypes.data, (6,), cp.float64, owner=owner)
    del owner
    gc.collect()
    assert alive() is not None and view[5] == 5
    del view
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("select", [lambda a: a, lambda a: a[:, ::2, 1]], ids=["whole", "strided-view"])
def test_asnumpy_returns_an_independent_plain_host_copy(select):
    device = select(cp.asarray(np.arange(24, dtype=np.uint8).reshape(2, 4, 3)))
    host = cp.asnumpy(device)

    assert type(host) is np.ndarray
    np.testing.assert_array_equal(host, device)
    host[...] = 0
    assert device.any()


def test_empty_and_asarray_make_device_arrays():
    host = np.ones((2, 3), dtype=np.uint16)
    device = cp.asarray(host)
    buffer = cp.empty((1, 3, 2, 2), dtype=cp.float16)

    assert type(device) is cp.ndarray and not np.shares_memory(device, host)
    assert cp.asarray(device) is device
    assert (type(buffer), buffer.shape, buffer.ndim, buffer.dtype) == (cp.ndarray, (1, 3, 2, 2), 4, np.float16)


def test_plane_assignment_converts_and_transposes_like_the_device():
    frame = cp.asarray(np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3) * 14)
    planes = cp.empty((1, 3, 2, 3), dtype=cp.float32)
    for plane, channel in enumerate((2, 1, 0)):
        planes[0, plane] = frame[:, :, channel]

    expected = cp.asnumpy(frame)[:, :, ::-1].transpose(2, 0, 1).astype(np.float32)
    np.testing.assert_array_equal(cp.asnumpy(planes)[0], expected)


def test_dtypes_are_numpys_scalar_types():
    for name in ("float32", "float16", "float64", "int32", "int64", "uint8"):
        assert getattr(cp, name) is getattr(np, name)


# --- install / uninstall --------------------------------------------------------

@pytest.fixture
def from_uninstalled():
    """Start from the uninstalled state; put the session's state back afterwards."""
    was_installed = testing.is_installed()
    testing.uninstall()
    before = {name: sys.modules.get(name) for name in ("cupy", "cupy.cuda")}
    yield
    testing.uninstall()
    for name, module in before.items():
        if module is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = module
    if was_installed:
        testing.install()


def test_install_and_uninstall_are_idempotent_and_restore_a_previous_cupy(from_uninstalled):
    previous = type(sys)("cupy")
    sys.modules["cupy"] = previous

    testing.install()
    testing.install()
    assert importlib.import_module("cupy") is cp
    assert importlib.import_module("cupy.cuda") is host_cuda
    assert ort_collection.IOBinding is HostIOBinding

    testing.uninstall()
    testing.uninstall()
    assert sys.modules["cupy"] is previous and "cupy.cuda" not in sys.modules
    assert ort_collection.IOBinding is onnxruntime.IOBinding


def test_host_runtime_context_restores_only_what_it_changed(from_uninstalled):
    with testing.host_runtime() as stand_in:
        assert stand_in is cp and sys.modules["cupy"] is cp
    assert not testing.is_installed() and "cupy" not in sys.modules

    testing.install()
    with testing.host_runtime():
        pass
    assert testing.is_installed()


# --- ONNX Runtime binding -----------------------------------------------------------

def session_for(model_bytes):
    return onnxruntime.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])


def bind_like_the_upscaler(session, buffer, device_id=0):
    io = session.io_binding()
    io.clear_binding_inputs()
    io.clear_binding_outputs()
    io.bind_input(name="input", device_type="cuda", device_id=device_id, element_type=buffer.dtype,
                  shape=buffer.shape, buffer_ptr=buffer.data.ptr)
    io.bind_output(name="output", device_type="cuda", device_id=device_id)
    return io


def nearest_x(image, scale):
    return image.repeat(scale, axis=2).repeat(scale, axis=3)


@pytest.fixture
def image_planes():
    """A (1, 3, 2, 3) float32 input with integer values of an 8-bit image."""
    return np.array([0, 7, 127, 128, 200, 255] * 3, dtype=np.float32).reshape(1, 3, 2, 3)


@pytest.mark.parametrize("device_id", [0, 1])
def test_cuda_binding_runs_in_place_on_host_buffers(host_runtime, image_planes, device_id):
    session = session_for(models.nearest_upscale_model())
    buffer = host_runtime.asarray(image_planes)
    io = bind_like_the_upscaler(session, buffer, device_id)

    for fill in (None, 5.0):  # the second run reads the refilled buffer without rebinding
        if fill is not None:
            buffer[0, 1] = fill
        session.run_with_iobinding(io)
        output = io.get_outputs()[0]
        shape, type_text, ptr = output.shape(), output.data_type(), output.data_ptr()
        result = wrap(ptr, shape, host_runtime.float32)

        assert (list(shape), type_text) == ([1, 3, 4, 6], "tensor(float)")
        np.testing.assert_array_equal(host_runtime.asnumpy(result), nearest_x(host_runtime.asnumpy(buffer), 2))


@pytest.mark.parametrize(
    "build, type_text, expected",
    [
        (models.float16_output_model, "tensor(float16)", lambda x: nearest_x(x, 2).astype(np.float16)),
        (models.uint8_output_model, "tensor(uint8)", lambda x: nearest_x(x, 2).astype(np.uint8)),
        (models.int8_output_model, "tensor(int8)", lambda x: nearest_x(np.minimum(x, 127), 2).astype(np.int8)),
        (models.four_channel_output_model, "tensor(float)",
         lambda x: nearest_x(np.concatenate([x, np.zeros_like(x[:, :1])], axis=1), 2)),
        (lambda: models.nearest_upscale_model(3), "tensor(float)", lambda x: nearest_x(x, 3)),
        (lambda: models.nearest_upscale_model(1, output_channels=1), "tensor(float)", lambda x: x[:, :1]),
    ],
    ids=["float16", "uint8", "int8", "four-channels", "x3", "one-channel"],
)
def test_model_variants_through_the_binding(host_runtime, image_planes, build, type_text, expected):
    model_bytes = build()
    onnx.checker.check_model(onnx.load_from_string(model_bytes), full_check=True)
    session = session_for(model_bytes)
    io = bind_like_the_upscaler(session, host_runtime.asarray(image_planes))
    session.run_with_iobinding(io)
    output = io.get_outputs()[0]
    want = expected(image_planes)

    assert output.data_type() == type_text
    result = wrap(output.data_ptr(), output.shape(), want.dtype)
    np.testing.assert_array_equal(host_runtime.asnumpy(result), want)


@pytest.mark.parametrize(
    "build, op_word",
    [(models.layer_norm_type_mismatch_model, "layernormalization"), (models.mixed_type_add_model, "bound to different types")],
)
@pytest.mark.parametrize("level", ["ORT_ENABLE_ALL", "ORT_DISABLE_ALL"])
def test_type_inconsistent_models_are_refused_at_every_optimisation_level(build, op_word, level):
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = getattr(onnxruntime.GraphOptimizationLevel, level)
    with pytest.raises(Exception) as refused:
        onnxruntime.InferenceSession(build(), sess_options=options, providers=["CPUExecutionProvider"])
    text = str(refused.value).lower()
    assert "type error" in text and op_word in text
