"""Upscaling of large device images tile by tile, with alpha, grey and 16-bit frames.

A whole-frame run of a convolutional model needs memory in proportion to the
frame (several kilobytes per input pixel in the runtime's activations). Here
the frame goes through the model in windows of one fixed size, so the peak is
set by the tile size, and the binding and the runtime's per-shape set-up are
made once for every frame that is tiled the same way.
"""

import sys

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


def upscale(enlarger, image, *, tile=512, overlap=16, progress=None, alpha="model"):
    """Upscale ``image`` with ``enlarger`` one ``tile`` x ``tile`` window at a time.

    Returns a new device image, never the enlarger's own buffer: (H*s, W*s, 3)
    for BGR, (H*s, W*s, 4) for BGRA and (H*s, W*s) for grey, where the scale s
    is read from the first window's result. The samples have the model's
    output type and value range, except that a uint16 frame goes through the
    model on the 0-255 scale and comes back as uint16.

    Windows overlap their neighbours by ``overlap`` input pixels on each side,
    and only each window's inner part is kept. With ``overlap`` at least the
    model's receptive field the result equals a whole-frame run of the model
    (up to float rounding): there are no seams. Windows are placed inside the
    frame, so the model sees the frame's own borders as in a whole-frame run;
    a frame narrower or lower than ``tile`` is filled up to the tile size by
    repeating its edge pixels (so every window has the same shape).

    Alpha: the colour of a BGRA frame goes through the model, and the alpha
    plane is upscaled on its own and put back as channel 3.
    ``alpha="model"`` (the default) sends alpha through the model as a grey
    image and keeps one channel: alpha edges come out as sharp as the
    colour's and on the model's output scale, at the cost of a second model
    run per window. ``alpha="cubic"`` interpolates alpha bicubically on the
    device instead (a = -0.75, half-pixel centres, edges repeated, as
    OpenCV's INTER_CUBIC): no second run and smoother edges, on the input's
    0-255 scale (the same as the colour's for a model that follows
    ModelEnlarger's convention); an integer frame's alpha is clipped to
    0..255, since cubic interpolation overshoots at edges.

    ``progress``, if given, is called as ``progress(done, total)`` after each
    window. Arguments are checked before any work: ValueError for a tile no
    larger than twice the overlap, a negative overlap, an unknown alpha mode
    or a frame that is not (H, W), (H, W, 3) or (H, W, 4); TypeError for an
    image that is not a CuPy device array and for arguments of the wrong type.
    """
    cp = _check_arguments(enlarger, image, tile, overlap, progress, alpha)
    height, width = image.shape[:2]
    channels = image.shape[2] if image.ndim == 3 else 1
    rows = _spans(height, tile, overlap)
    columns = _spans(width, tile, overlap)
    total = len(rows) * len(columns)
    xp = dtypes.array_module(image)
    sixteen_bit = image.dtype == numpy.uint16

    output = scale = cubic = None
    done = 0
    for top, row_start, row_end in rows:
        for left, column_start, column_end in columns:
            window = image[top:top + tile, left:left + tile]
            fill = (tile - window.shape[0], tile - window.shape[1])
            colour = enlarger.get(_model_input(xp, window, fill, sixteen_bit))
            if output is None:
                scale = _scale_of(colour, tile)
                dtype = numpy.uint16 if sixteen_bit else colour.dtype
                shape = (height * scale, width * scale) + ((channels,) if channels > 1 else ())
                output = cp.empty(shape, dtype=dtype)
            target = (slice(row_start * scale, row_end * scale), slice(column_start * scale, column_end * scale))
            inner = (slice((row_start - top) * scale, (row_end - top) * scale),
                     slice((column_start - left) * scale, (column_end - left) * scale))
            # Copied out now: the enlarger writes its next result into the same buffer.
            if channels == 1:
                output[target] = _from_model(colour[inner + (GREY_CHANNEL,)], output.dtype, sixteen_bit)
            else:
                output[target + (slice(0, 3),)] = _from_model(colour[inner + (slice(0, 3),)], output.dtype,
                                                              sixteen_bit)
            if channels == 4:
                plane = window[:, :, 3]
                if alpha == "model":
                    grey = enlarger.get(_model_input(xp, plane, fill, sixteen_bit))
                    output[target + (3,)] = _from_model(grey[inner + (GREY_CHANNEL,)], output.dtype, sixteen_bit)
                else:
                    if cubic is None:
                        cubic = _CubicResampler(cp, tile, scale)
                    samples = cubic(_model_input(xp, plane, fill, False, force_float=True))[inner]
                    if image.dtype.kind in "iu":
                        samples = xp.clip(samples, 0, 255)
                    output[target + (3,)] = _from_model(samples, output.dtype, sixteen_bit, convert=True)
            done += 1
            if progress is not None:
                progress(done, total)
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


def _spans(length, tile, overlap):
    """Windows along one axis as (window start, kept start, kept end).

    Windows are ``tile`` long and step by ``tile - 2 * overlap``; the last one
    is moved back to end at the frame's end. Each keeps the part from where the
    previous one stopped keeping, at least ``overlap`` past its own start, to
    ``overlap`` before its end (to the frame's end for the last one).
    """
    if length <= tile:
        return [(0, 0, length)]
    step = tile - 2 * overlap
    starts = list(range(0, length - tile, step)) + [length - tile]
    spans, kept = [], 0
    for index, start in enumerate(starts):
        end = length if index == len(starts) - 1 else start + tile - overlap
        spans.append((start, kept, end))
        kept = end
    return spans


def _model_input(xp, window, fill, sixteen_bit, force_float=False):
    """The window as the model gets it: uint16 on the 0-255 scale, and filled
    up to the tile size by repeating the last row and column."""
    if sixteen_bit or force_float:
        window = dtypes.to_float32(window)
    if fill != (0, 0):
        pads = ((0, fill[0]), (0, fill[1])) + (((0, 0),) if window.ndim == 3 else ())
        window = xp.pad(window, pads, mode="edge")
    return window


def _from_model(samples, dtype, sixteen_bit, convert=False):
    if sixteen_bit or convert:
        return dtypes.to_dtype(samples, dtype)
    return samples


def _scale_of(result, tile):
    if result.ndim != 3:
        raise ValueError(f"the model gave an image of shape {tuple(result.shape)}; "
                         "expected (H, W, 3) or more channels")
    return models.scale_of(tile, tile, *result.shape)


class _CubicResampler:
    """Bicubic upscaling of tile x tile planes by an integer scale, as two
    matrix products with the interpolation weights (kept on the device)."""

    def __init__(self, cp, tile, scale):
        weights = _cubic_weights(tile, scale)
        self.rows = cp.asarray(weights)
        self.columns_t = cp.asarray(numpy.ascontiguousarray(weights.T))

    def __call__(self, plane):
        return self.rows @ plane @ self.columns_t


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
    return weights.astype(numpy.float32)


def _cubic_kernel(distance):
    a = CUBIC_A
    near = ((a + 2) * distance - (a + 3)) * distance * distance + 1
    far = ((a * distance - 5 * a) * distance + 8 * a) * distance - 4 * a
    return numpy.where(distance <= 1, near, numpy.where(distance < 2, far, 0.0))
