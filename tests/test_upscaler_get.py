"""ModelEnlarger.get end to end: the real ONNX Runtime over host memory, its IO binding
watched through recording stand-ins."""

import builtins
import traceback

import numpy as np
import pytest

from tarnwell import testing
from tarnwell.testing import models
from hostile import Output, upscaler_entries
from images import bgr_image, nearest_x2
from recorders import Recorder

pytestmark = pytest.mark.native

INT8_TEXT = "Unsupported model output element type: tensor(int8)"
EMPTY_OUTPUTS_TEXT = "The IO binding holds no output value after the run"


@pytest.fixture
def make_upscaler(upscaler_module, x2_model_bytes):
    def make(model=None, **kwargs):
        return upscaler_module.ModelEnlarger(model_bytes=model or x2_model_bytes, **kwargs)

    return make


class Recorded:
    """An upscaler whose IO binding and session sit behind one call log."""

    def __init__(self, up, keep=True):
        self.up = up
        self.log = [] if keep else None
        self.io, self.session = up.io, up.session
        self.answer()

    def answer(self, io=None, session=None):
        """Recorders in front of the real objects; `io` and `session` replace methods."""
        self.up.io = Recorder(self.io, self.log, replace=io)
        self.up.session = Recorder(self.session, self.log, names={"run_with_iobinding"}, replace=session)

    def take(self):
        calls = list(self.log)
        self.log.clear()
        return calls

    def binding_calls(self):
        """What configuring the binding for the current input buffer must call."""
        up, buffer = self.up, self.up.input_buffer
        return [
            ("clear_binding_inputs", (), {}),
            ("clear_binding_outputs", (), {}),
            ("bind_input", (), dict(name=models.INPUT_NAME, device_type="cuda", device_id=up.device_id,
                                    element_type=np.dtype(np.float32), shape=buffer.shape,
                                    buffer_ptr=buffer.data.ptr)),
            ("bind_output", (), dict(name=models.OUTPUT_NAME, device_type="cuda", device_id=up.device_id)),
        ]

    def run_calls(self):
        return [("run_with_iobinding", (self.up.io,), {}), ("get_outputs", (), {})]


@pytest.fixture
def recorded(make_upscaler):
    return Recorded(make_upscaler())


def fail_with(make_error):
    def fail(*args, **kwargs):
        raise make_error()

    return fail


# --- results -----------------------------------------------------------------

@pytest.mark.parametrize(
    "image, expected",
    [
        (bgr_image(), lambda a: a),
        (bgr_image((4, 5, 4), seed=1), lambda a: a[..., :3]),
        (bgr_image((4, 5), seed=2), lambda a: np.stack([a] * 3, axis=-1)),
        (np.random.default_rng(3).uniform(-2, 3, (5, 4, 3)).astype(np.float32), lambda a: a),
    ],
    ids=["bgr-uint8", "bgra-uint8", "grey-uint8", "bgr-float32-unscaled"],
)
def test_get_returns_the_nearest_x2_image_in_bgr(make_upscaler, cp, image, expected):
    up = make_upscaler()

    result = up.get(cp.asarray(image))

    assert result is up.output_buffer and type(result) is cp.ndarray
    assert result.dtype == np.float32
    np.testing.assert_array_equal(cp.asnumpy(result), nearest_x2(expected(image)).astype(np.float32))


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.float64, np.int32, np.int64, np.uint8])
def test_get_returns_the_model_output_type(make_upscaler, cp, dtype):
    up = make_upscaler(models.nearest_upscale_model(2, output_dtype=dtype))
    image = bgr_image()

    result = up.get(cp.asarray(image))

    assert result.dtype == dtype
    np.testing.assert_array_equal(cp.asnumpy(result), nearest_x2(image).astype(dtype))


def test_four_channel_output_keeps_the_fourth_channel(make_upscaler, cp):
    up = make_upscaler(models.four_channel_output_model())
    image = cp.asarray(bgr_image())
    first = up.get(image)
    first[...] = 99  # the second call must write every channel again

    result = up.get(image)

    assert result is first and result.shape == (8, 10, 4)
    np.testing.assert_array_equal(cp.asnumpy(result[..., :3]), nearest_x2(bgr_image()))
    assert not cp.asnumpy(result[..., 3]).any()


def test_int8_output_is_refused_with_the_binding_kept(make_upscaler, cp):
    up = make_upscaler(models.int8_output_model())
    dtype_map = dict(up.dtype_map)

    with pytest.raises(ValueError) as caught:
        up.get(cp.asarray(bgr_image()))

    assert str(caught.value) == INT8_TEXT
    assert upscaler_entries(caught.value) == [("get", 235)]
    assert up.binding_configured is True and up.last_input_shape == (1, 3, 4, 5)
    assert up.dtype_map == dtype_map and up.output_buffer is None


def test_same_size_returns_the_same_array_with_the_newest_image(make_upscaler, cp):
    up = make_upscaler()
    first = up.get(cp.asarray(bgr_image(seed=1)))
    second = up.get(cp.asarray(bgr_image(seed=2)))
    assert second is first
    np.testing.assert_array_equal(cp.asnumpy(second), nearest_x2(bgr_image(seed=2)))

    other = up.get(cp.asarray(bgr_image((6, 5, 3), seed=3)))
    assert other is not first and other.shape == (12, 10, 3)
    np.testing.assert_array_equal(cp.asnumpy(first), nearest_x2(bgr_image(seed=2)))


# --- the IO binding ----------------------------------------------------------

def test_first_call_configures_the_binding_then_runs(make_upscaler, cp):
    with testing.device_count(4):  # the image and the buffers live on device 3
        rec = Recorded(make_upscaler(device_id=3))
        with cp.cuda.Device(3):
            image = cp.asarray(bgr_image())
        rec.up.get(image)

    assert rec.take() == rec.binding_calls() + rec.run_calls()
    assert rec.up.binding_configured is True and rec.up.last_input_shape == (1, 3, 4, 5)


@pytest.mark.parametrize(
    "shapes, rebinds",
    [
        ([(4, 5, 3), (4, 5, 3), (4, 5, 3)], [True, False, False]),
        ([(4, 5, 3), (6, 5, 3)], [True, True]),
        ([(4, 5, 3), (4, 7, 3)], [True, True]),
        ([(4, 5, 3), (6, 7, 3), (4, 5, 3), (6, 7, 3)], [True, True, True, True]),
        ([(4, 5, 3), (4, 5, 4), (4, 5)], [True, False, False]),
        ([(4, 5), (4, 5, 1), (4, 5)], [True, None, True]),
    ],
    ids=["same-size", "taller", "wider", "alternating", "bgr-bgra-grey", "after-refused-frame"],
)
def test_binding_is_configured_when_the_input_buffer_changes(recorded, cp, shapes, rebinds):
    """None: the frame is refused, and nothing is bound or run."""
    for seed, (shape, rebind) in enumerate(zip(shapes, rebinds)):
        image = bgr_image(shape, seed)
        if rebind is None:
            with pytest.raises(ValueError, match="Unsupported frame shape"):
                recorded.up.get(cp.asarray(image))
            assert recorded.take() == []
            continue
        result = recorded.up.get(cp.asarray(image))

        expected = recorded.binding_calls() if rebind else []
        assert recorded.take() == expected + recorded.run_calls()
        assert recorded.up.last_input_shape == recorded.up.input_buffer.shape
        colour = image if image.ndim == 3 else np.stack([image] * 3, axis=-1)
        np.testing.assert_array_equal(cp.asnumpy(result), nearest_x2(colour[..., :3]))


ABSENT = object()


@pytest.mark.parametrize(
    "configured, stored, rebind",
    [
        (False, ABSENT, True),  # not read at all
        (True, ABSENT, None),
        (True, (1, 3, 4, 5), False),
        (True, (1, 3, 9, 9), True),
        (True, [1, 3, 4, 5], True),  # a list never equals the buffer's tuple shape
    ],
    ids=["unconfigured", "configured-no-shape", "configured-same", "configured-other", "configured-list"],
)
def test_binding_test_compares_the_stored_shape_only_when_configured(
        recorded, cp, configured, stored, rebind):
    """rebind None: the missing attribute is an error."""
    recorded.up.get(cp.asarray(bgr_image()))
    recorded.up.binding_configured = configured
    if stored is ABSENT:
        del recorded.up.last_input_shape
    else:
        recorded.up.last_input_shape = stored
    recorded.take()

    if rebind is None:
        with pytest.raises(AttributeError) as caught:
            recorded.up.get(cp.asarray(bgr_image()))
        assert upscaler_entries(caught.value) == [("get", 209)]
        assert recorded.take() == []
        return
    recorded.up.get(cp.asarray(bgr_image()))
    assert recorded.take() == (recorded.binding_calls() if rebind else []) + recorded.run_calls()
    if rebind:
        assert recorded.up.last_input_shape == (1, 3, 4, 5)


def test_refused_frame_leaves_the_binding_as_it_was(recorded, cp):
    recorded.up.get(cp.asarray(bgr_image()))
    recorded.take()

    with pytest.raises(ValueError) as caught:
        recorded.up.get(cp.asarray(bgr_image((4, 5, 5))))

    assert upscaler_entries(caught.value) == [("get", 207), ("pre_process", 167)]
    assert recorded.take() == []
    assert recorded.up.binding_configured is True and recorded.up.last_input_shape == (1, 3, 4, 5)


def test_run_failure_reaches_the_caller_and_keeps_the_binding(recorded, cp):
    error = RuntimeError("device lost")
    recorded.answer(session={"run_with_iobinding": fail_with(lambda: error)})

    with pytest.raises(RuntimeError) as caught:
        recorded.up.get(cp.asarray(bgr_image()))

    assert caught.value is error
    assert upscaler_entries(caught.value) == [("get", 228)]
    assert recorded.take() == recorded.binding_calls() + recorded.run_calls()[:1]
    assert recorded.up.binding_configured is True

    recorded.answer()
    result = recorded.up.get(cp.asarray(bgr_image()))
    assert recorded.take() == recorded.run_calls()
    np.testing.assert_array_equal(cp.asnumpy(result), nearest_x2(bgr_image()))


@pytest.mark.parametrize(
    "failing, line",
    [("clear_binding_inputs", 210), ("clear_binding_outputs", 211), ("bind_input", 212), ("bind_output", 220)],
)
@pytest.mark.parametrize("earlier", [None, (4, 5, 3)], ids=["fresh", "resized"])
def test_binding_failure_keeps_the_earlier_state_and_rebinds_next_time(
        recorded, cp, failing, line, earlier):
    if earlier is not None:
        recorded.up.get(cp.asarray(bgr_image(earlier)))
    last = recorded.up.last_input_shape
    recorded.answer(io={failing: fail_with(lambda: OSError("binding refused"))})
    recorded.take()

    with pytest.raises(OSError, match="binding refused") as caught:
        recorded.up.get(cp.asarray(bgr_image((6, 7, 3))))

    assert upscaler_entries(caught.value) == [("get", line)]
    assert recorded.up.binding_configured is False
    assert recorded.up.last_input_shape == last
    order = [name for name, _, _ in recorded.binding_calls()]
    assert [name for name, _, _ in recorded.take()] == order[:order.index(failing) + 1]

    recorded.answer()
    result = recorded.up.get(cp.asarray(bgr_image((6, 7, 3))))
    assert recorded.take() == recorded.binding_calls() + recorded.run_calls()
    np.testing.assert_array_equal(cp.asnumpy(result), nearest_x2(bgr_image((6, 7, 3))))


def test_empty_outputs_raise_runtime_error(recorded, cp):
    recorded.answer(io={"get_outputs": lambda: []})

    with pytest.raises(RuntimeError) as caught:
        recorded.up.get(cp.asarray(bgr_image()))

    assert str(caught.value) == EMPTY_OUTPUTS_TEXT
    assert upscaler_entries(caught.value) == [("get", 230)]
    assert recorded.up.binding_configured is True and recorded.up.output_buffer is None


def test_post_process_failure_carries_both_entries(recorded, cp):
    flat = np.ones((1, 3, 4), np.float32)
    recorded.answer(io={"get_outputs": lambda: [Output(array=flat)]})

    with pytest.raises(ValueError, match=r"four dimensions \(N, C, H, W\), got shape \(1, 3, 4\)") as caught:
        recorded.up.get(cp.asarray(bgr_image()))

    assert upscaler_entries(caught.value) == [("get", 242), ("post_process", 184)]


# --- wrapping the output -----------------------------------------------------

def test_output_is_wrapped_without_copy_or_owner(recorded, upscaler_module, cp, monkeypatch):
    log = []
    fake = Recorder(cp, log, names={"ndarray", "empty"})
    fake.cuda = Recorder(cp.cuda, log, names={"UnownedMemory", "MemoryPointer"})
    recorded.up.get(cp.asarray(bgr_image()))  # output buffer in place: no empty() below
    monkeypatch.setitem(vars(upscaler_module), "cp", fake)

    result = recorded.up.get(cp.asarray(bgr_image(seed=4)))

    output = recorded.io.get_outputs()[0]
    (unowned, unowned_args, unowned_kw), (pointer, pointer_args, pointer_kw), (array, array_args, array_kw) = log
    assert (unowned, unowned_args, unowned_kw) == ("UnownedMemory", (output.data_ptr(), 0, None), {})
    mem = pointer_args[0]
    assert pointer == "MemoryPointer" and pointer_args[1:] == (0,) and pointer_kw == {}
    assert type(mem) is cp.cuda.UnownedMemory and mem.ptr == output.data_ptr()
    assert array == "ndarray" and array_args == () and list(array_kw) == ["shape", "dtype", "memptr"]
    assert array_kw["shape"] == output.shape() == [1, 3, 8, 10]
    assert array_kw["dtype"] is cp.float32 and array_kw["memptr"].mem is mem
    np.testing.assert_array_equal(cp.asnumpy(result), nearest_x2(bgr_image(seed=4)))


@pytest.mark.parametrize("warm", [False, True], ids=["first-call", "buffers-in-place"])
def test_missing_cp_raises_name_error(make_upscaler, upscaler_module, cp, monkeypatch, warm):
    up = make_upscaler()
    image = cp.asarray(bgr_image())
    if warm:
        up.get(image)
    monkeypatch.delitem(vars(upscaler_module), "cp")
    assert not hasattr(builtins, "cp")

    with pytest.raises(NameError) as caught:
        up.get(image)

    assert str(caught.value) == "name 'cp' is not defined"
    # The model's device is made current before anything else.
    assert upscaler_entries(caught.value) == [("get", 206)]


# --- overriding and argument binding -----------------------------------------

def test_get_uses_what_the_overridden_steps_return(upscaler_module, x2_model_bytes, cp):
    seen = []
    done = object()

    class Doubling(upscaler_module.ModelEnlarger):
        def pre_process(self, input_frame):
            seen.append(input_frame)
            return super().pre_process(input_frame) * 2  # a new array, bound in place of the buffer

        def post_process(self, output_frame):
            seen.append(super().post_process(output_frame))
            return done

    up = Doubling(model_bytes=x2_model_bytes)
    image = cp.asarray(bgr_image())

    assert up.get(image) is done
    assert seen[0] is image and seen[1] is up.output_buffer
    np.testing.assert_array_equal(cp.asnumpy(up.output_buffer), nearest_x2(bgr_image()) * 2.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda cls, up, image: up.get(image=image),
        lambda cls, up, image: cls.get(up, image),
        lambda cls, up, image: cls.get(image=image, self=up),
    ],
    ids=["image-keyword", "unbound", "all-keywords"],
)
def test_get_accepts_its_arguments_by_position_or_keyword(make_upscaler, upscaler_module, cp, call):
    up = make_upscaler()
    result = call(upscaler_module.ModelEnlarger, up, cp.asarray(bgr_image()))
    assert result is up.output_buffer
    np.testing.assert_array_equal(cp.asnumpy(result), nearest_x2(bgr_image()))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda cls, up, x: up.get(), "get() takes exactly 2 positional arguments (1 given)"),
        (lambda cls, up, x: cls.get(), "get() takes exactly 2 positional arguments (0 given)"),
        (lambda cls, up, x: up.get(x, x), "get() takes exactly 2 positional arguments (3 given)"),
        (lambda cls, up, x: up.get(picture=x), "get() got an unexpected keyword argument 'picture'"),
        (lambda cls, up, x: up.get(x, image=x), "get() got multiple values for keyword argument 'image'"),
        (lambda cls, up, x: cls.get(up, self=up, image=x), "get() got multiple values for keyword argument 'self'"),
    ],
)
def test_argument_errors_name_get_at_its_definition_line(make_upscaler, upscaler_module, cp, call, message):
    up = make_upscaler()

    with pytest.raises(TypeError) as caught:
        call(upscaler_module.ModelEnlarger, up, cp.asarray(bgr_image()))

    assert str(caught.value) == message
    last = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert (last.filename, last.name, last.lineno) == (
        "upscale/model_enlarger", "tarnwell.upscale.model_enlarger.ModelEnlarger.get", 197)
    assert up.input_buffer is None and up.binding_configured is False


def test_grey_frame_three_wide_fails_inside_pre_process(make_upscaler, cp):
    up = make_upscaler()
    with pytest.raises(IndexError) as caught:
        up.get(cp.asarray(np.zeros((4, 3), np.uint8)))
    assert upscaler_entries(caught.value) == [("get", 207), ("pre_process", 155)]


# --- repeated calls ----------------------------------------------------------

def _scenario(name, make_upscaler, module, cp):
    """The call to repeat for `name`, and what gives, once the call has run, the
    objects whose reference counts must stay put."""
    image = cp.asarray(bgr_image())
    up = make_upscaler()

    def on(other, *args, **kwargs):
        frames = [*args, *kwargs.values()]
        return lambda: other.get(*args, **kwargs), lambda: [other, other.input_buffer, other.output_buffer, *frames]

    def failing(io=None, session=None):
        rec = Recorded(make_upscaler(), keep=False)
        rec.answer(io=io, session=session)
        return rec.up

    def alternating():
        sizes = [image, cp.asarray(bgr_image((6, 5, 3)))]

        def call():
            sizes.reverse()
            up.get(sizes[0])

        return call, lambda: [up, *sizes]  # each call drops the buffers of the one before

    def lazy():
        class Lazy(module.ModelEnlarger):
            def _ensure_buffers(self, input_shape):
                pass

        return on(Lazy(model_bytes=models.nearest_upscale_model(2)), image)

    def flat_output():
        flat = Output(array=np.ones((1, 3, 4), np.float32))
        call, watched = on(failing(io={"get_outputs": lambda: [flat]}), image)
        return call, lambda: [*watched(), flat]

    builders = {
        "same-size": lambda: on(up, image),
        "grey-by-keyword": lambda: on(up, image=cp.asarray(bgr_image((4, 5)))),
        "alternating-sizes": alternating,
        "four-channel-output": lambda: on(make_upscaler(models.four_channel_output_model()), image),
        "no-image": lambda: on(up),
        "unknown-keyword": lambda: on(up, picture=image),
        "multiple-values": lambda: on(up, image, image=image),
        "int8-output": lambda: on(make_upscaler(models.int8_output_model()), image),
        "refused-frame": lambda: on(up, cp.asarray(bgr_image((4, 5, 5)))),
        "grey-3-wide": lambda: on(up, cp.asarray(np.zeros((4, 3), np.uint8))),
        "run-fails": lambda: on(failing(session={"run_with_iobinding": fail_with(lambda: RuntimeError("run"))}),
                                image),
        "bind-input-fails": lambda: on(failing(io={"bind_input": fail_with(lambda: RuntimeError("bind"))}), image),
        "empty-outputs": lambda: on(failing(io={"get_outputs": lambda: []}), image),
        "post-process-fails": flat_output,
        "no-buffer-assertion": lazy,
        "cp-missing": lambda: on(up, image),
    }
    return builders[name]()


SCENARIOS = ["same-size", "grey-by-keyword", "alternating-sizes", "four-channel-output", "no-image",
             "unknown-keyword", "multiple-values", "int8-output", "refused-frame", "grey-3-wide", "run-fails",
             "bind-input-fails", "empty-outputs", "post-process-fails", "no-buffer-assertion", "cp-missing"]


@pytest.mark.slow
@pytest.mark.parametrize("name", SCENARIOS)
def test_repeated_calls_keep_nothing(make_upscaler, upscaler_module, cp, monkeypatch, assert_no_growth, name):
    call, watched = _scenario(name, make_upscaler, upscaler_module, cp)

    def guarded():
        try:
            call()
        except (TypeError, ValueError, IndexError, RuntimeError, AssertionError, NameError):
            pass

    guarded()  # the buffers are in place from here on
    if name == "cp-missing":
        monkeypatch.delitem(vars(upscaler_module), "cp")
    assert_no_growth(guarded, *watched())
