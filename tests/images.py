"""Test images, and what the nearest-neighbour x2 model makes of them."""

import numpy

from tarnwell.host import cupy as cp


def counting_image(shape=(4, 5, 3), dtype=numpy.uint8):
    """A device image whose elements count 0, 1, 2... in C order, cast to `dtype` (wrapping in narrow types)."""
    return cp.asarray(numpy.arange(numpy.prod(shape)).reshape(shape).astype(dtype))


def bgr_image(shape=(4, 5, 3), seed=0, dtype=numpy.uint8):
    """A host image of random 8-bit values cast to `dtype`, the same for the same seed."""
    return numpy.random.default_rng(seed).integers(0, 256, shape).astype(dtype)


def nearest_x2(image):
    """A host image with each pixel repeated twice across and twice down."""
    return numpy.repeat(numpy.repeat(image, 2, axis=0), 2, axis=1)


def srgb_profile():
    """The bytes of a real sRGB ICC profile (made by Pillow's LittleCMS), as a camera or editor embeds it."""
    from PIL import ImageCms

    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
