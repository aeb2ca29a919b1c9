import cv2
import numpy as np
import pytest

from images import bgr_image as frame
from tarnwell.testing import conv_models, models
from tarnwell.utils.dtypes import to_uint16

REACH = conv_models.reach(3)


@pytest.fixture(scope="module")
def tiled(host_runtime):
    from tarnwell.upscale import tiled

    return tiled


@pytest.fixture(scope="module")
def make_enlarger(upscaler_module):
    def make(border="zeros", model=None):
        model = model or conv_models.conv_upscaler(2, border=border)
        return upscaler_module.ModelEnlarger(model_bytes=model)

    return make


class Spy:
    """Passes get() on to an enlarger and keeps the shape and dtype of every input."""

    def __init__(self, enlarger):
        self.enlarger = enlarger
        self.inputs = []

    def get(self, image):
        self.inputs.append((tuple(image.shape), image.dtype))
        return self.enlarger.get(image)


def whole(cp, enlarger, host_image):
    """The whole-frame result, copied out of the enlarger's buffer."""
    return cp.asnumpy(enlarger.get(cp.asarray(host_image))).copy()


def disc_alpha(height, width):
    y, x = np.mgrid[0:height, 0:width]
    inside = (y - height / 2) ** 2 + (x - width / 2) ** 2 < (min(height, width) / 3) ** 2
    return np.where(inside, 255, 30).astype(np.uint8)


# --- tiles against the whole frame ----------------------------------------------------


@pytest.mark.parametrize("shape, tile, overlap, border", [
    ((70, 90, 3), 32, REACH, "zeros"),      # windows moved back at the right and bottom edges
    ((70, 90, 3), 32, 8, "zeros"),
    ((64, 64, 3), 32, REACH, "zeros"),      # windows that fit the frame exactly
    ((20, 90, 3), 32, REACH, "edge"),       # frame lower than a tile: filled by edge repetition
    ((17, 23, 3), 32, REACH, "edge"),       # one window, filled in both directions
])
def test_tiles_equal_the_whole_frame_when_the_overlap_covers_the_receptive_field(
        host_runtime, tiled, make_enlarger, shape, tile, overlap, border):
    cp = host_runtime
    enlarger = make_enlarger(border)
    image = frame(shape)
    expected = whole(cp, enlarger, image)

    result = tiled.upscale(enlarger, cp.asarray(image), tile=tile, overlap=overlap)

    assert result.shape == expected.shape and result.dtype == expected.dtype
    np.testing.assert_allclose(cp.asnumpy(result), expected, rtol=1e-5, atol=1e-3)


def test_an_overlap_short_of_the_receptive_field_shows_seams(host_runtime, tiled, make_enlarger):
    cp = host_runtime
    enlarger = make_enlarger()
    image = frame((70, 90, 3))
    expected = whole(cp, enlarger, image)

    result = cp.asnumpy(tiled.upscale(enlarger, cp.asarray(image), tile=32, overlap=REACH - 1))

    assert np.abs(result - expected).max() > 1.0


def test_every_window_has_the_tile_shape_and_the_result_is_a_new_array(host_runtime, tiled, make_enlarger):
    cp = host_runtime
    spy = Spy(make_enlarger("edge"))
    image = cp.asarray(frame((20, 90, 3)))

    result = tiled.upscale(spy, image, tile=32, overlap=4)
    kept = cp.asnumpy(result).copy()
    spy.get(cp.asarray(frame((32, 32, 3), seed=5)))  # overwrites the enlarger's buffer

    assert {shape for shape, _ in spy.inputs} == {(32, 32, 3)}
    assert result is not spy.enlarger.output_buffer
    np.testing.assert_array_equal(cp.asnumpy(result), kept)


def test_the_output_has_the_models_output_type(host_runtime, tiled, make_enlarger):
    cp = host_runtime
    enlarger = make_enlarger(model=models.float16_output_model(3))
    image = frame((40, 50, 3))

    result = tiled.upscale(enlarger, cp.asarray(image), tile=16, overlap=2)

    assert result.dtype == np.float16 and result.shape == (120, 150, 3)
    np.testing.assert_array_equal(cp.asnumpy(result), np.repeat(np.repeat(image, 3, 0), 3, 1))


# --- alpha, grey and 16-bit frames -------------------------------------------------------


def test_bgra_through_the_model_keeps_alpha_as_the_models_grey_image(host_runtime, tiled, make_enlarger):
    cp = host_runtime
    enlarger = make_enlarger()
    colour, alpha = frame((50, 70, 3)), disc_alpha(50, 70)
    expected_colour = whole(cp, enlarger, colour)
    expected_alpha = whole(cp, enlarger, alpha)[:, :, 1]

    result = tiled.upscale(enlarger, cp.asarray(np.dstack([colour, alpha])), tile=24, overlap=REACH)

    result = cp.asnumpy(result)
    assert result.shape == (100, 140, 4)
    np.testing.assert_allclose(result[:, :, :3], expected_colour, rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(result[:, :, 3], expected_alpha, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_bgra_with_cubic_alpha_interpolates_alpha_on_its_own(host_runtime, tiled, make_enlarger, dtype):
    cp = host_runtime
    spy = Spy(make_enlarger())
    colour, alpha = frame((50, 70, 3)), disc_alpha(50, 70)
    scale = 257 if dtype == np.uint16 else 1
    image = (np.dstack([colour, alpha]).astype(np.uint32) * scale).astype(dtype)
    expected_alpha = cv2.resize(alpha.astype(np.float32), (140, 100), interpolation=cv2.INTER_CUBIC)
    if dtype != np.float32:
        expected_alpha = np.clip(expected_alpha, 0, 255)  # cubic overshoots the disc's edge

    result = cp.asnumpy(tiled.upscale(spy, cp.asarray(image), tile=24, overlap=REACH, alpha="cubic"))

    assert all(shape == (24, 24, 4) for shape, _ in spy.inputs)  # no grey runs for alpha
    if dtype == np.uint16:
        np.testing.assert_array_equal(result[:, :, 3], to_uint16(expected_alpha))
    else:
        np.testing.assert_allclose(result[:, :, 3], expected_alpha, atol=1e-3)
    expected_colour = whole(cp, spy.enlarger, colour)
    if dtype == np.uint16:
        difference = result[:, :, :3].astype(np.int64) - to_uint16(expected_colour).astype(np.int64)
        assert np.abs(difference).max() <= 1  # rounding ties of x / 257 in float32
    else:
        np.testing.assert_allclose(result[:, :, :3], expected_colour, rtol=1e-5, atol=1e-3)


def test_grey_in_gives_grey_out(host_runtime, tiled, make_enlarger):
    cp = host_runtime
    enlarger = make_enlarger()
    grey = frame((50, 70))
    expected = whole(cp, enlarger, grey)[:, :, 1]

    result = tiled.upscale(enlarger, cp.asarray(grey), tile=24, overlap=REACH)

    assert result.shape == (100, 140)
    np.testing.assert_allclose(cp.asnumpy(result), expected, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("channels", [0, 3, 4])
def test_uint16_goes_through_the_model_on_the_8_bit_scale_and_comes_back_as_uint16(
        host_runtime, tiled, make_enlarger, channels):
    cp = host_runtime
    spy = Spy(make_enlarger())
    shape = (40, 50, channels) if channels else (40, 50)
    eight = frame(shape)
    if channels == 4:
        eight[:, :, 3] = disc_alpha(40, 50)
    expected = whole(cp, spy.enlarger, eight if channels != 4 else eight[:, :, :3])
    if channels == 4:
        expected = np.dstack([expected, whole(cp, spy.enlarger, eight[:, :, 3])[:, :, 1]])
    elif channels == 0:
        expected = expected[:, :, 1]
    spy.inputs.clear()

    result = tiled.upscale(spy, cp.asarray(eight.astype(np.uint16) * 257), tile=24, overlap=REACH)

    assert {dtype for _, dtype in spy.inputs} == {np.dtype(np.float32)}
    assert result.dtype == np.uint16 and result.shape[:2] == (80, 100)
    # The model saw the 8-bit values (up to float32 rounding of x / 257), so only rounding ties may differ.
    difference = np.abs(cp.asnumpy(result).astype(np.int64) - to_uint16(expected).astype(np.int64))
    assert difference.max() <= 1


# --- progress and argument errors -----------------------------------------------------------


def test_progress_is_told_each_window(host_runtime, tiled, make_enlarger):
    cp = host_runtime
    calls = []

    tiled.upscale(make_enlarger(), cp.asarray(frame((70, 90, 4))), tile=32, overlap=4,
                  progress=lambda done, total: calls.append((done, total)))

    # rows start at 0, 24, 38 and columns at 0, 24, 48, 58
    assert calls == [(done, 12) for done in range(1, 13)]


@pytest.mark.parametrize("image, arguments, error, text", [
    (np.zeros((8, 8, 3), np.uint8), {}, TypeError, "CuPy device array, got numpy.ndarray"),
    ("device", {"tile": 8, "overlap": 4}, ValueError, r"tile \(8\) must be larger than twice the overlap \(4\)"),
    ("device", {"tile": 9, "overlap": -1}, ValueError, "overlap must not be negative"),
    ("device", {"tile": True}, TypeError, "tile must be an int, got bool"),
    ("device", {"overlap": 2.0}, TypeError, "overlap must be an int, got float"),
    ("device", {"alpha": "linear"}, ValueError, "alpha must be one of 'model', 'cubic', got 'linear'"),
    ("device", {"progress": 3}, TypeError, "progress must be callable"),
    ((8, 8, 2), {}, ValueError, r"BGRA image, got shape \(8, 8, 2\)"),
    ((8, 8, 5), {}, ValueError, r"got shape \(8, 8, 5\)"),
    ((8,), {}, ValueError, r"got shape \(8,\)"),
    ((1, 8, 8, 3), {}, ValueError, r"got shape \(1, 8, 8, 3\)"),
    ((0, 8, 3), {}, ValueError, "no pixels"),
    ("complex", {}, TypeError, "integers or floats, got complex64"),
])
def test_bad_arguments_are_refused_before_any_work(host_runtime, tiled, image, arguments, error, text):
    cp = host_runtime

    class Untouched:
        def get(self, image):
            raise AssertionError("get was called")

    if isinstance(image, str) and image == "device":
        image = cp.asarray(np.zeros((8, 8, 3), np.uint8))
    elif isinstance(image, str):
        image = cp.asarray(np.zeros((8, 8, 3), np.complex64))
    elif isinstance(image, tuple):
        image = cp.asarray(np.zeros(image, np.uint8))

    with pytest.raises(error, match=text):
        tiled.upscale(Untouched(), image, **arguments)


def test_an_enlarger_without_get_is_refused(host_runtime, tiled):
    with pytest.raises(TypeError, match="enlarger must have a get"):
        tiled.upscale(object(), host_runtime.asarray(np.zeros((8, 8, 3), np.uint8)))
