"""Sample-type conversion of host and device images.

Convention: floating-point samples are on the 0-255 scale of 8-bit images,
which is what the upscaler returns for an 8-bit input. Values are rounded to
the nearest integer (ties to even), out-of-range values saturate (integers
never wrap around) and NaN becomes 0. 16-bit samples are 257 times their
8-bit value (65535 is white).

Every function takes a NumPy array or a CuPy device array and gives back the
same kind: device arrays are converted on the device and never leave it.
"""

import sys

import numpy


def array_module(image):
    """numpy for a host array, cupy for a CuPy device array.

    Asks the ``cupy`` that is already imported, if any: a caller that holds a
    device array has imported it, and a caller that has not needs no GPU.
    """
    cupy = sys.modules.get("cupy")
    get_array_module = getattr(cupy, "get_array_module", None)
    if get_array_module is None:
        return numpy
    return get_array_module(image)


def to_uint8(image):
    """Image -> uint8. uint8 is returned as is; uint16 is divided by 257
    (65535 -> 255) with rounding; floats are rounded and clipped to 0..255."""
    if image.dtype == numpy.uint8:
        return image
    xp = array_module(image)
    if image.dtype == numpy.uint16:
        if xp is numpy:
            # 257 is odd, so x / 257 is never halfway and adding 128 rounds exactly.
            return ((image + numpy.uint32(128)) // 257).astype(numpy.uint8)
        # x / 257 is at least 1/514 away from a half, far beyond float32's error below 256.
        return xp.rint(image.astype(xp.float32) / 257).astype(xp.uint8)
    return _saturate(xp, image, numpy.uint8, 1.0)


def to_uint16(image):
    """Image -> uint16. uint16 is returned as is; uint8 is multiplied by
    257 (255 -> 65535); floats are scaled by 257, rounded and clipped to
    0..65535."""
    if image.dtype == numpy.uint16:
        return image
    if image.dtype == numpy.uint8:
        return image.astype(numpy.uint16) * 257
    return _saturate(array_module(image), image, numpy.uint16, 257.0)


def to_float32(image):
    """Image -> a new float32 array on the 0-255 scale: uint16 is divided by
    257, every other type keeps its values."""
    if image.dtype == numpy.uint16:
        return image.astype(numpy.float32) / 257
    return image.astype(numpy.float32)


def to_dtype(image, dtype):
    """Image -> ``dtype`` under the convention above: to_uint8 or to_uint16 for
    those types, float32 samples on the 0-255 scale cast to a float type, and
    other integer types rounded and saturated like the 8-bit case."""
    dtype = numpy.dtype(dtype)
    if dtype == numpy.uint8:
        return to_uint8(image)
    if dtype == numpy.uint16:
        return to_uint16(image)
    if image.dtype == dtype:
        return image
    if dtype.kind == "f":
        return to_float32(image).astype(dtype)
    if dtype.kind in "iu":
        return _saturate(array_module(image), to_float32(image), dtype, 1.0, low=numpy.iinfo(dtype).min)
    raise TypeError(f"cannot convert samples to {dtype}")


def _saturate(xp, image, target, float_scale, low=0):
    top = numpy.iinfo(target).max
    kind = image.dtype.kind
    if kind == "b":
        return image.astype(target)
    if kind in "iu":
        info = numpy.iinfo(image.dtype)
        return xp.clip(image, max(info.min, low), min(info.max, top)).astype(target)
    if kind != "f":
        raise TypeError(f"cannot convert samples of type {image.dtype} to {numpy.dtype(target)}")
    if xp is numpy:
        # Huge values may overflow to inf while scaling; they saturate at the top anyway.
        with numpy.errstate(over="ignore"):
            samples = numpy.multiply(image, float_scale, dtype=numpy.result_type(image.dtype, numpy.float32))
        numpy.nan_to_num(samples, copy=False, nan=0.0)
        numpy.rint(samples, out=samples)
        numpy.clip(samples, low, top, out=samples)
        return samples.astype(target)
    samples = image.astype(numpy.result_type(image.dtype, numpy.float32)) * float_scale
    samples = xp.where(samples == samples, samples, xp.zeros_like(samples))  # NaN -> 0
    return xp.clip(xp.rint(samples), low, top).astype(target)
