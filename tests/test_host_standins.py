import ctypes
import functools
import gc
import importlib
import os
import sys
import threading
import weakref

import numpy as np
import onnx
import onnxruntime
import pytest

from childproc import run_python
from images import nearest
from tarnwell import host, testing
from tarnwell.host import cuda as host_cuda, cupy as cp, ort as host_ort
from tarnwell.host.ort import HostInferenceSession
from tarnwell.testing import models

pytestmark = pytest.mark.usefixtures("host_runtime")  # the stand-ins installed, the ONNX Runtime adapter too

CUDA_FIRST = ["CUDAExecutionProvider", "CPUExecutionProvider"]
NCHW = (2, 3)  # the rows and columns of a model's tensors
NO_TRANSFER = "There's no data transfer registered for copying tensors from Device:[DeviceType:1"


def wrap(ptr, shape, dtype, offset=0, owner=None):
    """What the upscaler does with an output address."""
    memptr = cp.cuda.MemoryPointer(cp.cuda.UnownedMemory(ptr, 0, owner), offset)
    return cp.ndarray(shape=shape, dtype=dtype, memptr=memptr)


def raw(array):
    """What a reader of the memory itself (ONNX Runtime, another stream) sees now, without waiting."""
    memory = (ctypes.c_char * array.nbytes).from_address(array.data.ptr)
    return np.frombuffer(memory, dtype=array.dtype).reshape(array.shape).copy()


def poke(array, value):
    """Writes the memory itself, as ONNX Runtime writes its outputs."""
    memory = (ctypes.c_char * array.nbytes).from_address(array.data.ptr)
    np.frombuffer(memory, dtype=array.dtype)[...] = value


def settled(array):
    """A device array whose contents have been written (its upload has run)."""
    cp.cuda.Device().synchronize()
    return array


# --- arrays and views ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "index",
    [
        (slice(None), slice(None), 2),  # a channel plane, as pre_process reads it
        (1,),
        (slice(1, 3), slice(2, None)),
        (slice(None), slice(None, None, -1)),
        (Ellipsis, slice(1, None, 2)),
        (1, 2, 0),  # one element: a 0-d view
    ],
)
def test_view_shares_memory_and_data_ptr_addresses_its_first_element(index):
    # With arange contents, the value of an element is its offset in elements.
    base = cp.asarray(np.arange(4 * 5 * 3, dtype=np.int32).reshape(4, 5, 3))
    view = base[index]

    assert type(view) is cp.ndarray and view.device.id == base.device.id
    first = int(view[(0,) * view.ndim])
    assert view.data.ptr - base.data.ptr == first * base.itemsize
    assert int(wrap(view.data.ptr, (1,), cp.int32)[0]) == first
    view[...] = -7  # a write through the view lands in the base
    assert (cp.asnumpy(base)[index] == -7).all()


def test_ndarray_over_foreign_address_reads_and_writes_it_without_copy():
    host = np.arange(12, dtype=np.float32)
    view = wrap(host.ctypes.data, (2, 4), cp.float32, offset=4 * host.itemsize)

    assert view.data.ptr == host.ctypes.data + 16
    np.testing.assert_array_equal(cp.asnumpy(view), host[4:].reshape(2, 4))
    view[0, 0] = 99
    assert host[4] == 4  # queued
    cp.cuda.get_current_stream().synchronize()
    host[5] = -1
    assert host[4] == 99 and float(view[0, 1]) == -1


def test_wrapped_memory_keeps_its_owner_alive():
    owner = np.arange(6, dtype=np.float64)
    alive = weakref.ref(owner)
    view = wrap(owner.ctypes.data, (6,), cp.float64, owner=owner)
    del owner
    gc.collect()
    assert alive() is not None and float(view[5]) == 5
    del view
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("select", [lambda a: a, lambda a: a[:, ::2, 1]], ids=["whole", "strided-view"])
def test_asnumpy_returns_an_independent_plain_host_copy(select):
    device = select(cp.asarray(np.arange(24, dtype=np.uint8).reshape(2, 4, 3)))
    host = cp.asnumpy(device)

    assert type(host) is np.ndarray
    np.testing.assert_array_equal(host, select(np.arange(24, dtype=np.uint8).reshape(2, 4, 3)))
    host[...] = 0
    assert bool(device.any())
    out = np.empty(device.shape, device.dtype)
    assert device.get(out=out) is out
    np.testing.assert_array_equal(out, cp.asnumpy(device))


def test_asarray_uploads_a_snapshot_and_passes_device_arrays_through():
    host = np.ones((2, 3), dtype=np.uint16)
    device = cp.asarray(host)
    host[...] = 7  # after the call: the upload took what the array held then
    buffer = cp.empty((1, 3, 2, 2), dtype=cp.float16)

    assert type(device) is cp.ndarray and device.data.ptr != host.ctypes.data
    np.testing.assert_array_equal(cp.asnumpy(device), np.ones((2, 3), np.uint16))
    assert cp.asarray(device) is device and cp.asarray(device, dtype=cp.uint16) is device
    assert (type(buffer), buffer.shape, buffer.ndim, buffer.dtype) == (cp.ndarray, (1, 3, 2, 2), 4, np.float16)


def test_plane_assignment_converts_and_transposes_like_the_device():
    frame = cp.asarray(np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3) * 14)
    planes = cp.empty((1, 3, 2, 3), dtype=cp.float32)
    for plane, channel in enumerate((2, 1, 0)):
        planes[0, plane] = frame[:, :, channel]

    expected = cp.asnumpy(frame)[:, :, ::-1].transpose(2, 0, 1).astype(np.float32)
    np.testing.assert_array_equal(cp.asnumpy(planes)[0], expected)


@pytest.mark.parametrize(
    "compute, expected",
    [
        (lambda a: a * 2 + 1, lambda h: h * 2 + 1),
        (lambda a: -a / 4, lambda h: -h / 4),
        (lambda a: (a > 2) & (a < 5), lambda h: (h > 2) & (h < 5)),
        (lambda a: a @ a.T, lambda h: h @ h.T),
        (lambda a: cp.pad(a, ((1, 0), (0, 2)), mode="edge"), lambda h: np.pad(h, ((1, 0), (0, 2)), mode="edge")),
        (lambda a: cp.concatenate([a, a[:1]], axis=0), lambda h: np.concatenate([h, h[:1]], axis=0)),
        (lambda a: cp.clip(cp.rint(a * 0.7), 1, 4).astype(cp.uint8), lambda h: np.clip(np.rint(h * 0.7), 1, 4)),
        (lambda a: cp.where(a > 3, a, cp.zeros_like(a)), lambda h: np.where(h > 3, h, 0)),
        (lambda a: a.reshape(-1)[::2].reshape(2, 3), lambda h: h.reshape(-1)[::2].reshape(2, 3)),
        (lambda a: a.T.ravel(), lambda h: h.T.ravel()),
        (lambda a: a.sum(), lambda h: h.sum()),
        (lambda a: a.max() - a.min(), lambda h: h.max() - h.min()),
        (lambda a: a.mean(), lambda h: h.mean()),
        (lambda a: cp.stack([a, a]).sum(axis=0), lambda h: 2 * h),
    ],
    ids=["arithmetic", "division", "comparison", "matmul", "pad", "concatenate", "clip-rint-astype", "where",
         "reshape-of-a-view", "ravel-copy", "sum", "max-min", "mean", "stack"],
)
def test_kernels_compute_what_numpy_computes(compute, expected):
    host = np.arange(12, dtype=np.float32).reshape(3, 4) % 7
    result = compute(cp.asarray(host))
    want = np.asarray(expected(host))

    assert type(result) is cp.ndarray and result.shape == want.shape
    np.testing.assert_allclose(cp.asnumpy(result), want, rtol=1e-6)


def test_comparison_helpers_give_device_booleans():
    a = cp.asarray(np.array([1.0, 2.0, 3.0]))
    b = a + 1e-9
    for result, truth in [(cp.allclose(a, b), True), (cp.array_equal(a, b), False), (cp.array_equal(a, a), True)]:
        assert type(result) is cp.ndarray and result.shape == () and bool(result) is truth


def test_dtypes_are_numpys_scalar_types():
    for name in ("float32", "float16", "float64", "int32", "int64", "uint8", "uint16", "int8", "int16", "bool_"):
        assert getattr(cp, name) is getattr(np, name)


# --- asynchrony ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "write",
    [
        lambda a: a.__setitem__(Ellipsis, 5),
        lambda a: a.__setitem__((slice(None), 1), np.float32(5)),
        lambda a: a.__setitem__(0, cp.full((4,), 5, cp.float32)),
        lambda a: a.fill(5),
        lambda a: a.set(np.full(a.shape, 5, np.float32)),
        lambda a: a.__iadd__(5),
    ],
    ids=["fill-by-item", "numpy-scalar", "device-array", "fill", "set", "in-place-add"],
)
def test_writes_reach_the_memory_only_when_the_stream_is_synchronised(write):
    array = settled(cp.zeros((3, 4), cp.float32))
    write(array)
    assert not raw(array).any()  # ONNX Runtime would read the old contents now
    cp.cuda.get_current_stream().synchronize()
    assert raw(array).any() and set(np.unique(raw(array))) <= {0, 5}


@pytest.mark.parametrize(
    "derive",
    [lambda a: a.copy(), lambda a: a.astype(cp.float64), lambda a: a + 0, lambda a: cp.ascontiguousarray(a[:, ::2]),
     lambda a: cp.pad(a, 1), lambda a: a[::2].reshape(-1)],
    ids=["copy", "astype", "arithmetic", "ascontiguousarray", "pad", "reshape-copy"],
)
def test_new_arrays_read_their_sources_when_the_work_runs(derive):
    source = settled(cp.zeros((4, 6), cp.float32))
    result = derive(source)
    poke(source, 3)  # a later write of the memory itself, as a device run makes it
    cp.cuda.get_current_stream().synchronize()
    assert set(np.unique(raw(result))) == ({0, 3} if result.size > source.size else {3})


def test_work_on_one_stream_runs_in_issue_order():
    a = settled(cp.zeros(4, cp.int32))
    a[...] = 1
    snapshot = a.copy()
    a[...] = 2
    a[1:] += 10
    np.testing.assert_array_equal(cp.asnumpy(a), [2, 12, 12, 12])
    np.testing.assert_array_equal(cp.asnumpy(snapshot), [1, 1, 1, 1])


@pytest.mark.parametrize(
    "non_blocking, waits_for_it",
    [(True, False), (False, True)],
    ids=["non-blocking", "blocking"],
)
def test_the_default_stream_waits_for_blocking_streams_only(non_blocking, waits_for_it):
    a = settled(cp.zeros(3, cp.int32))
    stream = cp.cuda.Stream(non_blocking=non_blocking)
    with stream:
        a[...] = 4
    cp.cuda.Stream.null.synchronize()
    assert bool(raw(a).any()) is waits_for_it
    assert bool((cp.asnumpy(a) == 4).all()) is waits_for_it  # asnumpy waits for the current stream only
    stream.synchronize()
    assert (raw(a) == 4).all() and stream.done


def test_a_blocking_stream_waits_for_earlier_default_stream_work():
    a = settled(cp.zeros(3, cp.int32))
    a[...] = 1  # on the default stream
    stream = cp.cuda.Stream()
    with stream:
        b = a + 1
    stream.synchronize()
    np.testing.assert_array_equal(raw(b), [2, 2, 2])
    np.testing.assert_array_equal(raw(a), [1, 1, 1])


def test_device_synchronize_runs_every_stream_of_that_device_only(two_devices):
    a = settled(cp.zeros(2, cp.int32))
    streams = [cp.cuda.Stream(non_blocking=True) for _ in range(2)]
    for value, stream in enumerate(streams, 1):
        with stream:
            a[value - 1] = value
    with cp.cuda.Device(1):
        b = settled(cp.zeros(2, cp.int32))
        b[...] = 9
    cp.cuda.Device(0).synchronize()
    np.testing.assert_array_equal(raw(a), [1, 2])
    assert not raw(b).any()
    cp.cuda.Device(1).synchronize()
    assert (raw(b) == 9).all()


@pytest.mark.parametrize(
    "read",
    [cp.asnumpy, lambda a: a.get(), lambda a: a[0].item(), lambda a: float(a[0]), lambda a: int(a[0]),
     lambda a: bool(a[0]), repr],
    ids=["asnumpy", "get", "item", "float", "int", "bool", "repr"],
)
def test_reading_on_the_host_waits_for_the_current_stream(read):
    a = settled(cp.zeros(2, cp.float32))
    a[...] = 1
    read(a)
    assert (raw(a) == 1).all()


def test_the_queue_stays_bounded_without_synchronising():
    a = settled(cp.zeros(1, cp.int64))
    for _ in range(host_cuda.QUEUE_DEPTH + 50):
        a += 1
    assert host_cuda.pending_count() <= host_cuda.QUEUE_DEPTH
    assert int(a[0]) == host_cuda.QUEUE_DEPTH + 50


# --- streams and devices ------------------------------------------------------------------------

def test_current_stream_is_per_thread_and_restored_after_the_block():
    assert cp.cuda.get_current_stream() is cp.cuda.Stream.null
    outer, inner = cp.cuda.Stream(), cp.cuda.Stream(non_blocking=True)
    seen = []
    with outer:
        with inner:
            assert cp.cuda.get_current_stream() is inner
            thread = threading.Thread(target=lambda: seen.append(cp.cuda.get_current_stream()))
            thread.start()
            thread.join()
        assert cp.cuda.get_current_stream() is outer
    assert cp.cuda.get_current_stream() is cp.cuda.Stream.null and seen == [cp.cuda.Stream.null]
    assert outer.use() is outer and cp.cuda.get_current_stream() is outer
    cp.cuda.Stream.null.use()
    assert outer.ptr != inner.ptr and cp.cuda.Stream.null.ptr == 0


def test_arrays_remember_the_device_current_at_allocation(two_devices):
    assert cp.cuda.runtime.getDeviceCount() == 2
    outside = cp.zeros(3)
    with cp.cuda.Device(1) as device:
        assert device.id == 1 and cp.cuda.Device().id == 1 and cp.cuda.runtime.getDevice() == 1
        inside, copied = cp.ones(3), outside.copy()
        stream = cp.cuda.Stream().use()  # the current stream of device 1 only
        assert cp.cuda.get_current_stream(0) is cp.cuda.Stream.null
        view = wrap(inside.data.ptr, (3,), inside.dtype)
    assert cp.cuda.Device().id == 0 and cp.cuda.get_current_stream() is cp.cuda.Stream.null
    assert cp.cuda.get_current_stream(1) is stream
    assert [a.device.id for a in (outside, inside, copied, inside[1:], view)] == [0, 1, 1, 1, 1]
    cp.cuda.Device(1).synchronize()  # work of two devices is not ordered between them
    assert inside.data.device_id == 1
    # Kernels refuse operands of another device than the current one, as CuPy does without peer access.
    message = (r"The device where the array resides \(1\) is different from the current device \(0\)\. "
               r"Peer access is unavailable between these devices\.")
    for mixing in (lambda: inside + outside, lambda: outside.__setitem__(slice(None), inside),
                   lambda: inside.fill(2), lambda: inside.astype(np.float32)):
        with pytest.raises(ValueError, match=message):
            mixing()
    with cp.cuda.Device(1):
        np.testing.assert_array_equal(cp.asnumpy(inside + 1), [2, 2, 2])
    with cp.cuda.Device(1):
        cp.cuda.Stream.null.use()


def test_the_memory_pool_limit_holds_per_device_and_counts_what_arrays_hold(two_devices):
    pool = cp.get_default_memory_pool()
    try:
        pool.set_limit(size=pool.used_bytes() + 4096)
        kept = cp.zeros(1000, cp.uint8)  # 1024 bytes: CuPy's blocks are multiples of 512
        with pytest.raises(cp.cuda.OutOfMemoryError, match=r"^Out of memory allocating 3,584 bytes "
                                                             r"\(allocated so far: [\d,]+ bytes, limit set to: [\d,]+ bytes\)\.$"):
            cp.empty(3500, cp.uint8)
        del kept
        cp.empty(3500, cp.uint8)  # the freed block no longer counts
        with cp.cuda.Device(1):
            assert pool.get_limit() == 0
            cp.empty(1 << 20, cp.uint8)  # the other device has no limit
    finally:
        pool.set_limit(size=0)
    assert pool.get_limit() == 0


def test_a_device_that_does_not_exist_cannot_be_used():
    assert cp.cuda.runtime.getDeviceCount() == 1
    with pytest.raises(cp.cuda.runtime.CUDARuntimeError, match="invalid device ordinal"):
        with cp.cuda.Device(1):
            pass
    assert cp.cuda.Device().id == 0


# --- strictness --------------------------------------------------------------------------------------
# These cases hold for the real CuPy too, and run against it wherever it is installed and finds a GPU:
# that keeps "fails here as it would on a GPU" checked against the library itself.

IMPLICIT = "Implicit conversion to a NumPy array is not allowed. Please use `.get()` to construct a NumPy array explicitly."


@functools.lru_cache(maxsize=None)
def _real_cupy():
    """The real CuPy with a device to run on, or None."""
    was_installed = host.is_installed()
    host.uninstall()
    try:
        import cupy as real

        real.cuda.runtime.getDeviceCount()
    except Exception:
        return None
    finally:
        if was_installed:
            host.install()
    return real


@pytest.fixture(params=["host model", "cupy"])
def xp(request):
    """The host model, then the real CuPy (skipped where it is absent or finds no GPU)."""
    if request.param == "host model":
        return cp
    real = _real_cupy()
    if real is None:
        pytest.skip("the real CuPy is not installed here, or finds no GPU")
    return real


@pytest.mark.parametrize(
    "misuse, error, message",
    [
        (lambda xp, a: np.asarray(a), TypeError, IMPLICIT),
        (lambda xp, a: np.array(a), TypeError, IMPLICIT),
        (lambda xp, a: np.concatenate([a, a]), TypeError, IMPLICIT),
        (lambda xp, a: np.testing.assert_array_equal(a, np.zeros(3)), TypeError, None),
        (lambda xp, a: a + np.ones(3), TypeError, None),
        (lambda xp, a: np.ones(3) * a, TypeError, None),
        (lambda xp, a: a == np.ones(3), TypeError, None),
        (lambda xp, a: a.__setitem__(Ellipsis, np.ones(3)), ValueError,
         "non-scalar numpy.ndarray cannot be used for fill"),
        (lambda xp, a: a.fill(np.ones(3)), ValueError, "non-scalar numpy.ndarray cannot be used for fill"),
        (lambda xp, a: a.__setitem__(Ellipsis, [1, 2, 3]), TypeError, None),
        (lambda xp, a: a.__setitem__(slice(0, 2), xp.ones(3)), ValueError, None),
        (lambda xp, a: a[np.array([0, 1])], IndexError, None),
        (lambda xp, a: a[[0, 1]], IndexError, None),
        (lambda xp, a: a.__iadd__(0.5 * xp.ones(3, xp.float64)), TypeError, None),
        (lambda xp, a: xp.asarray(np.array(["x"])), ValueError, "Unsupported dtype <U1"),
        (lambda xp, a: xp.empty(3, dtype=object), ValueError, "Unsupported dtype object"),
    ],
    ids=["numpy.asarray", "numpy.array", "numpy function", "numpy testing", "plus numpy array",
         "numpy array times", "equal numpy array", "assign numpy array", "fill numpy array", "assign list",
         "assign wrong shape", "index with numpy array", "index with list", "in-place widening",
         "string dtype", "object dtype"],
)
def test_what_cupy_refuses_is_refused(xp, misuse, error, message):
    a = xp.zeros(3, xp.int64)
    with pytest.raises(error) as caught:
        misuse(xp, a)
    if message is not None:
        assert str(caught.value) == message
    assert not xp.asnumpy(a).any()  # refused at once: nothing was queued


def test_complex_into_real_warns_when_issued_and_drops_the_imaginary_part(xp):
    real, values = xp.zeros(2, xp.float32), xp.asarray(np.array([1 + 2j, -3j], np.complex64))
    with pytest.warns(np.exceptions.ComplexWarning):
        real[...] = values
    with pytest.warns(np.exceptions.ComplexWarning):
        converted = values.astype(xp.float64)
    xp.cuda.get_current_stream().synchronize()  # the work itself raises nothing
    np.testing.assert_array_equal(xp.asnumpy(real), [1, 0])
    np.testing.assert_array_equal(xp.asnumpy(converted), [1, 0])


@pytest.mark.parametrize("value", [np.float32(2.5), np.array(3), 4, 1.5, True], ids=["numpy-scalar", "0-d", "int",
                                                                                      "float", "bool"])
def test_scalars_fill(xp, value):
    a = xp.zeros(3, xp.float64)
    a[...] = value
    np.testing.assert_array_equal(xp.asnumpy(a), np.full(3, float(value)))


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 0, None), ValueError, "UnownedMemory requires explicit device ID for a null pointer"),
        ((1.0, 0, None), TypeError, None),
        (("4096", 0, None), TypeError, None),
        ((None, 0, None), TypeError, None),
    ],
)
def test_unowned_memory_takes_int_pointers_and_a_device_for_null(xp, args, error, message):
    with pytest.raises(error) as caught:
        xp.cuda.UnownedMemory(*args)
    if message is not None:
        assert str(caught.value) == message


def test_unowned_memory_of_a_null_pointer_with_a_device_id(xp):
    mem = xp.cuda.UnownedMemory(0, 0, None, device_id=0)
    assert (mem.ptr, mem.device_id) == (0, 0)
    assert xp.cuda.UnownedMemory(np.int64(4096), 0, None).device_id == 0  # integers of any kind


# --- install / uninstall --------------------------------------------------------

@pytest.fixture
def from_uninstalled():
    """Start from the uninstalled state; put the session's state back afterwards."""
    was_installed = host.is_installed()
    host.uninstall()
    before = {name: sys.modules.get(name) for name in ("cupy", "cupy.cuda")}
    yield
    host.uninstall()
    for name, module in before.items():
        if module is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = module
    if was_installed:
        host.install()


def test_install_and_uninstall_are_idempotent_and_restore_a_previous_cupy(from_uninstalled):
    previous = type(sys)("cupy")
    sys.modules["cupy"] = previous
    real_session = onnxruntime.InferenceSession

    host.install()
    host.install()
    assert importlib.import_module("cupy") is cp
    assert importlib.import_module("cupy.cuda") is host_cuda
    assert onnxruntime.InferenceSession is HostInferenceSession

    host.uninstall()
    host.uninstall()
    assert sys.modules["cupy"] is previous and "cupy.cuda" not in sys.modules
    assert onnxruntime.InferenceSession is real_session is not HostInferenceSession


def test_host_runtime_context_restores_only_what_it_changed(from_uninstalled):
    with host.host_runtime() as stand_in:
        assert stand_in is cp and sys.modules["cupy"] is cp
    assert not host.is_installed() and "cupy" not in sys.modules

    host.install()
    with host.host_runtime():
        pass
    assert host.is_installed()


# --- ONNX Runtime ---------------------------------------------------------------------------

def session_for(model_bytes, providers=CUDA_FIRST, provider_options=None):
    return onnxruntime.InferenceSession(model_bytes, providers=providers, provider_options=provider_options)


def bind_like_the_upscaler(session, buffer, device_id=0):
    io = session.io_binding()
    io.clear_binding_inputs()
    io.clear_binding_outputs()
    io.bind_input(name="input", device_type="cuda", device_id=device_id, element_type=buffer.dtype,
                  shape=buffer.shape, buffer_ptr=buffer.data.ptr)
    io.bind_output(name="output", device_type="cuda", device_id=device_id)
    return io


def output_of(io, dtype=cp.float32):
    output = io.get_outputs()[0]
    return wrap(output.data_ptr(), output.shape(), dtype)


@pytest.fixture
def image_planes():
    """A (1, 3, 2, 3) float32 input with integer values of an 8-bit image."""
    return np.array([0, 7, 127, 128, 200, 255] * 3, dtype=np.float32).reshape(1, 3, 2, 3)


@pytest.mark.parametrize("device_id", [0, 1])
def test_a_cuda_session_runs_in_place_on_the_memory_as_it_is(image_planes, two_devices, device_id):
    session = session_for(models.nearest_upscale_model(), provider_options=[{"device_id": str(device_id)}, {}])
    assert cp.cuda.Device().id == device_id  # the CUDA provider makes its device current, and leaves it so
    buffer = settled(cp.zeros(image_planes.shape, cp.float32))
    io = bind_like_the_upscaler(session, buffer, device_id)
    assert session.get_providers() == CUDA_FIRST

    buffer[...] = cp.asarray(image_planes)
    session.run_with_iobinding(io)  # the run does not wait for the queued copy
    assert not raw(output_of(io)).any()

    io.synchronize_inputs()
    session.run_with_iobinding(io)
    result = output_of(io)
    assert result.shape == (1, 3, 4, 6) and io.get_outputs()[0].data_type() == "tensor(float)"
    np.testing.assert_array_equal(cp.asnumpy(result), nearest(image_planes, 2, axes=NCHW))

    buffer[0, 1] = 5.0  # the next run reads the refilled buffer without rebinding
    cp.cuda.get_current_stream().synchronize()
    session.run_with_iobinding(io)
    refilled = image_planes.copy()
    refilled[0, 1] = 5.0
    np.testing.assert_array_equal(cp.asnumpy(output_of(io)), nearest(refilled, 2, axes=NCHW))


@pytest.mark.parametrize("synchronize", ["synchronize_inputs", "synchronize_outputs"])
def test_binding_synchronisation_waits_for_every_stream(image_planes, synchronize):
    session = session_for(models.nearest_upscale_model())
    buffer = settled(cp.zeros(image_planes.shape, cp.float32))
    io = bind_like_the_upscaler(session, buffer)
    with cp.cuda.Stream(non_blocking=True):
        buffer[...] = cp.asarray(image_planes)
    getattr(io, synchronize)()
    session.run_with_iobinding(io)
    np.testing.assert_array_equal(cp.asnumpy(output_of(io)), nearest(image_planes, 2, axes=NCHW))


def test_clearing_the_outputs_runs_the_copies_still_queued_out_of_them(image_planes):
    session = session_for(models.nearest_upscale_model())
    buffer = cp.asarray(image_planes)
    io = bind_like_the_upscaler(session, settled(buffer))
    session.run_with_iobinding(io)
    kept = cp.empty((1, 3, 4, 6), cp.float32)
    kept[...] = output_of(io)  # queued: it reads the runtime's output block when it runs
    assert host_cuda.pending_count() > 0

    io.clear_binding_outputs()  # the runtime frees that block now
    assert host_cuda.pending_count() == 0
    np.testing.assert_array_equal(cp.asnumpy(kept), nearest(image_planes, 2, axes=NCHW))


@pytest.mark.parametrize("dropped", ["binding", "binding-and-session"])
def test_a_dropped_binding_keeps_its_outputs_for_the_copies_still_queued(image_planes, dropped):
    session = session_for(models.nearest_upscale_model())
    io = bind_like_the_upscaler(session, settled(cp.asarray(image_planes)))
    session.run_with_iobinding(io)
    kept = cp.empty((1, 3, 4, 6), cp.float32)
    kept[...] = output_of(io)
    queued = host_cuda.pending_count()

    del io
    if dropped == "binding-and-session":
        del session
    gc.collect()
    assert host_cuda.pending_count() == queued  # a finaliser runs no device work
    np.testing.assert_array_equal(cp.asnumpy(kept), nearest(image_planes, 2, axes=NCHW))


def test_bindings_finalised_by_collections_leave_the_context_sound():
    # On CPython 3.11 and earlier a collection can start inside a context variable update
    # (entering NumPy's error state); a finaliser that sets one there breaks the context.
    run_python("""
        import contextvars, gc
        import numpy
        import onnxruntime
        from tarnwell.host import cupy as cp
        from tarnwell.testing import models

        contextvars.ContextVar("other").set(1)  # a node for the update to copy from
        session = onnxruntime.InferenceSession(models.nearest_upscale_model(),
                                               providers=["CUDAExecutionProvider"])
        target = cp.zeros(4, cp.float32)
        for i in range(30_000):
            gc.set_threshold(1 + i % 13)  # collections at shifting allocations
            io = session.io_binding()
            io.cycle = io  # left to the collector
            del io
            target.fill(1.0)  # work still queued when the binding is finalised
            with numpy.errstate(all="ignore"):
                pass
    """, "-X", "dev")


@pytest.mark.parametrize(
    "build, type_text, expected",
    [
        (models.float16_output_model, "tensor(float16)", lambda x: nearest(x, 2, axes=NCHW).astype(np.float16)),
        (models.uint8_output_model, "tensor(uint8)", lambda x: nearest(x, 2, axes=NCHW).astype(np.uint8)),
        (models.int8_output_model, "tensor(int8)", lambda x: nearest(np.minimum(x, 127), 2, axes=NCHW).astype(np.int8)),
        (models.four_channel_output_model, "tensor(float)",
         lambda x: nearest(np.concatenate([x, np.zeros_like(x[:, :1])], axis=1), 2, axes=NCHW)),
        (lambda: models.nearest_upscale_model(3), "tensor(float)", lambda x: nearest(x, 3, axes=NCHW)),
        (lambda: models.nearest_upscale_model(1, output_channels=1), "tensor(float)", lambda x: x[:, :1]),
    ],
    ids=["float16", "uint8", "int8", "four-channels", "x3", "one-channel"],
)
def test_model_variants_through_the_binding(image_planes, build, type_text, expected):
    model_bytes = build()
    onnx.checker.check_model(onnx.load_from_string(model_bytes), full_check=True)
    session = session_for(model_bytes)
    buffer = settled(cp.asarray(image_planes))  # bound by address: it must outlive the run
    io = bind_like_the_upscaler(session, buffer)
    session.run_with_iobinding(io)
    want = expected(image_planes)

    assert io.get_outputs()[0].data_type() == type_text
    np.testing.assert_array_equal(cp.asnumpy(output_of(io, want.dtype)), want)


@pytest.mark.parametrize("fallen_back", [True, False], ids=["fallen-back", "asked-for-cpu"])
def test_a_cpu_only_session_refuses_cuda_bindings_and_runs_on_host_memory(image_planes, fallen_back):
    model = models.nearest_upscale_model()
    if fallen_back:
        with testing.sessions_fall_back_to_cpu():
            session = session_for(model)
        assert session_for(model).get_providers() == CUDA_FIRST  # only inside the block
    else:
        session = session_for(model, providers=["CPUExecutionProvider"])
    assert session.get_providers() == ["CPUExecutionProvider"]
    buffer = settled(cp.asarray(image_planes))
    io = session.io_binding()

    for bind in (lambda: io.bind_input("input", "cuda", 0, np.float32, buffer.shape, buffer.data.ptr),
                 lambda: io.bind_output("output", "cuda", 0)):
        with pytest.raises(RuntimeError) as refused:
            bind()
        assert NO_TRANSFER in str(refused.value) and "to Device:[DeviceType:0" in str(refused.value)

    host_input = cp.asnumpy(buffer)  # the host path: a host copy in, the host output uploaded
    io.bind_input("input", "cpu", 0, np.float32, host_input.shape, host_input.ctypes.data)
    io.bind_output("output", "cpu")
    session.run_with_iobinding(io)
    result = cp.asarray(io.get_outputs()[0].numpy())
    np.testing.assert_array_equal(cp.asnumpy(result), nearest(image_planes, 2, axes=NCHW))


@pytest.mark.parametrize("providers, given, expected", [
    (CUDA_FIRST, None, ("0", host_ort.device_threads())),  # the stand-in device: half the cores, asleep when idle
    (CUDA_FIRST, {"threads": 3, "spinning": "1"}, ("1", 3)),  # the caller's choice stands
    (["CPUExecutionProvider"], None, (None, 0)),  # a plain CPU session is the runtime's own
], ids=["cuda-default", "cuda-chosen", "cpu"])
def test_a_cuda_session_takes_a_share_of_the_cores_unless_told(providers, given, expected):
    options = onnxruntime.SessionOptions()
    if given is not None:
        options.intra_op_num_threads = given["threads"]
        options.add_session_config_entry("session.intra_op.allow_spinning", given["spinning"])
    session = onnxruntime.InferenceSession(models.nearest_upscale_model(), sess_options=options,
                                           providers=providers)
    made = session.get_session_options()
    try:
        spinning = made.get_session_config_entry("session.intra_op.allow_spinning")
    except RuntimeError:
        spinning = None
    assert (spinning, made.intra_op_num_threads) == expected
    assert 1 <= host_ort.device_threads() <= len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "build, op_word",
    [(models.layer_norm_type_mismatch_model, "layernormalization"), (models.mixed_type_add_model, "bound to different types")],
)
@pytest.mark.parametrize("level", ["ORT_ENABLE_ALL", "ORT_DISABLE_ALL"])
def test_type_inconsistent_models_are_refused_at_every_optimisation_level(build, op_word, level):
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = getattr(onnxruntime.GraphOptimizationLevel, level)
    with pytest.raises(Exception) as refused:
        onnxruntime.InferenceSession(build(), sess_options=options, providers=CUDA_FIRST)
    text = str(refused.value).lower()
    assert "type error" in text and op_word in text
