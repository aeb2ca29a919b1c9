"""A ModelEnlarger whose ONNX Runtime session is made with the providers and settings asked for.

ModelEnlarger always asks for the CUDA and CPU providers and sets the session
options itself. :class:`SessionEnlarger` makes its session here instead, with
any provider list (TensorRT first, say) and an intra-op thread count, and then
holds exactly the attributes that ModelEnlarger's constructor sets, so that
ModelEnlarger's own ``get``, ``pre_process`` and ``post_process`` run on it
unchanged. Import it after choosing between CuPy and the host stand-in, as for
the upscaler module itself.
"""

import threading
import warnings

import cupy as cp
import onnxruntime

from ..providers import CUDA, TENSORRT
from .model_enlarger import ModelEnlarger

# The element types of ONNX Runtime's outputs that the upscaler wraps, in ModelEnlarger's order.
_DTYPE_NAMES = (("tensor(float)", "float32"), ("tensor(float16)", "float16"), ("tensor(double)", "float64"),
                ("tensor(int32)", "int32"), ("tensor(int64)", "int64"), ("tensor(uint8)", "uint8"))
# The GPU providers whose options carry the device number the session runs on.
_DEVICE_PROVIDERS = (CUDA, TENSORRT)


class SessionEnlarger(ModelEnlarger):
    """ModelEnlarger over a session of ``providers`` with ``provider_options``
    (lists as ``onnxruntime.InferenceSession`` takes them; the GPU providers'
    options get ``device_id`` where they leave it out) and, when ``threads`` is
    given, that many intra-op threads. The other session options are
    ModelEnlarger's. The caller's current CUDA device is the same afterwards:
    the runtime's GPU providers make their own device current when the session
    is created.

    Unlike ModelEnlarger, a model whose session cannot be made is not retried
    on the CPU: the runtime's error propagates.
    """

    def __init__(self, model_bytes, device_id=0, providers=(CUDA, "CPUExecutionProvider"), provider_options=None,
                 threads=None):
        if type(model_bytes) is not bytes:
            raise TypeError(f"model_bytes must be bytes, got {type(model_bytes).__name__}")
        if type(device_id) is not int:
            raise TypeError(f"device_id must be an int, got {type(device_id).__name__}")
        if threads is not None and (type(threads) is not int or threads < 1):
            raise ValueError(f"threads must be a whole number of 1 or more, got {threads!r}")
        providers = list(providers)
        if provider_options is None:
            provider_options = [{} for _ in providers]
        self.device_id = device_id
        self.provider_options = [
            {"device_id": str(device_id), **options} if name in _DEVICE_PROVIDERS else options
            for name, options in zip(providers, provider_options, strict=True)]
        options = onnxruntime.SessionOptions()
        options.log_severity_level = 4
        options.enable_mem_pattern = True
        options.enable_cpu_mem_arena = True
        options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
        options.add_session_config_entry("session.disable_prepacking", "1")
        if threads is not None:
            options.intra_op_num_threads = threads
        caller = cp.cuda.runtime.getDevice()
        try:
            self.session = onnxruntime.InferenceSession(model_bytes, sess_options=options, providers=providers,
                                                        provider_options=self.provider_options)
        finally:
            cp.cuda.runtime.setDevice(caller)
        self.input_name = _first_name(self.session.get_inputs(), "input")
        self.output_name = _first_name(self.session.get_outputs(), "output")
        self.io = self.session.io_binding()
        self.dtype_map = {key: getattr(cp, name) for key, name in _DTYPE_NAMES}
        self.input_buffer = None
        self.output_buffer = None
        self.last_input_shape = None
        self.binding_configured = False
        active = self.session.get_providers()
        if TENSORRT in providers and TENSORRT not in active:
            warnings.warn(f"TensorRT could not be loaded (active providers: {active!r}); the model runs on the "
                          "next provider asked for", RuntimeWarning, stacklevel=2)
        if CUDA in active:
            self.binding_device = "cuda"
        else:
            warnings.warn(f"The ONNX Runtime session has no CUDAExecutionProvider (active providers: {active!r}); "
                          "frames go through host memory on every call", RuntimeWarning, stacklevel=2)
            self.binding_device = "cpu"
        self.host_input_buffer = None
        self.bound_input = None
        self.call_lock = threading.RLock()


def _first_name(entries, what):
    if not entries:
        raise ValueError(f"The ONNX model declares no {what}; ModelEnlarger needs one")
    return entries[0].name
