"""Upscaling of large device images window by window, with alpha, grey, 16-bit and float frames.

A whole-frame run of a convolutional model needs memory in proportion to the
frame (several kilobytes per input pixel in the runtime's activations). Here
the frame goes through the model in windows of one shape per image, so the
peak is the output plus a working set set by the tile size, and the binding
and the runtime's per-shape set-up are made once for every frame that is
tiled the same way.
"""

import functools
import math
import sys
import threading
import warnings
import weakref

import numpy

from tarnwell import models
from tarnwell.utils import dtypes

ALPHA_MODES = ("model", "cubic")
# The channel of the model's output kept for a grey plane (a grey frame, or
# alpha sent through the model): a grey RGB input gives three near-equal
# planes, and green is the one an RGB model weighs most for detail.
GREY_CHANNEL = 1
# Bicubic kernel parameter, as OpenCV's and ONNX's cubic resizing use.
CUBIC_A = -0.75
# Window sides are rounded up to a multiple of this where the frame allows, so
# that frames of many sizes meet few shapes (each new one costs the runtime an
# algorithm search on a GPU, and an engine build under TensorRT).
SIDE_STEP = 16
# The models' sample scale: white is 255, as for 8-bit samples.
MODEL_WHITE = 255.0

# One lock per enlarger object, held over its get and the copy out of its buffer,
# which the next get overwrites.
_locks = weakref.WeakKeyDictionary()
_locks_guard = threading.Lock()


def upscale(enlarger, image, *, tile=512, overlap=16, progress=None, alpha="model", out_dtype=None,
            fixed_shape=False, float_white=MODEL_WHITE):
    """Upscale ``image`` with ``enlarger`` in windows of at most ``tile`` x ``tile``.

    Returns a new device image, never the enlarger's own buffer: (H*s, W*s, 3)
    for BGR, (H*s, W*s, 4) for BGRA and (H*s, W*s) for grey, where the scale s
    is read from the first window's result.

    Samples. The model sees the 0-255 scale: uint8 as is, uint16 divided by
    257, floats multiplied by 255 / ``float_white`` (255 by default, the scale
    of :mod:`tarnwell.utils.dtypes`; 1.0 for floats as image files hold them).
    The result has type ``out_dtype``: by default the input's integer type, or
    float32 for a float input. Each window is converted as it is copied out, in
    one fused device kernel, so no frame-sized temporary is made: integers are
    rounded and saturated from the 0-255 scale (x 257 for uint16), floats are
    scaled back to ``float_white``. The model's NaN and infinite samples
    become 0 and the type's limits in an integer result; a RuntimeWarning, one
    per image, says how many there were (counted on the device, and read once
    at the end, which waits for the image's device work).

    Windows. Each axis of length L is split into ceil((L - 2*overlap) / (tile -
    2*overlap)) windows of one size, spread evenly; every window of an image
    has the same shape, with sides rounded up to a multiple of 16 where the
    frame and ``tile`` allow, and no window is larger than the frame or
    ``tile`` or filled past the frame. A frame smaller than the tile is one
    window of its own size. Neighbouring windows overlap by at least
    2*``overlap``, and each keeps its part up to the middle of the overlap. With
    ``overlap`` at least the model's receptive field the result equals a
    whole-frame run (up to float rounding), zero-padding models included: the
    model sees the frame's own borders as in a whole-frame run.

    ``fixed_shape=True`` keeps every window ``tile`` x ``tile`` for runtimes
    that need one fixed input shape (TensorRT engines): a side shorter than the
    tile is filled to it by repeating the frame's edge pixels. That costs a full
    tile of work for a small frame, and a model that pads with zeros then sees
    repeated edges instead of zeros past the bottom and right borders: those
    borders, as deep as the model's receptive field, differ from a whole-frame
    run.

    Alpha: the colour of a BGRA frame goes through the model, and the alpha
    plane is upscaled on its own and put back as channel 3.
    ``alpha="model"`` (the default) sends alpha through the model as a grey
    image and keeps one channel: alpha edges come out as sharp as the
    colour's, at the cost of a second model run per window. ``alpha="cubic"``
    interpolates alpha bicubically on the device instead (a = -0.75,
    half-pixel centres, edges repeated, as OpenCV's INTER_CUBIC): no second run
    and smoother edges; an integer frame's alpha is clipped to its range, since
    cubic interpolation overshoots at edges.

    Threads may share one enlarger: each window's get and the copy out of the
    enlarger's buffer hold a lock of that enlarger's.

    ``progress``, if given, is called as ``progress(done, total)`` after each
    window. Arguments are checked before any work: ValueError for a tile no
    larger than twice the overlap, a negative overlap, an unknown alpha mode,
    a frame that is not (H, W), (H, W, 3) or (H, W, 4), an ``out_dtype`` that
    is neither an integer nor a float type and a ``float_white`` that is not a
    positive number; TypeError for an image that is not a CuPy device array and
    for arguments of the wrong type.
    """
    cp = _check_arguments(enlarger, image, tile, overlap, progress, alpha)
    out_dtype = _output_type(image.dtype, out_dtype)
    float_white = _white_of(float_white)
    height, width = image.shape[:2]
    channels = image.shape[2] if image.ndim == 3 else 1
    window_height, rows = layout(height, tile, overlap, fixed_shape=fixed_shape)
    window_width, columns = layout(width, tile, overlap, fixed_shape=fixed_shape)
    total = len(rows) * len(columns)
    xp = dtypes.array_module(image)
    to_model = _to_model_gain(image.dtype, float_white)
    store = _Store(cp, out_dtype, float_white)
    guard = _Guard(enlarger, cp)

    output = scale = cubic = None
    non_finite = []
    done = 0
    for top, row_start, row_end in rows:
        for left, column_start, column_end in columns:
            window = image[top:top + window_height, left:left + window_width]
            fill = (window_height - window.shape[0], window_width - window.shape[1])
            colour_input = _model_input(xp, window, fill, to_model)
            with guard:
                colour = enlarger.get(colour_input)
                if output is None:
                    scale = _scale_of(colour, window_height, window_width)
                    shape = (height * scale, width * scale) + ((channels,) if channels > 1 else ())
                    output = cp.empty(shape, dtype=out_dtype)
                target = (slice(row_start * scale, row_end * scale), slice(column_start * scale, column_end * scale))
                inner = (slice((row_start - top) * scale, (row_end - top) * scale),
                         slice((column_start - left) * scale, (column_end - left) * scale))
                if channels == 1:
                    non_finite.append(store(colour[inner + (GREY_CHANNEL,)], output[target]))
                else:
                    non_finite.append(store(colour[inner + (slice(0, 3),)], output[target + (slice(0, 3),)]))
            if channels == 4:
                plane = window[:, :, 3]
                if alpha == "model":
                    plane_input = _model_input(xp, plane, fill, to_model)
                    with guard:
                        grey = enlarger.get(plane_input)
                        non_finite.append(store(grey[inner + (GREY_CHANNEL,)], output[target + (3,)]))
                else:
                    if cubic is None:
                        cubic = _CubicResampler(cp, window_height, window_width, scale)
                    samples = cubic(_model_input(xp, plane, fill, to_model, force_float=True))[inner]
                    if image.dtype.kind in "iu" and not store.saturates_at_white:
                        samples = xp.clip(samples, 0, MODEL_WHITE)
                    store(samples, output[target + (3,)])
            done += 1
            if progress is not None:
                progress(done, total)
    _warn_non_finite(non_finite)
    return output


def check_tiling(tile, overlap, *, names=("tile", "the overlap")):
    """Raises unless ``tile`` and ``overlap`` can tile a frame: ints, the overlap not
    negative and the tile larger than twice it. ``names`` are what the messages call
    the two (a front end passes its own, such as its options)."""
    for name, value in zip(names, (tile, overlap)):
        if type(value) is not int:
            raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    tile_name, overlap_name = names
    if overlap < 0:
        raise ValueError(f"{overlap_name} must not be negative, got {overlap}")
    if tile <= 2 * overlap:
        raise ValueError(f"{tile_name} ({tile}) must be larger than twice {overlap_name} ({overlap}): "
                         "each window needs pixels of its own besides the overlap on both sides")


def layout(length, tile, overlap, *, fixed_shape=False):
    """The windows along one axis: ``(window size, [(start, kept start, kept end), ...])``.

    ``n = ceil((length - 2*overlap) / (tile - 2*overlap))`` windows of one size,
    the smallest that covers the axis with at least 2*``overlap`` between
    neighbours, rounded up to a multiple of 16 but never past ``tile`` or
    ``length``; their starts are spread evenly from 0 to ``length - size``, and
    each keeps its part up to the middle of its overlap with the next. An axis
    no longer than ``tile`` is one window of its own length, or of ``tile`` with
    ``fixed_shape`` (filled past the frame); with ``fixed_shape`` every window
    is ``tile`` long.
    """
    if length <= tile:
        return (tile if fixed_shape else length), [(0, 0, length)]
    count = math.ceil((length - 2 * overlap) / (tile - 2 * overlap))
    if fixed_shape:
        size = tile
    else:
        size = math.ceil((length - 2 * overlap) / count) + 2 * overlap
        size = min(-(-size // SIDE_STEP) * SIDE_STEP, tile, length)
    starts = [index * (length - size) // (count - 1) for index in range(count)]
    ends = [(start + following + size) // 2 for start, following in zip(starts, starts[1:])] + [length]
    return size, [(start, kept, end) for start, kept, end in zip(starts, [0] + ends, ends)]


def _check_arguments(enlarger, image, tile, overlap, progress, alpha):
    """Returns the cupy module of the image; raises before any work is done."""
    cupy = sys.modules.get("cupy")
    if cupy is None or not isinstance(image, cupy.ndarray):
        raise TypeError(f"image must be a CuPy device array, got {type(image).__module__}.{type(image).__qualname__}")
    if not callable(getattr(enlarger, "get", None)):
        raise TypeError(f"enlarger must have a get(image) method, like ModelEnlarger; got {type(enlarger).__name__}")
    check_tiling(tile, overlap)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
    if alpha not in ALPHA_MODES:
        raise ValueError(f"alpha must be one of {', '.join(map(repr, ALPHA_MODES))}, got {alpha!r}")
    shape = tuple(image.shape)
    if not (image.ndim == 2 or (image.ndim == 3 and shape[2] in (3, 4))):
        raise ValueError(f"expected an (H, W) grey, (H, W, 3) BGR or (H, W, 4) BGRA image, got shape {shape}")
    if 0 in shape[:2]:
        raise ValueError(f"image has no pixels: shape {shape}")
    if image.dtype.kind not in "uif":
        raise TypeError(f"image samples must be integers or floats, got {image.dtype}")
    return cupy


def _output_type(input_type, out_dtype):
    if out_dtype is None:
        return input_type if input_type.kind in "iu" else numpy.dtype(numpy.float32)
    try:
        out_dtype = numpy.dtype(out_dtype)
    except TypeError:
        raise TypeError(f"out_dtype must be a NumPy dtype or None, got {out_dtype!r}") from None
    if out_dtype.kind not in "iuf":
        raise ValueError(f"out_dtype must be an integer or floating-point type, got {out_dtype}")
    return out_dtype


def _white_of(float_white):
    if isinstance(float_white, bool) or not isinstance(float_white, (int, float)):
        raise TypeError(f"float_white must be a number, got {type(float_white).__name__}")
    if not (0 < float_white < math.inf):
        raise ValueError(f"float_white must be a positive number, got {float_white}")
    return float(float_white)


def _to_model_gain(input_type, float_white):
    """The factor that takes samples to the model's 0-255 scale; None where none is needed."""
    if input_type == numpy.uint16:
        return 1 / 257
    if input_type.kind == "f" and float_white != MODEL_WHITE:
        return MODEL_WHITE / float_white
    return None


def _model_input(xp, window, fill, gain, force_float=False):
    """The window as the model gets it: on the 0-255 scale, and filled up to the
    window size by repeating the last row and column (fixed_shape only)."""
    if gain is not None:
        window = _fused_scale(xp)(window, numpy.float32(gain))
    elif force_float:
        window = window.astype(numpy.float32)
    if fill != (0, 0):
        pads = ((0, fill[0]), (0, fill[1])) + (((0, 0),) if window.ndim == 3 else ())
        window = xp.pad(window, pads, mode="edge")
    if window.ndim == 2 and window.shape[1] in (3, 4):
        # The upscaler takes the last side of a grey frame this wide for its channels: give it the
        # three equal planes it would have made.
        window = xp.stack([window] * 3, axis=2)
    return window


class _Guard:
    """The enlarger's lock, and the order of the device work of its users.

    Within one stream the copy out of the buffer runs before the next get's work;
    a holder on another stream than the last one first waits for that stream.
    """

    def __init__(self, enlarger, cp):
        self._state = _lock_of(enlarger)
        self._cp = cp

    def __enter__(self):
        state = self._state
        state.lock.acquire()
        current = self._cp.cuda.get_current_stream()
        if state.stream is not None and state.stream != current:
            state.stream.synchronize()
        state.stream = current

    def __exit__(self, *exc):
        self._state.lock.release()


class _LockState:
    __slots__ = ("lock", "stream")

    def __init__(self):
        self.lock = threading.RLock()
        self.stream = None


def _lock_of(enlarger):
    with _locks_guard:
        state = _locks.get(enlarger)
        if state is None:
            state = _locks[enlarger] = _LockState()
        return state


class _Store:
    """Copies model samples (0-255 scale) into a view of the output, converted in one fused kernel.

    Calls return a device count of the NaN and infinite samples among those stored."""

    def __init__(self, cp, out_dtype, float_white):
        self.cp = cp
        self.out_dtype = out_dtype
        if out_dtype.kind == "f":
            self.gain = float_white / MODEL_WHITE
            self.saturates_at_white = False
        else:
            self.gain = 257.0 if out_dtype == numpy.uint16 else 1.0
            info = numpy.iinfo(out_dtype)
            self.limits = (float(info.min), float(info.max))
            self.saturates_at_white = out_dtype in (numpy.uint8, numpy.uint16)

    def __call__(self, samples, target):
        compute = numpy.dtype(numpy.float64 if numpy.float64 in (samples.dtype, self.out_dtype) else numpy.float32)
        gain = compute.type(self.gain)
        if self.out_dtype.kind == "f":
            _fused_float_store(self.cp, compute)(samples, gain, target)
        else:
            low, high = (compute.type(limit) for limit in self.limits)
            _fused_integer_store(self.cp, compute, self.out_dtype.kind == "i")(samples, gain, low, high, target)
        return _fused_non_finite(self.cp)(samples)


@functools.lru_cache(maxsize=None)
def _fused_integer_store(cp, compute, signed):
    if signed:
        def store(samples, gain, low, high, out):
            scaled = samples.astype(compute) * gain
            scaled = cp.where(scaled == scaled, scaled, 0)  # NaN -> 0
            out[...] = cp.minimum(cp.maximum(cp.rint(scaled), low), high)
    else:
        def store(samples, gain, low, high, out):
            # fmax takes the number where one side is NaN: NaN -> low, which is 0
            out[...] = cp.fmin(cp.fmax(cp.rint(samples.astype(compute) * gain), low), high)

    return cp.fuse(kernel_name=f"tarnwell_store_{'int' if signed else 'uint'}_{compute.char}")(store)


@functools.lru_cache(maxsize=None)
def _fused_float_store(cp, compute):

    def store(samples, gain, out):
        out[...] = samples.astype(compute) * gain

    return cp.fuse(kernel_name=f"tarnwell_store_float_{compute.char}")(store)


@functools.lru_cache(maxsize=None)
def _fused_scale(cp):

    def scale(samples, gain):
        return samples.astype(numpy.float32) * gain

    return cp.fuse(kernel_name="tarnwell_to_model_scale")(scale)


@functools.lru_cache(maxsize=None)
def _fused_non_finite(cp):

    def count(samples):
        return cp.sum(cp.logical_not(cp.isfinite(samples)))

    return cp.fuse(kernel_name="tarnwell_count_non_finite")(count)


def _warn_non_finite(counts):
    """One warning for the image; reading the counts waits for the image's device work."""
    if not counts:
        return
    total = counts[0]
    for count in counts[1:]:
        total = total + count
    bad = int(total)
    if bad:
        warnings.warn(f"the model gave {bad} NaN or infinite sample{'s' if bad != 1 else ''} for this image",
                      RuntimeWarning, stacklevel=3)


def _scale_of(result, window_height, window_width):
    if result.ndim != 3:
        raise ValueError(f"the model gave an image of shape {tuple(result.shape)}; "
                         "expected (H, W, 3) or more channels")
    return models.scale_of(window_height, window_width, *result.shape)


class _CubicResampler:
    """Bicubic upscaling of height x width planes by an integer scale, as two
    matrix products with the interpolation weights (uploaded once per image)."""

    def __init__(self, cp, height, width, scale):
        self.rows = cp.asarray(_cubic_weights(height, scale))
        self.columns_t = cp.asarray(_cubic_weights(width, scale).T)

    def __call__(self, plane):
        return self.rows @ plane @ self.columns_t


@functools.lru_cache(maxsize=16)
def _cubic_weights(length, scale):
    """(length * scale, length) weights: output i samples the input at
    (i + 0.5) / scale - 0.5, with the four nearest inputs and edges repeated."""
    position = (numpy.arange(length * scale) + 0.5) / scale - 0.5
    base = numpy.floor(position)
    fraction = position - base
    weights = numpy.zeros((length * scale, length), numpy.float64)
    rows = numpy.arange(length * scale)
    for tap in range(-1, 3):
        index = numpy.clip(base + tap, 0, length - 1).astype(numpy.int64)
        numpy.add.at(weights, (rows, index), _cubic_kernel(numpy.abs(fraction - tap)))
    weights = weights.astype(numpy.float32)
    weights.flags.writeable = False  # shared by every image of this window size and scale
    return weights


def _cubic_kernel(distance):
    a = CUBIC_A
    near = ((a + 2) * distance - (a + 3)) * distance * distance + 1
    far = ((a * distance - 5 * a) * distance + 8 * a) * distance - 4 * a
    return numpy.where(distance <= 1, near, numpy.where(distance < 2, far, 0.0))
