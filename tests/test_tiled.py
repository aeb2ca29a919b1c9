import concurrent.futures
import contextlib
import sys
import threading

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
    ((70, 90, 3), 32, REACH, "zeros"),      # larger than the tile: several windows each way
    ((70, 90, 3), 32, 8, "zeros"),
    ((64, 64, 3), 32, REACH, "zeros"),
    ((32, 32, 3), 32, REACH, "zeros"),      # exactly one tile
    ((20, 90, 3), 32, REACH, "zeros"),      # lower than a tile: windows of the frame's own height
    ((17, 23, 3), 32, REACH, "zeros"),      # smaller than a tile: one window, the frame itself
    ((17, 23, 3), 32, REACH, "edge"),
    ((70, 90, 3), 32, REACH, "edge"),
    ((9, 4), 32, REACH, "zeros"),           # grey, as narrow as a BGRA frame is deep
])
def test_tiles_equal_the_whole_frame_when_the_overlap_covers_the_receptive_field(
        host_runtime, tiled, make_enlarger, shape, tile, overlap, border):
    cp = host_runtime
    enlarger = make_enlarger(border)
    image = frame(shape)
    expected = whole(cp, enlarger, np.dstack([image] * 3) if image.ndim == 2 else image)
    if image.ndim == 2:
        expected = expected[:, :, tiled.GREY_CHANNEL]

    result = tiled.upscale(enlarger, cp.asarray(image), tile=tile, overlap=overlap, out_dtype=np.float32)

    assert result.shape == expected.shape and result.dtype == expected.dtype
    np.testing.assert_allclose(cp.asnumpy(result), expected, rtol=1e-5, atol=1e-3)


def test_an_overlap_short_of_the_receptive_field_shows_seams(host_runtime, tiled, make_enlarger):
    cp = host_runtime
    enlarger = make_enlarger()
    image = frame((70, 90, 3))
    expected = whole(cp, enlarger, image)

    # 16 is a multiple of 16: no rounding widens the overlap beyond what was asked for
    result = cp.asnumpy(tiled.upscale(enlarger, cp.asarray(image), tile=16, overlap=1, out_dtype="f4"))

    assert np.abs(result - expected).max() > 1.0


@pytest.mark.parametrize("length, tile, overlap, size, starts", [
    (100, 512, 16, 100, [0]),                      # smaller than the tile: its own size, never filled
    (512, 512, 16, 512, [0]),
    (513, 512, 16, 288, [0, 225]),                 # 2 windows of 272, rounded up to 288
    (1024, 512, 16, 368, [0, 328, 656]),           # 3 of 363 -> 368, not 3 of 512
    (4000, 512, 16, 480, [440 * i for i in range(9)]),
    (70, 32, 4, 32, [0, 19, 38]),                  # 25 rounded up to 32, capped by the tile
    (75, 40, 2, 40, [0, 35]),                      # 40 -> 48, capped by a tile that is no multiple of 16
    (50, 24, 0, 24, [0, 13, 26]),                  # no overlap: 17 -> 32, capped at 24
])
def test_windows_are_even_one_size_and_rounded_to_16_where_the_frame_and_tile_allow(
        tiled, length, tile, overlap, size, starts):
    got_size, spans = tiled.layout(length, tile, overlap)

    assert (got_size, [start for start, _, _ in spans]) == (size, starts)
    kept = [(begin, end) for _, begin, end in spans]
    assert kept[0][0] == 0 and kept[-1][1] == length
    assert all(end == following for (_, end), (following, _) in zip(kept, kept[1:]))  # no gap, no double
    for start, begin, end in spans:
        assert start + size <= length
        assert begin >= (start + overlap if start else 0)
        assert end <= (start + size - overlap if end < length else length)


@pytest.mark.parametrize("shape, tile, windows", [
    ((20, 90, 3), 32, {(20, 32, 3)}),
    ((17, 23, 3), 32, {(17, 23, 3)}),
    ((70, 90, 4), 32, {(32, 32, 3 + 1), (32, 32)}),   # BGRA: colour and alpha windows
    ((100, 100), 512, {(100, 100)}),
])
def test_every_window_of_an_image_has_one_shape_and_the_result_is_a_new_array(
        host_runtime, tiled, make_enlarger, shape, tile, windows):
    cp = host_runtime
    spy = Spy(make_enlarger())
    image = cp.asarray(frame(shape))

    result = tiled.upscale(spy, image, tile=tile, overlap=4)
    kept = cp.asnumpy(result).copy()
    spy.get(cp.asarray(frame((32, 32, 3), seed=5)))  # overwrites the enlarger's buffer

    assert {shape for shape, _ in spy.inputs[:-1]} == windows
    assert result is not spy.enlarger.output_buffer
    np.testing.assert_array_equal(cp.asnumpy(result), kept)


def test_fixed_shape_keeps_tile_sized_windows_and_differs_only_at_the_filled_borders(
        host_runtime, tiled, make_enlarger):
    cp = host_runtime
    spy = Spy(make_enlarger("zeros"))
    image = frame((20, 90, 3))
    expected = whole(cp, spy.enlarger, image)
    spy.inputs.clear()

    result = cp.asnumpy(tiled.upscale(spy, cp.asarray(image), tile=32, overlap=REACH, out_dtype=np.float32,
                                      fixed_shape=True))

    assert {shape for shape, _ in spy.inputs} == {(32, 32, 3)}
    depth = 2 * REACH  # output rows that see the repeated edge instead of the model's zero padding
    np.testing.assert_allclose(result[:-depth], expected[:-depth], rtol=1e-5, atol=1e-3)
    assert np.abs(result[-depth:] - expected[-depth:]).max() > 1.0


# --- the output's type ------------------------------------------------------------------


@pytest.mark.parametrize("dtype, out_dtype, float_white, expected_type", [
    (np.uint8, None, 255.0, np.uint8),
    (np.uint16, None, 255.0, np.uint16),
    (np.float32, None, 255.0, np.float32),
    (np.float64, None, 255.0, np.float32),
    (np.float32, None, 1.0, np.float32),       # samples 0-1, as image files hold floats
    (np.uint8, np.float32, 255.0, np.float32),
    (np.uint8, np.uint16, 255.0, np.uint16),
    (np.uint16, np.uint8, 255.0, np.uint8),
    (np.float32, np.uint16, 1.0, np.uint16),
    (np.uint8, np.float16, 255.0, np.float16),
    (np.uint8, np.int16, 255.0, np.int16),
])
def test_the_output_has_its_own_type_converted_from_the_models_samples(
        host_runtime, tiled, make_enlarger, dtype, out_dtype, float_white, expected_type):
    cp = host_runtime
    enlarger = make_enlarger()
    eight = frame((40, 50, 3))
    model = whole(cp, enlarger, eight)  # the model's samples on the 0-255 scale
    scale = {np.uint8: 1, np.uint16: 257}.get(dtype, float_white / 255)
    image = eight * scale if np.dtype(dtype).kind == "f" else eight.astype(np.uint32) * scale
    image = image.astype(dtype)

    result = tiled.upscale(enlarger, cp.asarray(image), tile=24, overlap=REACH, out_dtype=out_dtype,
                           float_white=float_white)

    assert result.dtype == expected_type and result.shape == (80, 100, 3)
    result = cp.asnumpy(result).astype(np.float64)
    if np.dtype(expected_type).kind == "f":
        np.testing.assert_allclose(result, model * (float_white / 255), rtol=2e-3, atol=2e-3 * float_white / 255)
    else:
        white = 65535 if expected_type == np.uint16 else 255
        info = np.iinfo(expected_type)
        reference = np.clip(np.rint(model * (white / 255)), info.min, info.max)
        assert np.abs(result - reference).max() <= 1  # rounding ties after float32 rounding of the input


def test_nan_and_inf_from_the_model_warn_once_per_image_with_their_count(host_runtime, tiled, upscaler_module):
    cp = host_runtime
    enlarger = upscaler_module.ModelEnlarger(model_bytes=models.nearest_upscale_model(2))
    image = np.full((30, 40, 3), 100.0, np.float32)
    image[3, 4, 0], image[20, 35, 2], image[29, 0, 1] = np.nan, np.inf, -np.inf

    with pytest.warns(RuntimeWarning) as caught:
        result = cp.asnumpy(tiled.upscale(enlarger, cp.asarray(image), tile=16, overlap=2, out_dtype=np.uint8))

    assert [str(w.message) for w in caught] == ["the model gave 12 NaN or infinite samples for this image"]
    assert (result[6:8, 8:10, 0] == 0).all() and (result[40:42, 70:72, 2] == 255).all()
    assert (result[58:60, 0:2, 1] == 0).all()


@pytest.mark.parametrize("streams", ["the default stream", "a stream per thread"])
def test_threads_sharing_one_enlarger_each_get_their_own_tiles(host_runtime, tiled, make_enlarger, streams):
    cp = host_runtime
    enlarger = make_enlarger()
    images = [frame((40, 40, 3), seed=seed) for seed in range(16)]
    expected = [cp.asnumpy(tiled.upscale(enlarger, cp.asarray(image), tile=16, overlap=REACH)) for image in images]
    start = threading.Barrier(len(images))

    def run(image):
        # On a stream of its own, a thread's copy out of the buffer is not ordered before another
        # stream's next get: the lock's holder waits for the last holder's stream.
        with cp.cuda.Stream(non_blocking=True) if streams == "a stream per thread" else contextlib.nullcontext():
            device_image = cp.asarray(image)
            start.wait()
            return cp.asnumpy(tiled.upscale(enlarger, device_image, tile=16, overlap=REACH))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads change hands between almost any two steps
    try:
        with concurrent.futures.ThreadPoolExecutor(len(images)) as pool:
            results = list(pool.map(run, images))
    finally:
        sys.setswitchinterval(interval)

    wrong = [index for index, (got, want) in enumerate(zip(results, expected)) if not np.array_equal(got, want)]
    assert wrong == []


# --- alpha, grey and 16-bit frames -------------------------------------------------------


def test_bgra_through_the_model_keeps_alpha_as_the_models_grey_image(host_runtime, tiled, make_enlarger):
    cp = host_runtime
    enlarger = make_enlarger()
    colour, alpha = frame((50, 70, 3)), disc_alpha(50, 70)
    expected_colour = whole(cp, enlarger, colour)
    expected_alpha = whole(cp, enlarger, alpha)[:, :, 1]

    result = tiled.upscale(enlarger, cp.asarray(np.dstack([colour, alpha])), tile=24, overlap=REACH,
                           out_dtype=np.float32)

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

    out_dtype = np.float32 if dtype == np.uint8 else None  # the model's samples unrounded, as the reference
    result = cp.asnumpy(tiled.upscale(spy, cp.asarray(image), tile=24, overlap=REACH, alpha="cubic",
                                      out_dtype=out_dtype))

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

    result = tiled.upscale(enlarger, cp.asarray(grey), tile=24, overlap=REACH, out_dtype=np.float32)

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
