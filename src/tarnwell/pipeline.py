"""One image from file bytes to encoded bytes, and what has to be set up before.

The pieces every front end needs, whatever writes the results: choosing the GPU or
the host stand-in, loading (and preparing) a model, and upscaling one image:
decode, upload, tiled upscale, encode. Nothing here writes files; see
:mod:`tarnwell.io.files` for that.
"""

import contextlib
import dataclasses
import sys

import numpy

from .failures import reason


@dataclasses.dataclass(frozen=True)
class GpuCheck:
    """What :func:`find_gpus` found: ``count`` GPUs that CuPy can use, or 0 and
    ``reason``, why none can be used (CuPy missing, its CUDA libraries missing,
    no driver or no device), with the way out where there is one."""

    count: int
    reason: str | None = None


def find_gpus():
    """The GPUs that the real CuPy can use, as a :class:`GpuCheck`; none on the host stand-in."""
    from . import host

    if host.is_installed():
        return GpuCheck(0, "the host stand-in for CuPy is in place")
    try:
        import cupy
    except ModuleNotFoundError as error:
        if error.name == "cupy":
            return GpuCheck(0, f"CuPy is not installed; for a GPU: {_GPU_EXTRAS}")
        return GpuCheck(0, _libraries_missing(error))
    except Exception as error:  # noqa: BLE001 - CuPy reports missing CUDA libraries as ImportError or OSError
        return GpuCheck(0, _libraries_missing(error))
    try:
        count = int(cupy.cuda.runtime.getDeviceCount())
    except Exception as error:  # noqa: BLE001 - cudaErrorNoDevice, cudaErrorInsufficientDriver and the like
        return GpuCheck(0, f"CUDA finds no usable driver and device: {reason(error)}")
    if count == 0:
        return GpuCheck(0, "CUDA finds no device")
    try:
        # CuPy compiles its kernels with NVRTC, which it loads only when first needed.
        cupy.cuda.nvrtc.getVersion()
    except Exception as error:  # noqa: BLE001 - "CuPy failed to load libnvrtc.so.13: ..."
        return GpuCheck(0, _libraries_missing(error))
    return GpuCheck(count)


_GPU_EXTRAS = "pip install 'tarnwell[gpu]' (CUDA 13) or 'tarnwell[gpu-cu12]'"


def _libraries_missing(error):
    return (f"CuPy cannot load its CUDA libraries ({reason(error)}); install them with CuPy's ctk extra, "
            f"as tarnwell's gpu extras do: {_GPU_EXTRAS}")


def gpu_count():
    """GPUs that the real CuPy can use; 0 when it is missing or finds none (see :func:`find_gpus`)."""
    return find_gpus().count


def provider_problem(provider="cuda"):
    """None when this process's ONNX Runtime has the execution providers that
    ``provider`` ("cuda" or "tensorrt") runs on, else what is wrong and how to fix it."""
    import onnxruntime

    from .providers import CUDA, PROVIDERS

    available = onnxruntime.get_available_providers()
    missing = [name for name in dict.fromkeys((CUDA, PROVIDERS[provider]))
               if name not in available]
    if not missing:
        return None
    return (f"ONNX Runtime has no {' or '.join(missing)} (available: {', '.join(available)}): the package "
            "onnxruntime, built for the CPU, is installed over or instead of onnxruntime-gpu (both install the "
            "same files). Fix it with: pip uninstall -y onnxruntime onnxruntime-gpu && pip install onnxruntime-gpu")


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


def make_enlarger(model_bytes, *, device_id=0, provider="cuda", half=False, threads=None, cache_dir=None,
                  tile=None, gpu_mem_limit=None):
    """A ModelEnlarger for ``model_bytes`` on ``device_id``.

    ``provider`` is "cuda" or "tensorrt" (TensorRT first, with the CUDA provider
    for the nodes it does not take); see :func:`tarnwell.providers.session_providers`
    for the options each gets. ``half`` runs a float16 copy of the model
    (:func:`tarnwell.models.to_half`, float32 input and output kept) with the
    options for float16. ``threads`` sets the session's intra-op threads.
    ``gpu_mem_limit`` caps the CUDA provider's memory arena (bytes), for workers
    that share a device.
    TensorRT keeps its engine and timing caches in ``cache_dir``; given the
    ``tile`` side of the tiled upscale, it builds one static engine for that tile
    size. With the CUDA provider and no ``threads``, this is ModelEnlarger itself
    with those provider options; otherwise a
    :class:`tarnwell.upscale.session_enlarger.SessionEnlarger`.

    The status lines that the upscaler's recovery path prints go to stderr, so that
    stdout keeps only results.
    """
    from .providers import session_providers
    from .upscale.model_enlarger import ModelEnlarger

    if half:
        from .models import to_half

        model_bytes = to_half(model_bytes)
    fixed_input = None
    if provider == "tensorrt" and tile is not None:
        fixed_input = (_input_name(model_bytes), (1, 3, tile, tile))
    providers, options = session_providers(provider, device_id=device_id, half=half, cache_dir=cache_dir,
                                           fixed_input=fixed_input, gpu_mem_limit=gpu_mem_limit)
    with contextlib.redirect_stdout(sys.stderr):
        if provider == "cuda" and threads is None:
            return ModelEnlarger(model_bytes=model_bytes, device_id=device_id, provider_options=options)
        from .upscale.session_enlarger import SessionEnlarger

        return SessionEnlarger(model_bytes, device_id, providers, options, threads=threads)


def _input_name(model_bytes):
    """The model's first input, read on a CPU session without optimisation (quick to make)."""
    import onnxruntime

    options = onnxruntime.SessionOptions()
    options.log_severity_level = 4
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = onnxruntime.InferenceSession(model_bytes, sess_options=options, providers=["CPUExecutionProvider"])
    return session.get_inputs()[0].name


class FormatLossWarning(UserWarning):
    """The output's format cannot keep something the image had (JPEG alpha, a TIFF's ICC profile)."""


def upscale_to_bytes(enlarger, image, *, ext=".png", quality=None, tile=512, overlap=16, alpha="model",
                     progress=None, fixed_shape=False, max_pixels=None, codec_log=None):
    """Upscale one image with ``enlarger`` and encode it; returns the file's bytes.

    ``image`` is the bytes of an image file (decoded by :func:`tarnwell.io.decode.decode`:
    upright by its EXIF orientation, a header asking for more than ``max_pixels``
    pixels refused before decoding, None: ``DEFAULT_MAX_PIXELS``), a host NumPy array
    or a device array, laid out as tarnwell's images are (grey, BGR or BGRA). 8- and
    16-bit samples keep their depth; float samples are taken as image files hold
    them, white at 1.0 (32- and 64-bit TIFF, .hdr): scaled to the model's 0-255 range
    and back, they are written as float32 TIFF for a TIFF output and as 16-bit
    samples otherwise. JPEG is always 8-bit. The result is made in its output type
    window by window (see :func:`tarnwell.upscale.tiled.upscale`), never as a frame
    of floats. Samples of other types are refused (ValueError, with the reason)
    before any work.

    The work runs on the enlarger's device, where host data is uploaded. ``ext``
    picks the format (".png", ".jpg", ".tiff"); ``quality`` is the JPEG quality
    (None: ``DEFAULT_JPEG_QUALITY``). A file's ICC profile is written into PNG and
    JPEG outputs (:func:`tarnwell.io.encode.encode`); what the format drops is a
    FormatLossWarning each. ``tile``, ``overlap``, ``alpha``, ``progress(done,
    total)`` and ``fixed_shape`` go to the tiled upscale.

    ``codec_log(text)``, when given, gets what the image libraries (libpng, libjpeg)
    write to file descriptor 2 while decoding and encoding, in place of stderr
    (:func:`tarnwell.failures.fd2_captured`).
    """
    import warnings

    import cupy as cp

    from .engine import decode_file, encode_image, upscale_image
    from .io.encode import losses

    icc_profile = None
    if isinstance(image, (bytes, bytearray, memoryview)):
        decoded = decode_file(image, max_pixels=max_pixels, codec_log=codec_log)
        image, icc_profile = decoded.image, decoded.icc_profile
    with cp.cuda.Device(enlarger.device_id):
        if isinstance(image, numpy.ndarray):
            image = cp.asarray(image)
        result = upscale_image(enlarger, image, ext=ext, tile=tile, overlap=overlap, alpha=alpha, progress=progress,
                               fixed_shape=fixed_shape)
    for line in losses(result, ext, icc_profile=icc_profile):
        warnings.warn(line, FormatLossWarning, stacklevel=2)
    return encode_image(result, ext, quality, icc_profile=icc_profile, codec_log=codec_log)
