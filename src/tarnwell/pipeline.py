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


def make_enlarger(model_bytes, *, device_id=0, threads=None, provider_options=None):
    """A ModelEnlarger for ``model_bytes`` on ``device_id``.

    ``threads`` is ONNX Runtime's intra-op thread count (None: its default, one
    per CPU the process may run on). ``provider_options`` go to ModelEnlarger as
    they are. The status lines that the upscaler's recovery path prints go to
    stderr, so that stdout keeps only results.
    """
    import onnxruntime

    from .upscale.model_enlarger import ModelEnlarger

    with contextlib.redirect_stdout(sys.stderr):
        enlarger = ModelEnlarger(model_bytes=model_bytes, device_id=device_id, provider_options=provider_options)
    if threads is not None:
        # The upscaler's own session options leave the thread count to ONNX Runtime: remake
        # its session (no run has bound anything yet) from the same options, providers
        # and provider options, with the count set.
        session = enlarger.session
        options = session.get_session_options()
        options.intra_op_num_threads = threads
        providers = session.get_providers()
        given = session.get_provider_options()
        enlarger.session = onnxruntime.InferenceSession(
            model_bytes, sess_options=options, providers=providers,
            provider_options=[given.get(name, {}) for name in providers])
        enlarger.io = enlarger.session.io_binding()
    return enlarger


def upscale_to_bytes(enlarger, image, *, ext=".png", quality=None, tile=512, overlap=16, alpha="model",
                     progress=None):
    """Upscale one image with ``enlarger`` and encode it; returns the file's bytes.

    ``image`` is the bytes of an image file (decoded as OpenCV's IMREAD_UNCHANGED
    reads it), a host NumPy array or a device array, laid out as tarnwell's images
    are (grey, BGR or BGRA). 8- and 16-bit samples keep their depth; float samples
    are taken as image files hold them, white at 1.0 (32- and 64-bit TIFF, .hdr):
    scaled to the model's 0-255 range and back, they are written as float32 TIFF
    for a TIFF output and as 16-bit samples otherwise. JPEG is always 8-bit. The
    result is made in its output type window by window (see
    :func:`tarnwell.upscale.tiled.upscale`), never as a frame of floats. Samples
    of other types are refused (ValueError, with the reason) before any work.

    The work runs on the enlarger's device, where host data is uploaded. ``ext``
    picks the format (".png", ".jpg", ".tiff"); ``quality`` is the JPEG quality
    (None: the encoder's default). ``tile``, ``overlap``, ``alpha`` and
    ``progress(done, total)`` go to the tiled upscale.
    """
    import cupy as cp

    from .io.files import decode_image
    from .io.rasterpack import rasterpack
    from .upscale.tiled import upscale

    if isinstance(image, (bytes, bytearray, memoryview)):
        image = decode_image(image)
    container = _container_of(ext)
    out_dtype, float_white = _output_samples(image.dtype, container)
    with cp.cuda.Device(enlarger.device_id):
        if isinstance(image, numpy.ndarray):
            image = cp.asarray(image)
        result = upscale(enlarger, image, tile=tile, overlap=overlap, alpha=alpha, progress=progress,
                         out_dtype=out_dtype, float_white=float_white)
        if result.dtype.kind == "f":
            # rasterpack writes integer samples only; OpenCV's TIFF encoder takes float32 as it is.
            return _float_tiff(cp.asnumpy(result), ext)
    param = quality if quality is not None and container == "jpeg" else -1
    return rasterpack(result, ext, param)


def _container_of(ext):
    """The format that rasterpack picks for ``ext``, by the same substring tests; None for none."""
    lowered = ext.lower() if isinstance(ext, str) else ""
    for container, marks in (("jpeg", ("jpg", "jpeg")), ("png", ("png",)), ("tiff", ("tiff", "tif"))):
        if any(mark in lowered for mark in marks):
            return container
    return None


def _output_samples(dtype, container):
    """(out_dtype, float_white) of the tiled upscale for an input of ``dtype`` written as ``container``."""
    dtype = numpy.dtype(dtype)
    if dtype.kind == "f":
        return {"tiff": numpy.float32, "jpeg": numpy.uint8}.get(container, numpy.uint16), 1.0
    if dtype == numpy.uint16 and container != "jpeg":
        return numpy.uint16, 255.0
    if dtype in (numpy.uint8, numpy.uint16):
        return numpy.uint8, 255.0
    raise ValueError(f"cannot upscale {dtype} samples: tarnwell reads and writes 8- and 16-bit unsigned "
                     "integer and floating-point images")


def _float_tiff(image, ext):
    import cv2

    # The compression rasterpack gives TIFF: LZW.
    ok, encoded = cv2.imencode("." + ext.lower().lstrip("."), image, [cv2.IMWRITE_TIFF_COMPRESSION, 5])
    if not ok:
        raise RuntimeError(f"Failed to encode image to {ext} format")
    return encoded.tobytes()
