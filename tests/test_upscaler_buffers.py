"""ModelEnlarger's input buffer, pre-processing and post-processing, over host memory."""

import numpy as np
import pytest

from childproc import run_python
from hostile import upscaler_entries
from images import bgr_image, nearest_x2
from tarnwell import testing

pytestmark = pytest.mark.native

ASSERT_TEXT = "Input buffer must be initialized before preprocessing."
UNSUPPORTED_FRAME = (
    "Unsupported frame shape {}: expected (height, width, 3) for BGR, (height, width, 4) for BGRA"
    " or (height, width) for grey"
)


@pytest.fixture
def up(x2_upscaler):
    return x2_upscaler


def planes(buffer):
    return [buffer[0, k].get() for k in range(buffer.shape[1])]


# --- _ensure_buffers ---------------------------------------------------------

@pytest.mark.parametrize(
    "before, shape, needed",
    [
        (None, (480, 640, 3), (1, 3, 480, 640)),
        ((480, 640, 3), (480, 640, 3), None),
        ((480, 640, 3), (480, 640, 4), None),
        ((480, 640, 3), (480, 640), None),
        ((480, 640, 3), (480, 640, 5), None),
        ((480, 640, 3), (480, 640, 1), (1, 1, 480, 640)),
        ((480, 640, 3), (481, 640, 3), (1, 3, 481, 640)),
        ((480, 640, 3), (480, 641, 3), (1, 3, 480, 641)),
        (None, (480, 2), (1, 2, 480, 2)),
        ((480, 2), (480, 640), (1, 3, 480, 640)),
    ],
)
def test_ensure_buffers_allocates_only_for_a_new_needed_shape(up, cp, before, shape, needed):
    """`needed` None: the buffer in place fits and is kept, bound or not."""
    if before is not None:
        up._ensure_buffers(before)
    up.binding_configured = True  # as get leaves it after binding
    old = up.input_buffer

    assert up._ensure_buffers(shape) is None

    buffer = up.input_buffer
    if needed is None:
        assert buffer is old and up.binding_configured is True
        return
    assert buffer is not old and up.binding_configured is False
    assert type(buffer) is cp.ndarray and buffer.dtype == np.float32
    assert buffer.shape == needed and buffer.flags.c_contiguous


def test_ensure_buffers_takes_any_sequence_by_position_or_keyword(up):
    up._ensure_buffers(input_shape=[6, 7, 3])
    assert up.input_buffer.shape == (1, 3, 6, 7)
    first = up.input_buffer
    up._ensure_buffers((6, 7, 4))
    assert up.input_buffer is first


@pytest.mark.parametrize("shape", [(5,), (), [7]], ids=repr)
def test_ensure_buffers_refuses_a_shape_without_height_and_width(up, shape):
    up._ensure_buffers((4, 5, 3))
    up.binding_configured = True
    buffer = up.input_buffer

    with pytest.raises(ValueError) as caught:
        up._ensure_buffers(shape)

    assert str(caught.value) == f"input_shape needs at least two elements (height, width), got {shape!r}"
    assert upscaler_entries(caught.value) == [("_ensure_buffers", 130)]
    assert up.input_buffer is buffer and up.binding_configured is True


class _Shape:
    """A shape whose len() fails with `error`; indexing works."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def __getitem__(self, index):
        return (4, 5, 3)[index]


def test_ensure_buffers_indexes_a_shape_that_has_no_length(up):
    up._ensure_buffers(_Shape(TypeError("no len")))
    assert up.input_buffer.shape == (1, 3, 4, 5)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, ValueError], ids=lambda e: e.__name__)
def test_ensure_buffers_lets_other_length_errors_through(up, error):
    raised = error("from len")
    with pytest.raises(error) as caught:
        up._ensure_buffers(_Shape(raised))
    assert caught.value is raised
    assert upscaler_entries(caught.value) == [("_ensure_buffers", 130)]
    assert up.input_buffer is None


def test_failed_allocation_keeps_the_bound_buffer(up, upscaler_module, cp, monkeypatch):
    up._ensure_buffers((4, 5, 3))
    up.binding_configured = True
    buffer = up.input_buffer
    error = MemoryError("out of device memory")

    class NoMemory:
        float32 = np.float32
        cuda = cp.cuda

        @staticmethod
        def empty(shape, dtype):
            raise error

    monkeypatch.setitem(vars(upscaler_module), "cp", NoMemory)
    with pytest.raises(MemoryError) as caught:
        up._ensure_buffers((8, 5, 3))

    assert caught.value is error
    assert upscaler_entries(caught.value) == [("_ensure_buffers", 135)]
    assert up.input_buffer is buffer and up.binding_configured is True


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt], ids=lambda e: e.__name__)
def test_a_failed_host_twin_leaves_the_old_buffers_and_the_next_call_allocates_both(
        upscaler_module, x2_model_bytes, cp, monkeypatch, error):
    with testing.sessions_fall_back_to_cpu(), pytest.warns(RuntimeWarning):
        up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    up.get(cp.asarray(bgr_image((4, 5, 3), seed=1)))
    before = (up.input_buffer, up.host_input_buffer)

    class NoHostMemory:
        def __getattr__(self, name):
            return getattr(cp, name)

        @staticmethod
        def asnumpy(array):
            raise error("no host memory")

    monkeypatch.setitem(vars(upscaler_module), "cp", NoHostMemory())
    with pytest.raises(error) as caught:
        up.get(cp.asarray(bgr_image((6, 8, 3), seed=2)))
    assert upscaler_entries(caught.value) == [("get", 207), ("pre_process", 150), ("_ensure_buffers", 137)]
    assert (up.input_buffer, up.host_input_buffer) == before
    monkeypatch.undo()

    image = bgr_image((6, 8, 3), seed=3)
    assert np.array_equal(cp.asnumpy(up.get(cp.asarray(image))), nearest_x2(image))
    assert up.input_buffer.shape == up.host_input_buffer.shape == (1, 3, 6, 8)


# --- pre_process -------------------------------------------------------------

def bgr_frame(dtype=np.uint8, alpha=None, shape=(4, 5)):
    """Every pixel B=10, G=20, R=30 (and alpha, when given)."""
    colours = [10, 20, 30] + ([] if alpha is None else [alpha])
    return np.broadcast_to(np.array(colours, dtype), shape + (len(colours),)).copy()


@pytest.mark.parametrize(
    "frame, expected",
    [
        (bgr_frame(), [30, 20, 10]),
        (bgr_frame(alpha=200), [30, 20, 10]),
        (bgr_frame(np.float64, alpha=0.5), [30, 20, 10]),
        (np.full((4, 5), 77, np.uint16), [77, 77, 77]),
    ],
    ids=["bgr-uint8", "bgra-uint8", "bgra-float64", "grey-uint16"],
)
def test_pre_process_fills_rgb_planes(up, cp, frame, expected):
    buffer = up.pre_process(cp.asarray(frame))

    assert buffer is up.input_buffer
    assert buffer.shape == (1, 3, 4, 5) and buffer.dtype == np.float32
    for plane, value in zip(planes(buffer), expected):
        np.testing.assert_array_equal(plane, np.full((4, 5), value, np.float32))


@pytest.mark.parametrize("channels", [3, 4, None], ids=["bgr", "bgra", "grey"])
def test_pre_process_copies_each_pixel_unscaled_to_its_place(up, cp, channels):
    """Values outside 0..1, negatives included, arrive as they are."""
    rng = np.random.default_rng(channels or 2)
    shape = (6, 7) if channels is None else (6, 7, channels)
    frame = rng.uniform(-3, 4, shape).astype(np.float32)
    colour = np.stack([frame] * 3, axis=-1) if channels is None else frame[..., :3]

    buffer = up.pre_process(cp.asarray(frame))

    np.testing.assert_array_equal(cp.asnumpy(buffer[0]), colour[..., ::-1].transpose(2, 0, 1))


def test_pre_process_reuses_its_buffer_with_the_newest_frame(up, cp):
    first = up.pre_process(cp.asarray(bgr_frame()))
    second = up.pre_process(cp.asarray(np.zeros((4, 5, 4), np.uint8)))

    assert second is first is up.input_buffer
    assert not cp.asnumpy(second).any()


def test_pre_process_input_frame_keyword(up, cp):
    assert up.pre_process(input_frame=cp.asarray(bgr_frame())) is up.input_buffer


@pytest.mark.parametrize("width, line", [(3, 155), (4, 159)])
def test_grey_frame_three_or_four_wide_takes_a_colour_row_and_fails(up, cp, width, line):
    with pytest.raises(IndexError) as caught:
        up.pre_process(cp.asarray(np.ones((480, width), np.uint8)))

    assert upscaler_entries(caught.value) == [("pre_process", line)]
    assert up.input_buffer.shape == (1, 3, 480, width)
    assert up.binding_configured is False


@pytest.mark.parametrize(
    "shape, buffer_shape",
    [
        ((480, 640, 5), (1, 3, 480, 640)),
        ((4, 5, 1), (1, 1, 4, 5)),
        ((4, 5, 2), (1, 2, 4, 5)),
        ((2, 4, 5, 6), (1, 3, 2, 4)),
    ],
)
def test_frame_outside_the_channel_map_is_refused_after_the_buffer_is_shaped(
        up, cp, shape, buffer_shape):
    with pytest.raises(ValueError) as caught:
        up.pre_process(cp.asarray(np.ones(shape, np.uint8)))

    assert str(caught.value) == UNSUPPORTED_FRAME.format(shape)
    assert upscaler_entries(caught.value) == [("pre_process", 167)]
    assert up.input_buffer.shape == buffer_shape


def test_one_dimensional_frame_is_refused_by_ensure_buffers(up, cp):
    with pytest.raises(ValueError, match=r"at least two elements \(height, width\), got \(5,\)") as caught:
        up.pre_process(cp.asarray(np.ones(5, np.uint8)))
    assert upscaler_entries(caught.value) == [("pre_process", 150), ("_ensure_buffers", 130)]
    assert up.input_buffer is None


@pytest.fixture
def lazy_subclass(upscaler_module):
    class Lazy(upscaler_module.ModelEnlarger):
        def _ensure_buffers(self, input_shape):
            pass

    return Lazy


def test_assertion_fires_when_ensure_buffers_leaves_no_buffer(lazy_subclass, x2_model_bytes, cp):
    up = lazy_subclass(model_bytes=x2_model_bytes)
    with pytest.raises(AssertionError) as caught:
        up.pre_process(cp.asarray(bgr_frame()))

    assert str(caught.value) == ASSERT_TEXT
    assert upscaler_entries(caught.value) == [("pre_process", 152)]


@pytest.mark.slow
def test_assertion_is_skipped_under_optimisation():
    # With no check, the first copy meets the None buffer.
    proc = run_python(
        """
        import numpy, cupy
        from tarnwell.testing import models
        from tarnwell.upscale.model_enlarger import ModelEnlarger

        class Lazy(ModelEnlarger):
            def _ensure_buffers(self, input_shape):
                pass

        up = Lazy(model_bytes=models.nearest_upscale_model(2))
        try:
            up.pre_process(cupy.asarray(numpy.zeros((4, 5, 3), numpy.uint8)))
        except Exception as error:
            print(type(error).__name__, error)
        """,
        "-O",
    )
    assert proc.stdout.startswith("TypeError"), proc.stdout


def test_ensure_buffers_is_looked_up_by_name_at_call_time(upscaler_module, x2_model_bytes, cp):
    seen = []

    class Traced(upscaler_module.ModelEnlarger):
        def _ensure_buffers(self, input_shape):
            seen.append(("class", input_shape))
            super()._ensure_buffers(input_shape)

    up = Traced(model_bytes=x2_model_bytes)
    frame = cp.asarray(bgr_frame())
    assert up.pre_process(frame) is up.input_buffer
    assert seen == [("class", (4, 5, 3))] and up.input_buffer.shape == (1, 3, 4, 5)

    up._ensure_buffers = lambda shape: seen.append(("instance", shape))
    assert up.pre_process(frame) is up.input_buffer
    assert seen[-1] == ("instance", (4, 5, 3))


# --- post_process ------------------------------------------------------------

def nchw(*plane_values, dtype=np.float32, size=(6, 8), batch=1):
    return np.stack([np.full(size, v, dtype) for v in plane_values])[None].repeat(batch, 0)


def test_post_process_reverses_the_planes_into_hwc(up, cp):
    output = cp.asarray(nchw(0.25, 0.5, 0.75))

    image = up.post_process(output)

    assert image is up.output_buffer and type(image) is cp.ndarray
    assert image.shape == (6, 8, 3) and image.dtype == np.float32 and image.flags.c_contiguous
    np.testing.assert_array_equal(cp.asnumpy(image), np.broadcast_to([0.75, 0.5, 0.25], (6, 8, 3)))


def test_post_process_passes_every_value_unchanged(up, cp):
    output = np.random.default_rng(1).uniform(-5, 9, (1, 3, 5, 7)).astype(np.float32)

    image = up.post_process(cp.asarray(output))

    np.testing.assert_array_equal(cp.asnumpy(image), output[0, ::-1].transpose(1, 2, 0))


def test_post_process_reads_only_batch_element_zero(up, cp):
    output = nchw(1, 2, 3, batch=2)
    output[1] = -1

    image = up.post_process(cp.asarray(output))

    assert image.shape == (6, 8, 3)
    np.testing.assert_array_equal(cp.asnumpy(image), np.broadcast_to([3, 2, 1], (6, 8, 3)))


@pytest.mark.parametrize("dtype", [np.float16, np.uint8, np.int64, np.float64])
def test_post_process_buffer_takes_the_output_type(up, cp, dtype):
    image = up.post_process(cp.asarray(nchw(1, 2, 3, dtype=dtype)))
    assert image.dtype == dtype
    np.testing.assert_array_equal(cp.asnumpy(image[0, 0]), [3, 2, 1])


def test_post_process_reuses_by_shape_alone(up, cp):
    first = up.post_process(cp.asarray(nchw(1, 2, 3)))
    second = up.post_process(cp.asarray(nchw(4.5, 5.5, 6.5, dtype=np.float16)))

    assert second is first and second.dtype == np.float32
    np.testing.assert_array_equal(cp.asnumpy(second[2, 3]), [6.5, 5.5, 4.5])


def test_post_process_replaces_the_buffer_for_another_size_and_leaves_the_old_one(up, cp):
    first = up.post_process(cp.asarray(nchw(1, 2, 3)))
    second = up.post_process(cp.asarray(nchw(7, 8, 9, size=(6, 9))))

    assert second is not first and second is up.output_buffer and second.shape == (6, 9, 3)
    np.testing.assert_array_equal(cp.asnumpy(first[0, 0]), [3, 2, 1])
    np.testing.assert_array_equal(cp.asnumpy(second[0, 0]), [9, 8, 7])


@pytest.mark.parametrize("values", [(1, 2, 3, 4), (1, 2, 3, 4, 5)], ids=["rgba", "five"])
def test_post_process_keeps_channels_past_the_colours_in_place(up, cp, values):
    image = up.post_process(cp.asarray(nchw(*values)))

    assert image.shape == (6, 8, len(values))
    expected = [values[2], values[1], values[0], *values[3:]]
    np.testing.assert_array_equal(cp.asnumpy(image), np.broadcast_to(expected, image.shape))


def test_post_process_of_two_channels_fails_after_storing_the_buffer(up, cp):
    with pytest.raises(IndexError) as caught:
        up.post_process(cp.asarray(nchw(1, 2)))

    assert upscaler_entries(caught.value) == [("post_process", 189)]
    assert up.output_buffer.shape == (6, 8, 2)


@pytest.mark.parametrize("shape", [(1, 3, 4), (3, 4), ()])
def test_post_process_refuses_an_output_without_four_dimensions(up, cp, shape):
    with pytest.raises(ValueError) as caught:
        up.post_process(cp.asarray(np.ones(shape, np.float32)))

    assert str(caught.value) == f"Model output must have four dimensions (N, C, H, W), got shape {shape!r}"
    assert upscaler_entries(caught.value) == [("post_process", 184)]
    assert up.output_buffer is None


def test_post_process_output_frame_keyword(up, cp):
    assert up.post_process(output_frame=cp.asarray(nchw(1, 2, 3))) is up.output_buffer


# --- argument binding --------------------------------------------------------

@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("_ensure_buffers", (), {}, "_ensure_buffers() takes exactly 2 positional arguments (1 given)"),
        ("_ensure_buffers", ((4, 5), (4, 5)), {}, "_ensure_buffers() takes exactly 2 positional arguments (3 given)"),
        ("_ensure_buffers", (), {"shape": (4, 5)}, "_ensure_buffers() got an unexpected keyword argument 'shape'"),
        ("pre_process", (), {}, "pre_process() takes exactly 2 positional arguments (1 given)"),
        ("pre_process", (None,), {"input_frame": None},
         "pre_process() got multiple values for keyword argument 'input_frame'"),
        ("pre_process", (None,), {"frame": None}, "pre_process() got an unexpected keyword argument 'frame'"),
        ("post_process", (None, None), {}, "post_process() takes exactly 2 positional arguments (3 given)"),
        ("post_process", (), {"output": None}, "post_process() got an unexpected keyword argument 'output'"),
        ("post_process", (None,), {"output_frame": None},
         "post_process() got multiple values for keyword argument 'output_frame'"),
    ],
)
def test_argument_errors_carry_the_definition_line(up, method, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(up, method)(*args, **kwargs)

    assert str(caught.value) == message
    line = {"_ensure_buffers": 124, "pre_process": 138, "post_process": 173}[method]
    assert upscaler_entries(caught.value) == [(method, line)]
    assert up.input_buffer is None and up.output_buffer is None


# --- repeated calls ----------------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize(
    "lazy, method, args, kwargs",
    [
        pytest.param(False, "pre_process", [bgr_frame()], {}, id="pre-bgr"),
        pytest.param(False, "pre_process", [], {"input_frame": np.ones((4, 5), np.uint8)}, id="pre-grey-keyword"),
        pytest.param(False, "post_process", [nchw(1, 2, 3)], {}, id="post"),
        pytest.param(False, "post_process", [nchw(1, 2, 3, 4)], {}, id="post-rgba"),
        pytest.param(False, "_ensure_buffers", [(5,)], {}, id="short-shape"),
        pytest.param(False, "pre_process", [np.ones((4, 5, 5), np.uint8)], {}, id="frame-5-channels"),
        pytest.param(False, "pre_process", [np.ones((4, 3), np.uint8)], {}, id="grey-3-wide"),
        pytest.param(False, "post_process", [np.ones((1, 3, 4), np.float32)], {}, id="post-3-dims"),
        pytest.param(False, "post_process", [nchw(1, 2)], {}, id="post-2-channels"),
        pytest.param(False, "pre_process", [], {}, id="too-few-arguments"),
        pytest.param(False, "post_process", [nchw(1, 2, 3)], {"colour": None}, id="unknown-keyword"),
        pytest.param(True, "pre_process", [bgr_frame()], {}, id="no-buffer-assertion"),
    ],
)
def test_repeated_calls_keep_nothing(up, cp, lazy_subclass, x2_model_bytes, assert_no_growth, lazy, method, args,
                                     kwargs):
    target = lazy_subclass(model_bytes=x2_model_bytes) if lazy else up
    def device(value):
        return cp.asarray(value) if isinstance(value, np.ndarray) else value

    args = [device(value) for value in args]
    kwargs = {key: device(value) for key, value in kwargs.items()}
    bound = getattr(target, method)

    def call():
        try:
            bound(*args, **kwargs)
        except (ValueError, IndexError, TypeError, AssertionError):
            pass

    call()
    assert_no_growth(call, target, *args, *kwargs.values(), target.input_buffer, target.output_buffer)
