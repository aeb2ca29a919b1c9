"""Decoding input files: size limit before decoding, EXIF orientation, ICC profile, float samples."""

import io
import struct
import zlib

import cv2
import numpy
import pytest

from images import srgb_profile
from tarnwell.io import decode as decoding
from tarnwell.io import files


def png_header_only(width, height):
    """A valid-looking PNG whose IHDR asks for width x height RGB, with a few compressed rows."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = zlib.compress(b"\0" * (1 + 3 * width) * 8, 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", rows) + chunk(b"IEND", b""))


def exif_block(orientation):
    """A minimal little-endian EXIF (TIFF) block holding only the orientation tag."""
    entry = struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0)
    return b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1) + entry + struct.pack("<I", 0)


def encoded(ext, image, **metadata):
    kinds = {"exif": cv2.IMAGE_METADATA_EXIF, "icc": cv2.IMAGE_METADATA_ICCP}
    ok, data = cv2.imencodeWithMetadata(ext, image, [kinds[name] for name in metadata],
                                        [numpy.frombuffer(value, numpy.uint8) for value in metadata.values()])
    assert ok
    return data.tobytes()


def patterned(shape, dtype=numpy.uint8):
    return (numpy.arange(numpy.prod(shape)).reshape(shape) * 7 % 251).astype(dtype)


# --- the pixel limit, read from the header ----------------------------------------------------

@pytest.mark.parametrize("data, limit, asked", [
    (png_header_only(60000, 60000), decoding.DEFAULT_MAX_PIXELS, "60000x60000 = 3,600,000,000"),
    (png_header_only(20000, 20000), decoding.DEFAULT_MAX_PIXELS, "20000x20000"),  # OpenCV itself would try
    (png_header_only(12000, 12000), decoding.DEFAULT_MAX_PIXELS, "12000x12000 = 144,000,000"),
    (encoded(".jpg", patterned((30, 40, 3))), 1000, "40x30 = 1,200"),
    (encoded(".tiff", patterned((30, 40, 4))), 1000, "40x30"),
    (encoded(".tiff", patterned((30, 40, 3), numpy.float32)), 1000, "40x30"),
    (encoded(".webp", patterned((30, 40, 3))), 1000, "40x30"),
    (b"PF\n30000 30000\n-1\n" + bytes(64), decoding.DEFAULT_MAX_PIXELS, "30000x30000"),
    (b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 20000 +X 30000\n" + bytes(64), decoding.DEFAULT_MAX_PIXELS,
     "30000x20000"),
], ids=["bomb-60000", "bomb-20000", "png", "jpeg", "tiff", "float-tiff", "webp", "pfm", "hdr"])
def test_frames_above_the_limit_are_refused_before_decoding(monkeypatch, data, limit, asked):
    decoded = []
    monkeypatch.setattr(cv2, "imdecodeWithMetadata", lambda *args: decoded.append(args))
    with pytest.raises(decoding.ImageTooLargeError, match=f"too large to decode: {asked}.* pixels, above the limit of {limit:,}$"):
        files.decode_image(data, max_pixels=limit)
    assert decoded == []


def test_a_frame_at_the_limit_decodes():
    image = patterned((30, 40, 3))
    assert files.decode_image(encoded(".png", image), max_pixels=1200).shape == (30, 40, 3)


def test_the_limit_is_ours_whatever_pillows_own_is(monkeypatch):
    from PIL import Image

    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 100)  # warnings are errors in this suite
    assert files.decode_image(encoded(".png", patterned((30, 40, 3)))).shape == (30, 40, 3)


@pytest.mark.parametrize("ext", [".pfm", ".hdr"])
def test_the_float_formats_pillow_does_not_read_have_their_size_read_too(ext):
    assert decoding.header_size(encoded(ext, numpy.ones((30, 40, 3), numpy.float32))) == (40, 30)


def test_a_header_not_read_is_held_to_the_limit_after_decoding(monkeypatch):
    monkeypatch.setattr(decoding, "_header_size", lambda start, data: None)  # a format read by OpenCV alone
    with pytest.raises(decoding.ImageTooLargeError, match="40x30"):
        files.decode_image(encoded(".png", patterned((30, 40, 3))), max_pixels=1000)


# --- orientation ----------------------------------------------------------------------------

@pytest.mark.parametrize("orientation", range(1, 9))
def test_exif_orientation_is_applied_as_opencv_applies_it_and_alpha_follows(orientation):
    source = patterned((5, 7, 4))
    source[..., 3] = source[..., 0]
    data = encoded(".png", source, exif=exif_block(orientation))
    upright = files.decode_image(data)
    reference = cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_COLOR)  # orients, drops alpha
    assert upright.shape == reference.shape[:2] + (4,)
    numpy.testing.assert_array_equal(upright[..., :3], reference)
    numpy.testing.assert_array_equal(upright[..., 3], upright[..., 0])


def tiff_with_orientation_tag(image, orientation):
    from PIL import Image

    out = io.BytesIO()
    Image.fromarray(image[..., ::-1]).save(out, format="TIFF", tiffinfo={0x0112: orientation})
    return out.getvalue()


@pytest.mark.parametrize("make", [
    lambda image: encoded(".jpg", image, exif=exif_block(6)),  # a phone photo
    lambda image: tiff_with_orientation_tag(image, 6),  # OpenCV turns these itself: not twice
], ids=["jpeg-exif", "tiff-tag"])
def test_orientation_6_comes_out_upright_once(make):
    source = numpy.zeros((40, 60, 3), numpy.uint8)
    source[:8, :8] = 255  # top-left of the stored frame
    upright = files.decode_image(make(source))
    assert upright.shape == (60, 40, 3)
    assert upright[:8, -8:].mean() > 200 and upright[:8, :8].mean() < 50  # turned a quarter clockwise


# --- ICC profile ----------------------------------------------------------------------------

@pytest.mark.parametrize("ext", [".png", ".jpg"])
def test_the_icc_profile_is_kept(ext):
    profile = srgb_profile()
    assert decoding.decode(encoded(ext, patterned((6, 8, 3)), icc=profile)).icc_profile == profile
    assert decoding.decode(encoded(ext, patterned((6, 8, 3)))).icc_profile is None


# --- sample types ---------------------------------------------------------------------------

@pytest.mark.parametrize("ext, dtype, exact", [
    (".tiff", numpy.float32, True), (".tiff", numpy.float64, True), (".hdr", numpy.float32, False),
])
def test_float_images_decode_as_float(ext, dtype, exact):
    source = numpy.linspace(0.0, 1.0, 5 * 6 * 3).reshape(5, 6, 3).astype(dtype)
    image = files.decode_image(encoded(ext, source))
    assert image.dtype == (dtype if ext == ".tiff" else numpy.float32)
    numpy.testing.assert_allclose(image, source, atol=0 if exact else 0.01)


@pytest.mark.parametrize("data, reason", [
    (b"", "empty file"), (b"not an image at all", "not an image OpenCV can read"),
])
def test_what_is_not_an_image_is_refused(data, reason):
    with pytest.raises(ValueError, match=reason):
        files.decode_image(data)
