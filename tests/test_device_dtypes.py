"""The sample-type helpers on device arrays: converted on the device, with the host's values."""

import numpy as np
import pytest

from tarnwell.utils import dtypes

NAN, INF = float("nan"), float("inf")

CASES = [
    (dtypes.to_uint8, [0.4, 0.6, 1.5, 2.5, 254.5, 255.4, -3.0, 300.0, NAN, INF, -INF], np.float32),
    (dtypes.to_uint8, [1e300, -1e300, 12.5], np.float64),
    (dtypes.to_uint8, [0, 128, 129, 385, 386, 65535, 32767, 32768], np.uint16),
    (dtypes.to_uint8, [-1, 256, -129, 300], np.int16),
    (dtypes.to_uint16, [0.0, 1.0, 0.4, 254.9, 255.0, 255.5, -1.0, NAN, INF], np.float32),
    (dtypes.to_uint16, [0, 1, 128, 255], np.uint8),
    (dtypes.to_uint16, [-1, 70000, 65536, 42], np.int32),
    (dtypes.to_float32, [0, 257, 65535, 1], np.uint16),
    (dtypes.to_float32, [0, 7, 255], np.uint8),
    (dtypes.to_float32, [-2.5, 300.25], np.float64),
]


@pytest.mark.parametrize("convert, values, dtype", CASES)
def test_device_conversions_match_the_host_ones(host_runtime, convert, values, dtype):
    cp = host_runtime
    host = np.array(values, dtype=dtype)

    result = convert(cp.asarray(host))

    assert isinstance(result, cp.ndarray)
    expected = convert(host)
    assert result.dtype == expected.dtype
    np.testing.assert_array_equal(cp.asnumpy(result), expected)


def test_exhaustive_uint16_to_uint8_on_the_device_rounds_like_the_host(host_runtime):
    cp = host_runtime
    every = np.arange(65536, dtype=np.uint16)

    np.testing.assert_array_equal(cp.asnumpy(dtypes.to_uint8(cp.asarray(every))), dtypes.to_uint8(every))


@pytest.mark.parametrize("values, source, target, expected", [
    ([0.0, 127.5, 255.0, 300.0], np.float32, np.uint16, [0, 32768, 65535, 65535]),
    ([0.0, 127.5, 255.0], np.float32, np.float16, [0.0, 127.5, 255.0]),
    ([0, 257, 65535], np.uint16, np.float32, [0.0, 1.0, 255.0]),
    ([-200.4, 3.6, 200.0], np.float32, np.int8, [-128, 4, 127]),
    ([1.5, 2.5], np.float32, np.uint8, [2, 2]),
])
def test_to_dtype_follows_the_8_bit_scale(host_runtime, values, source, target, expected):
    for xp in (np, host_runtime):
        result = dtypes.to_dtype(xp.asarray(np.array(values, source)), target)
        assert result.dtype == target
        np.testing.assert_array_equal(host_runtime.asnumpy(result), np.array(expected, target))


def test_array_module_is_numpy_for_host_arrays(host_runtime):
    assert dtypes.array_module(np.zeros(3)) is np


def test_fused_kernels_are_queued_like_other_device_work_and_write_into_views(host_runtime):
    from tarnwell import testing
    from tarnwell.host import cuda

    cp = host_runtime

    @cp.fuse(kernel_name="halve_into")
    def halve_into(samples, gain, out):
        out[...] = cp.rint(samples * gain)

    target = cp.zeros((4, 6), np.uint8)
    testing.synchronize()
    halve_into(cp.asarray(np.arange(8, dtype=np.float32).reshape(2, 4)), np.float32(0.5), target[1:3, 1:5])

    assert cuda.pending_count() > 0  # nothing ran yet
    expected = np.zeros((4, 6), np.uint8)
    expected[1:3, 1:5] = np.rint(np.arange(8).reshape(2, 4) * 0.5)
    np.testing.assert_array_equal(cp.asnumpy(target), expected)
    total = cp.fuse(lambda x: cp.sum(cp.logical_not(cp.isfinite(x))))(cp.asarray(np.array([1, np.nan, np.inf])))
    assert total.shape == () and int(total) == 2


@pytest.mark.parametrize("block", [1, 7, 64, 10 ** 9], ids=["row by row", "uneven rows", "whole rows", "whole"])
def test_fused_kernels_give_the_same_result_in_any_blocks(host_runtime, monkeypatch, block):
    from tarnwell.host import cupy as host_cupy

    cp = host_runtime
    monkeypatch.setattr(host_cupy, "FUSED_BLOCK", block)
    rng = np.random.default_rng(3)
    samples = (rng.standard_normal((37, 11, 3)) * 200).astype(np.float32)
    samples[5, 4, 1], samples[30, 0, 2] = np.nan, np.inf
    per_channel = np.array([0.5, 1.0, 2.0], np.float32)

    @cp.fuse(kernel_name="store_into")
    def store_into(x, gain, low, high, out):
        out[...] = cp.fmin(cp.fmax(cp.rint(x * gain), low), high)

    @cp.fuse(kernel_name="normalised")
    def normalised(x):  # a reduction inside: every block needs the whole array's sum
        return x / cp.sum(cp.where(cp.isfinite(x), cp.abs(x), 0))

    target = cp.zeros((40, 11, 3), np.uint8)
    store_into(cp.asarray(samples), cp.asarray(per_channel), np.float32(0), np.float32(255), target[2:39])
    finite = np.where(np.isfinite(samples), np.abs(samples), 0)

    expected = np.zeros((40, 11, 3), np.uint8)
    expected[2:39] = np.fmin(np.fmax(np.rint(samples * per_channel), 0), 255)
    np.testing.assert_array_equal(cp.asnumpy(target), expected)
    np.testing.assert_array_equal(cp.asnumpy(normalised(cp.asarray(samples))), samples / finite.sum())


def test_fused_functions_refuse_what_cupy_cannot_fuse(host_runtime):
    cp = host_runtime
    padded = cp.fuse(lambda x: cp.pad(x, 1))

    with pytest.raises(TypeError, match="not supported in a fused function"):
        padded(cp.zeros(3))  # refused when traced, at the call
