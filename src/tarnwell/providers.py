"""The execution providers of ONNX Runtime that tarnwell runs models on, and their options.

:func:`session_providers` gives the ``providers`` and ``provider_options`` lists
for ``onnxruntime.InferenceSession``: the CUDA provider, or the TensorRT provider
before it, each with the options that matter for convolutional upscalers. Option
names and values are those of ONNX Runtime's CUDA and TensorRT execution
provider documentation; every value is a string, as the runtime parses them
(the CUDA provider's flags "0" or "1", the TensorRT provider's "True" or "False").
"""

import os
from pathlib import Path

CUDA = "CUDAExecutionProvider"
TENSORRT = "TensorrtExecutionProvider"
CPU = "CPUExecutionProvider"
# What ``--provider`` and ``make_enlarger(provider=...)`` take, and the provider each asks for first.
PROVIDERS = {"cuda": CUDA, "tensorrt": TENSORRT}

# The tiled upscale feeds one shape per tile size, so cuDNN's exhaustive search runs once per
# shape and picks the fastest convolution; the largest workspace lets it pick tensor-core kernels,
# which the runtime's documentation names as the important setting for float16 convolutions.
CONV_OPTIONS = {"cudnn_conv_algo_search": "EXHAUSTIVE", "cudnn_conv_use_max_workspace": "1"}
# Tensor cores take float16 convolutions in NHWC; the runtime then keeps activations in that layout.
HALF_OPTIONS = {"prefer_nhwc": "1"}


def default_cache_dir():
    """Where TensorRT's engines and timing cache are kept by default:
    ``$XDG_CACHE_HOME/tarnwell/tensorrt``, or ``~/.cache/tarnwell/tensorrt``."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    # The XDG rules ignore a relative value.
    root = Path(base) if os.path.isabs(base) else Path.home() / ".cache"
    return root / "tarnwell" / "tensorrt"


def session_providers(provider="cuda", *, device_id=0, half=False, cache_dir=None, fixed_input=None,
                      gpu_mem_limit=None):
    """``(providers, provider_options)`` for a session on GPU ``device_id``.

    ``provider`` is "cuda" (the CUDA provider, then the CPU provider) or
    "tensorrt" (TensorRT, then CUDA for the nodes TensorRT does not take, then
    the CPU provider). ``half`` adds the options for float16 models. TensorRT
    keeps its engines and its timing cache in ``cache_dir`` (by default
    :func:`default_cache_dir`), which is created. ``fixed_input``, a pair
    ``(input name, shape)``, builds TensorRT one static engine for that input
    shape (the tile's), kept under a name of its own beside those of other sizes.
    ``gpu_mem_limit`` caps the CUDA provider's memory arena (bytes).
    """
    if provider not in PROVIDERS:
        raise ValueError(f"provider must be one of {', '.join(PROVIDERS)}, got {provider!r}")
    if type(device_id) is not int or device_id < 0:
        raise ValueError(f"device_id must be a whole number of 0 or more, got {device_id!r}")
    cuda = {"device_id": str(device_id), **CONV_OPTIONS, **(HALF_OPTIONS if half else {})}
    if gpu_mem_limit is not None:
        cuda["gpu_mem_limit"] = str(int(gpu_mem_limit))
    if provider == "cuda":
        return [CUDA, CPU], [cuda, {}]
    return [TENSORRT, CUDA, CPU], [_tensorrt_options(device_id, half, cache_dir, fixed_input), cuda, {}]


def _tensorrt_options(device_id, half, cache_dir, fixed_input):
    # Through the Python API the TensorRT provider takes its flags as "True" or "False" only.
    cache = Path(cache_dir) if cache_dir is not None else default_cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    options = {
        "device_id": str(device_id),
        # An engine build takes from seconds to minutes; the caches make it once per model and shape.
        "trt_engine_cache_enable": "True",
        "trt_engine_cache_path": str(cache),
        "trt_timing_cache_enable": "True",
        "trt_timing_cache_path": str(cache),
    }
    if half:
        options["trt_fp16_enable"] = "True"
    if fixed_input is not None:
        name, shape = fixed_input
        dims = f"{name}:{'x'.join(str(int(d)) for d in shape)}"
        options.update(trt_profile_min_shapes=dims, trt_profile_opt_shapes=dims, trt_profile_max_shapes=dims,
                       trt_engine_cache_prefix=f"tarnwell_{'x'.join(str(int(d)) for d in shape)}")
    return options
