"""One image from file bytes to encoded bytes, and what has to be set up before.

The pieces every front end needs, whatever writes the results: choosing the GPU or
the host stand-in, loading (and preparing) a model, and upscaling one image:
decode, upload, tiled upscale, encode. Nothing here writes files; see
:mod:`tarnwell.io.files` for that.
"""

import contextlib
import sys

import numpy


def gpu_count():
    """GPUs that the real CuPy sees; 0 when it is missing or finds no device."""
    from . import host

    if host.is_installed():
        return 0
    try:
        import cupy

        return int(cupy.cuda.runtime.getDeviceCount())
    except Exception:
        return 0


def use_host_standin():
    """Run this process on tarnwell's host-memory stand-ins, quietly.

    Call before the native modules are first imported. ONNX Runtime for the CPU
    warns about the CUDA provider that the upscaler always asks for; here that is
    expected, so those messages are silenced.
    """
    import warnings

    import onnxruntime

    from . import host

    host.install()
    warnings.filterwarnings("ignore", message="Specified provider 'CUDAExecutionProvider'")
    onnxruntime.set_default_logger_severity(3)


def load_model(model, *, white=None):
    """Model bytes ready for ModelEnlarger: read from a path by
    ``tarnwell.models.read_model`` (which reads in external data), or taken as
    bytes, and put through ``tarnwell.models.prepare(white=...)`` when ``white``
    is given.

    Raises OSError when the file cannot be read and ``tarnwell.models.ModelError``
    when its external data cannot be read in or preparation refuses the model.
    """
    from . import models

    data = model if isinstance(model, bytes) else models.read_model(model)
    if white is None:
        return data
    return models.prepare(data, white=white)


def model_scale(model, *, timeout=None):
    """The upscaling factor (an int) of ``model``: ``tarnwell.models.probe_scale``,
    which checks that ModelEnlarger can feed it and probes it on a CPU session.

    Given an ONNX Runtime session instead of the model's bytes, the probe runs on
    that session, with the same checks of its result; on a GPU session that costs
    an algorithm search or an engine build, so pass the bytes.
    """
    from . import models

    return models.probe_scale(model, timeout=models.PROBE_TIMEOUT if timeout is None else timeout)


def make_enlarger(model_bytes, *, device_id=0):
    """A ModelEnlarger for ``model_bytes`` on ``device_id``.

    The status lines that the upscaler's recovery path prints go to stderr, so that
    stdout keeps only results.
    """
    from .upscale.model_enlarger import ModelEnlarger

    with contextlib.redirect_stdout(sys.stderr):
        return ModelEnlarger(model_bytes=model_bytes, device_id=device_id)


class FormatLossWarning(UserWarning):
    """The output's format cannot keep something the image had (JPEG alpha, a TIFF's ICC profile)."""


def upscale_to_bytes(enlarger, image, *, ext=".png", quality=None, tile=512, overlap=16, alpha="model",
                     progress=None, max_pixels=None, codec_log=None):
    """Upscale one image with ``enlarger`` and encode it; returns the file's bytes.

    ``image`` is the bytes of an image file (decoded by :func:`tarnwell.io.decode.decode`:
    upright by its EXIF orientation, a header asking for more than ``max_pixels``
    pixels refused before decoding, None: ``DEFAULT_MAX_PIXELS``), a host NumPy array
    or a device array, laid out as tarnwell's images are (grey, BGR or BGRA; 8- or
    16-bit samples survive). The work runs on the enlarger's device, where host data
    is uploaded. ``ext`` picks the format (".png", ".jpg", ".tiff"); ``quality`` is
    the JPEG quality (None: ``DEFAULT_JPEG_QUALITY``). A file's ICC profile is written
    into PNG and JPEG outputs (:func:`tarnwell.io.encode.encode`); what the format
    drops is a FormatLossWarning each. ``tile``, ``overlap``, ``alpha`` and
    ``progress(done, total)`` go to the tiled upscale.

    ``codec_log(text)``, when given, gets what the image libraries (libpng, libjpeg)
    write to file descriptor 2 while decoding and encoding, in place of stderr
    (:func:`tarnwell.failures.fd2_captured`).
    """
    import warnings

    import cupy as cp

    from .failures import fd2_captured
    from .io.decode import DEFAULT_MAX_PIXELS, decode
    from .io.encode import encode, losses
    from .upscale.tiled import upscale
    from .utils import dtypes

    icc_profile = None
    if isinstance(image, (bytes, bytearray, memoryview)):
        with fd2_captured(codec_log):
            decoded = decode(image, max_pixels=DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels)
        image, icc_profile = decoded.image, decoded.icc_profile
    with cp.cuda.Device(enlarger.device_id):
        if isinstance(image, numpy.ndarray):
            image = cp.asarray(image)
        result = upscale(enlarger, image, tile=tile, overlap=overlap, alpha=alpha, progress=progress)
        if image.dtype in (numpy.uint8, numpy.uint16) and result.dtype != image.dtype:
            # An 8-bit image gives an 8-bit file, not the model's float samples widened to 16 bits.
            result = dtypes.to_dtype(result, image.dtype)
    for line in losses(result, ext, icc_profile=icc_profile):
        warnings.warn(line, FormatLossWarning, stacklevel=2)
    with fd2_captured(codec_log):
        return encode(result, ext, quality=quality, icc_profile=icc_profile)
