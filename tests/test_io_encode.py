"""Encoding results: the input's ICC profile kept in PNG and JPEG, and what a format loses."""

import cv2
import numpy
import pytest

from images import bgr_image, srgb_profile
from tarnwell.io import decode as decoding
from tarnwell.io import encode as encoding
from tarnwell.io import files


@pytest.fixture(scope="module")
def rasterpack(rasterpack_module):
    return rasterpack_module.rasterpack


@pytest.mark.parametrize("ext, shape, dtype", [
    (".png", (6, 8, 3), numpy.uint8), (".png", (6, 8, 4), numpy.uint16), (".png", (6, 8, 3), numpy.float32),
    (".jpg", (6, 8, 3), numpy.uint8), (".jpeg", (6, 8), numpy.uint16),
])
def test_the_profile_goes_into_png_and_jpeg_with_the_pixels_rasterpack_writes(host_runtime, rasterpack, ext,
                                                                              shape, dtype):
    image = host_runtime.asarray(bgr_image(shape, dtype=dtype))
    profile = srgb_profile()
    kept = decoding.decode(encoding.encode(image, ext, quality=90, icc_profile=profile))
    plain = decoding.decode(rasterpack(image, ext, 90 if "jp" in ext else -1))
    assert kept.icc_profile == profile and plain.icc_profile is None
    numpy.testing.assert_array_equal(kept.image, plain.image)


def test_without_a_profile_or_into_tiff_the_bytes_are_rasterpacks(host_runtime, rasterpack):
    image = host_runtime.asarray(bgr_image((6, 8, 3)))
    assert encoding.encode(image, ".tiff", icc_profile=srgb_profile()) == rasterpack(image, ".tiff")
    assert encoding.encode(image, ".png") == rasterpack(image, ".png")


def test_the_default_jpeg_quality_is_opencvs(host_runtime):
    host = bgr_image((16, 16, 3))
    assert files.DEFAULT_JPEG_QUALITY == encoding.DEFAULT_JPEG_QUALITY
    assert encoding.encode(host_runtime.asarray(host), ".jpg") == cv2.imencode(".jpg", host)[1].tobytes()


@pytest.mark.parametrize("shape, ext, profile, lost", [
    ((4, 4, 4), ".jpg", None, ["alpha"]),
    ((4, 4, 4), ".JPEG", None, ["alpha"]),
    ((4, 4, 3), ".jpg", None, []),
    ((4, 4), ".jpg", None, []),
    ((4, 4, 4), ".png", b"icc", []),
    ((4, 4, 4), ".tiff", b"icc", ["ICC"]),
    ((4, 4, 4), ".tiff", None, []),
])
def test_what_the_output_format_loses_is_one_line_each(shape, ext, profile, lost):
    messages = encoding.losses(numpy.zeros(shape, numpy.uint8), ext, icc_profile=profile)
    assert len(messages) == len(lost)
    for message, word in zip(messages, lost):
        assert word in message and "\n" not in message
