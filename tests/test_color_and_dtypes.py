import numpy as np
import pytest

from tarnwell.color.bgr import rgb_to_bgr
from tarnwell.host import cupy as cp
from tarnwell.utils.dtypes import to_uint16, to_uint8
from images import counting_image

# --- rgb_to_bgr -------------------------------------------------------------------


def overlap(a, b):
    """Whether two contiguous device arrays share memory."""
    return a.data.ptr < b.data.ptr + b.nbytes and b.data.ptr < a.data.ptr + a.nbytes


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_rgb_to_bgr_exchanges_first_and_third_channel_on_the_device(channels, dtype):
    image = counting_image((2, 3, channels), dtype)
    before = cp.asnumpy(image)

    swapped = rgb_to_bgr(image)

    assert type(swapped) is cp.ndarray and swapped.dtype == dtype
    assert not overlap(swapped, image)
    np.testing.assert_array_equal(cp.asnumpy(image), before)
    order = [2, 1, 0, 3][:channels]
    np.testing.assert_array_equal(cp.asnumpy(swapped), before[:, :, order])
    np.testing.assert_array_equal(cp.asnumpy(rgb_to_bgr(swapped)), before)


def test_rgb_to_bgr_returns_a_grey_image_as_it_is():
    grey = counting_image((2, 3))
    before = cp.asnumpy(grey)
    assert rgb_to_bgr(grey) is grey
    np.testing.assert_array_equal(cp.asnumpy(grey), before)


@pytest.mark.parametrize("shape", [(4,), (2, 3, 1), (2, 3, 2), (2, 3, 5), (1, 2, 3, 3)])
def test_rgb_to_bgr_refuses_other_shapes(shape):
    with pytest.raises(ValueError, match="image"):
        rgb_to_bgr(counting_image(shape))


# --- to_uint8 / to_uint16 ------------------------------------------------------------

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "convert, values, dtype, expected",
    [
        # floats are on the 8-bit scale: rounded (ties to even), clipped, NaN -> 0
        (to_uint8, [0.4, 0.6, 1.5, 2.5, 254.5, 255.4], np.float32, [0, 1, 2, 2, 254, 255]),
        (to_uint8, [-3.0, 300.0, NAN, INF, -INF, 3e38], np.float32, [0, 255, 0, 255, 0, 255]),
        (to_uint8, [0.5, 127.6, 65504.0, NAN], np.float16, [0, 128, 255, 0]),
        (to_uint8, [1e300, -1e300, 12.5], np.float64, [255, 0, 12]),
        (to_uint16, [0.0, 1.0, 0.4, 254.9, 255.0, 255.5], np.float32, [0, 257, 103, 65509, 65535, 65535]),
        (to_uint16, [-1.0, NAN, INF, 3e38], np.float32, [0, 0, 65535, 65535]),
        (to_uint16, [65504.0, 1.0], np.float16, [65535, 257]),
        # 16 <-> 8 bits by the factor 257, rounding to nearest
        (to_uint8, [0, 128, 129, 385, 386, 65535], np.uint16, [0, 0, 1, 1, 2, 255]),
        (to_uint16, [0, 1, 128, 255], np.uint8, [0, 257, 32896, 65535]),
        # other integers saturate, never wrap around
        (to_uint8, [-1, 256, -129, 300], np.int16, [0, 255, 0, 255]),
        (to_uint8, [-128, 127], np.int8, [0, 127]),
        (to_uint8, [2**40, -(2**40), 7], np.int64, [255, 0, 7]),
        (to_uint8, [2**32 - 1], np.uint32, [255]),
        (to_uint16, [-1, 70000, 65536, 42], np.int32, [0, 65535, 65535, 42]),
        (to_uint16, [2**64 - 1], np.uint64, [65535]),
        (to_uint16, [-5, 5], np.int8, [0, 5]),
    ],
)
def test_conversion_values(convert, values, dtype, expected):
    samples = np.array(values, dtype=dtype)
    before = samples.copy()

    result = convert(samples)

    target = np.uint8 if convert is to_uint8 else np.uint16
    assert type(result) is np.ndarray and result.dtype == target
    np.testing.assert_array_equal(result, np.array(expected, dtype=target))
    np.testing.assert_array_equal(samples, before)  # NaN compares equal here


@pytest.mark.parametrize("convert, dtype", [(to_uint8, np.uint8), (to_uint16, np.uint16)])
def test_target_type_passes_through_unchanged(convert, dtype):
    image = np.arange(24, dtype=dtype).reshape(2, 4, 3)
    assert convert(image) is image


def test_image_shape_is_kept():
    image = np.full((2, 5, 3), 128.0, dtype=np.float32)
    assert to_uint8(image).shape == to_uint16(image).shape == (2, 5, 3)


def test_every_16_bit_value_maps_to_the_nearest_8_bit_value_and_back():
    every_uint16 = np.arange(2**16, dtype=np.uint16)
    np.testing.assert_array_equal(to_uint8(every_uint16), np.round(every_uint16 / 257.0))
    every_uint8 = np.arange(256, dtype=np.uint8)
    np.testing.assert_array_equal(to_uint8(to_uint16(every_uint8)), every_uint8)


@pytest.mark.parametrize("convert", [to_uint8, to_uint16])
def test_non_numeric_samples_are_refused(convert):
    with pytest.raises(TypeError):
        convert(np.array([1 + 2j]))
