"""Test images, and what the nearest-neighbour x2 model makes of them."""

import numpy

from tarnwell.host import cupy as cp


def counting_image(shape=(4, 5, 3), dtype=numpy.uint8):
    """A device image whose elements count 0, 1, 2... in C order, cast to `dtype` (wrapping in narrow types)."""
    return cp.asarray(numpy.arange(numpy.prod(shape)).reshape(shape).astype(dtype))


def bgr_image(shape=(4, 5, 3), seed=0, dtype=numpy.uint8):
    """A host image of random 8-bit values cast to `dtype`, the same for the same seed."""
    return numpy.random.default_rng(seed).integers(0, 256, shape).astype(dtype)


def random_image(shape, dtype=numpy.uint8, seed=0):
    """A host image of random samples over the whole range of an integer `dtype` (0 to 255 for
    floats), the same for the same seed."""
    rng = numpy.random.default_rng(seed)
    if numpy.dtype(dtype).kind == "f":
        return rng.uniform(0, 255, size=shape).astype(dtype)
    return rng.integers(0, numpy.iinfo(dtype).max, size=shape, endpoint=True, dtype=dtype)


def nearest(image, scale=2, axes=(0, 1)):
    """What a nearest-neighbour model makes of `image`: each pixel repeated `scale` times along
    both `axes` (rows and columns; (2, 3) for NCHW)."""
    for axis in axes:
        image = numpy.repeat(image, scale, axis=axis)
    return image


def nearest_x2(image):
    """A host image with each pixel repeated twice across and twice down."""
    return nearest(image, 2)


def srgb_profile():
    """The bytes of a real sRGB ICC profile (made by Pillow's LittleCMS), as a camera or editor embeds it."""
    from PIL import ImageCms

    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
