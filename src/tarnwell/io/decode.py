"""Decoding image file bytes safely: size checked before decoding, EXIF
orientation applied, the ICC profile kept for the output.

OpenCV decodes (IMREAD_UNCHANGED: grey, BGR or BGRA; 8, 16 bits or float as
stored). Pillow reads only the header first, so a file that asks for a huge
frame is refused before any pixel memory is taken, and parses the EXIF block
OpenCV extracts (JPEG, PNG, WebP, AVIF): OpenCV applies that orientation only in
the modes that also drop alpha, so it is applied here. A TIFF's own orientation
tag OpenCV applies itself, and no EXIF block comes with it.
"""

import io
import operator
import re
from dataclasses import dataclass

import numpy

# 2**27 pixels (e.g. 16384 x 8192): above every camera frame in common use and
# the usual panoramas, while the decoded frame stays within 2 GiB even as float
# BGRA (and a x4 result of it within 32 GiB on the device).
DEFAULT_MAX_PIXELS = 2**27

_ORIENTATION_TAG = 0x0112


class ImageTooLargeError(ValueError):
    """The file asks for more pixels than allowed. Raised before decoding where the
    header is one read here, else right after OpenCV's own bounded decoding."""


@dataclass(frozen=True)
class DecodedImage:
    """``image``: the host array, upright. ``icc_profile``: the input's ICC
    profile bytes, or None."""

    image: numpy.ndarray
    icc_profile: bytes | None = None


def header_size(data, *, max_pixels=DEFAULT_MAX_PIXELS):
    """(width, height) from the file's header, or None when the header is not
    one read here (then OpenCV's own limit still bounds the decoding): those that
    Pillow reads, TIFF, PFM and Radiance HDR.

    Raises ImageTooLargeError when the header asks for more than ``max_pixels``.
    """
    size = _header_size(bytes(data[:16]), data)
    if size is not None:
        _check_pixels(size, max_pixels)
    return size


def _header_size(start, data):
    from PIL import TiffImagePlugin

    if start[:4] in TiffImagePlugin.PREFIXES:
        # The first IFD's tags alone: Pillow's TIFF image class refuses sample layouts
        # it cannot hold (float RGB, for one) before it gives the size.
        try:
            tags = TiffImagePlugin.ImageFileDirectory_v2(ifh=start if 43 in start[2:4] else start[:8])
            stream = io.BytesIO(data)
            stream.seek(tags.next)
            tags.load(stream)
            width, height = tags.get(256), tags.get(257)
        except Exception:
            return None
        return (int(width), int(height)) if width is not None and height is not None else None
    if start[:2] in (b"PF", b"Pf", b"#?"):
        return _text_header_size(data)
    # Pillow's image classes read the header when made, and only Image.open adds its
    # own bomb check (and warnings) on top: the limit that counts here is ours.
    for reader in _header_readers():
        try:
            with reader(io.BytesIO(data)) as header:
                return header.size
        except Exception:
            continue
    return None


# Two float formats that Pillow does not read, and whose header is a line of text:
# PFM ("PF"/"Pf", width, height), and Radiance RGBE (header lines, a blank line,
# then "-Y height +X width", the axes in either order).
_PFM_SIZE = re.compile(rb"P[Ff]\s+(\d+)\s+(\d+)\s")
_RADIANCE_SIZE = re.compile(rb"\n\n[-+]([XY]) (\d+) [-+]([XY]) (\d+)\s")


def _text_header_size(data):
    start = bytes(data[:65536])
    match = _PFM_SIZE.match(start)
    if match:
        return int(match[1]), int(match[2])
    match = _RADIANCE_SIZE.search(start)
    if match and {match[1], match[3]} == {b"X", b"Y"}:
        first, second = int(match[2]), int(match[4])
        return (second, first) if match[1] == b"Y" else (first, second)
    return None


def _header_readers():
    from PIL import (AvifImagePlugin, BmpImagePlugin, GifImagePlugin, Jpeg2KImagePlugin, JpegImagePlugin,
                     PngImagePlugin, PpmImagePlugin, SunImagePlugin, WebPImagePlugin)

    return (PngImagePlugin.PngImageFile, JpegImagePlugin.JpegImageFile, WebPImagePlugin.WebPImageFile,
            AvifImagePlugin.AvifImageFile, GifImagePlugin.GifImageFile, BmpImagePlugin.BmpImageFile,
            BmpImagePlugin.DibImageFile, PpmImagePlugin.PpmImageFile, Jpeg2KImagePlugin.Jpeg2KImageFile,
            SunImagePlugin.SunImageFile)


def decode(data, *, max_pixels=DEFAULT_MAX_PIXELS):
    """Decode image file bytes into a DecodedImage.

    The header is read first and a frame of more than ``max_pixels`` pixels
    is refused (ImageTooLargeError) before decoding. The image is as OpenCV's
    IMREAD_UNCHANGED gives it ((H, W) grey or (H, W, 3/4) BGR/BGRA; uint8,
    uint16, float32 or float64 as stored), turned upright by the EXIF
    orientation. Raises ValueError when the bytes are not an image OpenCV can
    read.
    """
    import cv2

    if len(data) == 0:
        raise ValueError("empty file")
    max_pixels = operator.index(max_pixels)
    if max_pixels <= 0:
        raise ValueError(f"max_pixels must be positive, got {max_pixels}")
    header_size(data, max_pixels=max_pixels)
    buffer = numpy.frombuffer(data, numpy.uint8)
    try:
        image, kinds, blocks = cv2.imdecodeWithMetadata(buffer, cv2.IMREAD_UNCHANGED)
    except cv2.error as error:
        raise ValueError(f"not an image OpenCV can read ({str(error).strip().splitlines()[-1]})") from None
    if image is None or image.size == 0:
        raise ValueError("not an image OpenCV can read")
    # Formats whose header Pillow does not read are checked now, within OpenCV's own bound.
    _check_pixels((image.shape[1], image.shape[0]), max_pixels)
    metadata = {int(kind): bytes(numpy.asarray(block).reshape(-1)) for kind, block in zip(kinds, blocks)}
    orientation = exif_orientation(metadata.get(cv2.IMAGE_METADATA_EXIF))
    return DecodedImage(orient(image, orientation), metadata.get(cv2.IMAGE_METADATA_ICCP) or None)


def exif_orientation(exif):
    """The EXIF orientation (1 to 8) in an EXIF block, 1 when there is none."""
    if not exif:
        return 1
    from PIL import Image

    tags = Image.Exif()
    try:
        tags.load(exif)
        value = int(tags.get(_ORIENTATION_TAG, 1))
    except Exception:
        return 1  # a damaged EXIF block does not make the pixels unreadable
    return value if 1 <= value <= 8 else 1


def orient(image, orientation):
    """``image`` turned upright for an EXIF ``orientation`` (1 to 8): the
    flips and quarter turns that the orientation names, as viewers apply them."""
    if orientation in (5, 6, 7, 8):
        image = numpy.swapaxes(image, 0, 1)  # transpose: the diagonal flip
        orientation = {5: 1, 6: 2, 7: 3, 8: 4}[orientation]
    if orientation == 2:
        image = image[:, ::-1]
    elif orientation == 3:
        image = image[::-1, ::-1]
    elif orientation == 4:
        image = image[::-1]
    return numpy.ascontiguousarray(image)


def _check_pixels(size, max_pixels):
    width, height = size
    if width * height > max_pixels:
        raise ImageTooLargeError(_too_large(f"{width}x{height} = {width * height:,}", max_pixels))


def _too_large(pixels, max_pixels):
    return f"too large to decode: {pixels} pixels, above the limit of {max_pixels:,}"
