"""Sample-type conversion of host images for encoding.

Convention: floating-point samples are on the 0-255 scale of 8-bit images,
which is what the upscaler returns for an 8-bit input. Values are rounded to
the nearest integer (ties to even), out-of-range values saturate (integers
never wrap around) and NaN becomes 0.
"""

import numpy


def to_uint8(image):
    """Host array -> uint8. uint8 is returned as is; uint16 is divided by 257
    (65535 -> 255) with rounding; floats are rounded and clipped to 0..255."""
    if image.dtype == numpy.uint8:
        return image
    if image.dtype == numpy.uint16:
        # 257 is odd, so x / 257 is never halfway and adding 128 rounds exactly.
        return ((image + numpy.uint32(128)) // 257).astype(numpy.uint8)
    return _saturate(image, numpy.uint8, 1.0)


def to_uint16(image):
    """Host array -> uint16. uint16 is returned as is; uint8 is multiplied by
    257 (255 -> 65535); floats are scaled by 257, rounded and clipped to
    0..65535."""
    if image.dtype == numpy.uint16:
        return image
    if image.dtype == numpy.uint8:
        return image.astype(numpy.uint16) * numpy.uint16(257)
    return _saturate(image, numpy.uint16, 257.0)


def _saturate(image, target, float_scale):
    top = numpy.iinfo(target).max
    kind = image.dtype.kind
    if kind == "b":
        return image.astype(target)
    if kind in "iu":
        info = numpy.iinfo(image.dtype)
        return numpy.clip(image, max(info.min, 0), min(info.max, top)).astype(target)
    if kind != "f":
        raise TypeError(f"cannot convert samples of type {image.dtype} to {numpy.dtype(target)}")
    # Huge values may overflow to inf while scaling; they saturate at the top anyway.
    with numpy.errstate(over="ignore"):
        samples = numpy.multiply(image, float_scale, dtype=numpy.result_type(image.dtype, numpy.float32))
    numpy.nan_to_num(samples, copy=False, nan=0.0)
    numpy.rint(samples, out=samples)
    numpy.clip(samples, 0, top, out=samples)
    return samples.astype(target)
