"""Encoding results with what the input carried: the ICC profile, and a word
about what a format cannot keep.

``rasterpack`` encodes device images; it takes no metadata. When the input had
an ICC profile and the output is PNG or JPEG, ``encode`` makes the same file
through OpenCV's metadata-aware encoder instead, with the same sample-type
normalisation and the same parameters, so the colours keep their meaning.

TIFF alpha: OpenCV's TIFF encoder writes four samples as RGB without an
ExtraSamples tag and has no option to add one (its IMWRITE_TIFF_* flags are
compression, predictor, resolution and rows per strip), so libtiff warns when
it reads such a file back; OpenCV still reads the fourth sample as alpha.
"""

import numpy

# OpenCV's own default; 100 makes files many times larger for no visible gain.
DEFAULT_JPEG_QUALITY = 95
# rasterpack's PNG compression level when given none.
PNG_COMPRESSION = 3

_JPEG = (".jpg", ".jpeg", ".jpe")
_PNG = (".png",)


def _is(ext, kinds):
    return "." + ext.lower().lstrip(".") in kinds


def losses(image, ext, *, icc_profile=None):
    """What writing ``image`` (an (H, W[, C]) array) as ``ext`` loses: a list of
    one-line messages, empty when nothing is lost. JPEG has no alpha; OpenCV
    writes no ICC profile into TIFF."""
    found = []
    if image.ndim == 3 and image.shape[2] == 4 and _is(ext, _JPEG):
        found.append("JPEG has no alpha channel: the alpha is dropped (PNG and TIFF keep it)")
    if icc_profile and not _is(ext, _JPEG + _PNG):
        found.append("the input's ICC profile is not written into TIFF (PNG and JPEG keep it)")
    return found


def encode(image, ext, *, quality=DEFAULT_JPEG_QUALITY, icc_profile=None):
    """The bytes of an ``ext`` file (".png", ".jpg", ".tiff") holding ``image``,
    a device (or host) array as the upscale gives it.

    ``quality`` is the JPEG quality (None: DEFAULT_JPEG_QUALITY). With an
    ``icc_profile`` and a PNG or JPEG output the profile is written into the
    file; otherwise this is ``rasterpack``'s output as it is.
    """
    from .rasterpack import rasterpack

    quality = DEFAULT_JPEG_QUALITY if quality is None else int(quality)
    jpeg = _is(ext, _JPEG)
    if not icc_profile or not (jpeg or _is(ext, _PNG)):
        return rasterpack(image, ext, quality if jpeg else -1)
    import cupy
    import cv2

    from ..utils import dtypes

    host = cupy.asnumpy(image)
    if jpeg:
        host, option = dtypes.to_uint8(host), [cv2.IMWRITE_JPEG_QUALITY, quality]
    else:
        host = host if host.dtype == numpy.uint8 else dtypes.to_uint16(host)
        option = [cv2.IMWRITE_PNG_COMPRESSION, PNG_COMPRESSION]
    ok, data = cv2.imencodeWithMetadata("." + ext.lower().lstrip("."), host, [cv2.IMAGE_METADATA_ICCP],
                                        [numpy.frombuffer(icc_profile, numpy.uint8)], option)
    if not ok:
        raise RuntimeError(f"Failed to encode image to {ext} format")
    return data.tobytes()


def container_of(ext):
    """The format that rasterpack picks for ``ext``, by the same substring tests; None for none."""
    lowered = ext.lower() if isinstance(ext, str) else ""
    for container, marks in (("jpeg", ("jpg", "jpeg")), ("png", ("png",)), ("tiff", ("tiff", "tif"))):
        if any(mark in lowered for mark in marks):
            return container
    return None


def output_samples(dtype, container):
    """(out_dtype, float_white) of the tiled upscale for an input of ``dtype`` written as
    ``container``: 8- and 16-bit samples keep their depth but in JPEG; floats, white at 1.0,
    give float32 for TIFF and 16 bits otherwise; other sample types are refused."""
    dtype = numpy.dtype(dtype)
    if dtype.kind == "f":
        return {"tiff": numpy.float32, "jpeg": numpy.uint8}.get(container, numpy.uint16), 1.0
    if dtype == numpy.uint16 and container != "jpeg":
        return numpy.uint16, 255.0
    if dtype in (numpy.uint8, numpy.uint16):
        return numpy.uint8, 255.0
    raise ValueError(f"cannot upscale {dtype} samples: tarnwell reads and writes 8- and 16-bit unsigned "
                     "integer and floating-point images")


def float_tiff(image, ext):
    """The bytes of a float32 TIFF of host ``image``."""
    import cv2

    # The compression rasterpack gives TIFF: LZW.
    ok, encoded = cv2.imencode("." + ext.lower().lstrip("."), image, [cv2.IMWRITE_TIFF_COMPRESSION, 5])
    if not ok:
        raise RuntimeError(f"Failed to encode image to {ext} format")
    return encoded.tobytes()
