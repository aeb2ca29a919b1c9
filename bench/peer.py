"""Plain-Python peers of tarnwell's native modules, the baseline of bench/run.py.

``ModelEnlarger`` and ``rasterpack`` here are what a Python developer writes
for the same behaviour: the same calls on CuPy, ONNX Runtime, NumPy and OpenCV
in the same order, the same attribute reads, the same argument type tests, and
no tuning. The package never imports this module.

Left out, since no benchmark reaches them: the constructor's retry of a model
that ONNX Runtime refuses for inconsistent element types.

This module is also compiled to C with Cython (bench/compiled.py), unchanged,
as a second peer.
"""

import threading
import warnings

import cupy as cp
import cv2
import numpy as np
import onnxruntime

from tarnwell.color.bgr import rgb_to_bgr
from tarnwell.utils.dtypes import to_uint8, to_uint16

# The wait for CuPy's current stream before each run, the binding chosen from the
# session's active providers, get's device steps on the model's device and the caller's
# device put back after the session is made. bench/run.py turns this off to match a native
# build that does none of them, and to time them.
STREAM_WAIT_AND_PROVIDER_CHECK = True

_SUBCLASS_NOTE = "Subclasses of built-in types are refused here; pass an instance of the exact type"


def _incorrect_type(name, expected, value):
    given = type(value)
    note = ". " + _SUBCLASS_NOTE if issubclass(given, expected) else ""
    return TypeError(
        f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {given.__name__}){note}"
    )


def _with_device_id(options, device_id):
    """The options with the instance's device in a copy of the CUDA entry that lacks one."""
    if type(options) is not list or not options or type(options[0]) is not dict or "device_id" in options[0]:
        return options
    return [{**options[0], "device_id": str(device_id)}, *options[1:]]


def _address(buffer, on_host):
    return buffer.ctypes.data if on_host else buffer.data.ptr


class ModelEnlarger:
    """ONNX-based image upscaler with CUDA and CPU provider support."""

    def __init__(
        self,
        model_path: "str | None" = None,
        model_bytes: "bytes | None" = None,
        device_id: "int" = 0,
        provider_options: "list | None" = None,
    ) -> "None":
        if model_path is not None and type(model_path) is not str:
            raise _incorrect_type("model_path", str, model_path)
        if model_bytes is not None and type(model_bytes) is not bytes:
            raise _incorrect_type("model_bytes", bytes, model_bytes)
        if type(device_id) is not int:
            raise _incorrect_type("device_id", int, device_id)
        if provider_options is not None and type(provider_options) is not list:
            raise _incorrect_type("provider_options", list, provider_options)

        self.device_id = device_id
        providers = ["CUDAExecutionProvider", "CPUExecutionProvider"]
        if provider_options is None:
            self.provider_options = [{"device_id": str(device_id)}, {}]
        else:
            self.provider_options = provider_options

        sess_options = onnxruntime.SessionOptions()
        sess_options.log_severity_level = 4
        sess_options.enable_mem_pattern = True
        sess_options.enable_cpu_mem_arena = True
        sess_options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
        sess_options.add_session_config_entry("session.disable_prepacking", "1")

        if model_bytes is None:
            if model_path is None:
                raise ValueError("model_path or model_bytes is required")
            with open(model_path, "rb") as f:
                model_bytes = f.read()
            if model_bytes is not None and type(model_bytes) is not bytes:
                raise TypeError(f"Expected bytes, got {type(model_bytes).__name__}")

        if STREAM_WAIT_AND_PROVIDER_CHECK:
            # The CUDA provider makes its device current and leaves it so.
            caller_device = cp.cuda.runtime.getDevice()
            try:
                self.session = onnxruntime.InferenceSession(
                    model_bytes, sess_options=sess_options, providers=providers,
                    provider_options=_with_device_id(self.provider_options, device_id),
                )
            finally:
                cp.cuda.runtime.setDevice(caller_device)
        else:
            self.session = onnxruntime.InferenceSession(
                model_bytes, sess_options=sess_options, providers=providers, provider_options=self.provider_options
            )
        self.input_name = self.session.get_inputs()[0].name
        self.output_name = self.session.get_outputs()[0].name
        self.io = self.session.io_binding()
        self.dtype_map = {
            "tensor(float)": cp.float32,
            "tensor(float16)": cp.float16,
            "tensor(double)": cp.float64,
            "tensor(int32)": cp.int32,
            "tensor(int64)": cp.int64,
            "tensor(uint8)": cp.uint8,
        }
        if STREAM_WAIT_AND_PROVIDER_CHECK:
            active = self.session.get_providers()
            if "CUDAExecutionProvider" in active:
                self.binding_device = "cuda"
            else:
                warnings.warn(
                    f"The ONNX Runtime session has no CUDAExecutionProvider (active providers: {active!r}); "
                    "frames go through host memory on every call",
                    RuntimeWarning,
                    stacklevel=2,
                )
                self.binding_device = "cpu"
            self.host_input_buffer = None
            self.bound_input = None
        self.call_lock = threading.RLock()
        self.input_buffer = None
        self.output_buffer = None
        self.last_input_shape = None
        self.binding_configured = False

    def _ensure_buffers(self, input_shape):
        if len(input_shape) < 2:
            raise ValueError(f"input_shape needs at least two elements (height, width), got {input_shape!r}")
        channels = 3 if input_shape[-1] >= 3 else input_shape[-1]
        processed_shape = (1, channels, input_shape[0], input_shape[1])
        buffer = self.input_buffer
        if buffer is None or buffer.shape != processed_shape:
            if STREAM_WAIT_AND_PROVIDER_CHECK:
                with cp.cuda.Device(self.device_id):
                    buffer = cp.empty(processed_shape, dtype=cp.float32)
                # Both buffers made before either is stored, the input buffer last.
                if self.binding_device == "cpu":
                    self.host_input_buffer = cp.asnumpy(buffer)
            else:
                buffer = cp.empty(processed_shape, dtype=cp.float32)
            self.binding_configured = False
            self.input_buffer = buffer

    def pre_process(self, input_frame: "cp.ndarray") -> "cp.ndarray":
        self._ensure_buffers(input_frame.shape)
        assert self.input_buffer is not None, "Input buffer must be initialized before preprocessing."
        if input_frame.shape[-1] == 3:
            self.input_buffer[0, 0] = input_frame[:, :, 2]
            self.input_buffer[0, 1] = input_frame[:, :, 1]
            self.input_buffer[0, 2] = input_frame[:, :, 0]
        elif input_frame.shape[-1] == 4:
            self.input_buffer[0, 0] = input_frame[:, :, 2]
            self.input_buffer[0, 1] = input_frame[:, :, 1]
            self.input_buffer[0, 2] = input_frame[:, :, 0]
        elif input_frame.ndim == 2:
            self.input_buffer[0, 0] = input_frame
            self.input_buffer[0, 1] = input_frame
            self.input_buffer[0, 2] = input_frame
        else:
            raise ValueError(
                f"Unsupported frame shape {input_frame.shape!r}: expected (height, width, 3) for BGR, "
                "(height, width, 4) for BGRA or (height, width) for grey"
            )
        return self.input_buffer

    def post_process(self, output_frame: "cp.ndarray") -> "cp.ndarray":
        output_shape = output_frame.shape
        if len(output_shape) < 4:
            raise ValueError(f"Model output must have four dimensions (N, C, H, W), got shape {output_shape!r}")
        shape = (output_shape[2], output_shape[3], output_shape[1])
        buffer = self.output_buffer
        if buffer is None or buffer.shape != shape:
            if STREAM_WAIT_AND_PROVIDER_CHECK:
                with cp.cuda.Device(self.device_id):
                    self.output_buffer = cp.empty(shape, dtype=output_frame.dtype)
            else:
                self.output_buffer = cp.empty(shape, dtype=output_frame.dtype)
        self.output_buffer[:, :, 0] = output_frame[0, 2]
        self.output_buffer[:, :, 1] = output_frame[0, 1]
        self.output_buffer[:, :, 2] = output_frame[0, 0]
        for k in range(3, output_shape[1]):  # alpha and any further channel keep their place
            self.output_buffer[:, :, k] = output_frame[0, k]
        return self.output_buffer

    def _bound_elsewhere(self, buffer, on_host):
        bound = self.bound_input
        if type(bound) is not tuple or len(bound) != 2 or bound[0] is not buffer:
            return True
        return _address(buffer, on_host) != bound[1]

    def get(self, image: "cp.ndarray") -> "cp.ndarray":
        # One call at a time: the buffers and the binding are the instance's.
        with self.call_lock:
            if STREAM_WAIT_AND_PROVIDER_CHECK:
                with cp.cuda.Device(self.device_id):
                    return self._get(image)
            return self._get(image)

    def _get(self, image):
        input_frame = self.pre_process(image)
        # A session without the CUDA provider reads a host copy of the input buffer.
        on_host = STREAM_WAIT_AND_PROVIDER_CHECK and self.binding_device == "cpu"
        if on_host:
            input_frame.get(out=self.host_input_buffer)
        if STREAM_WAIT_AND_PROVIDER_CHECK:
            buffer = self.host_input_buffer if on_host else input_frame
        if not self.binding_configured or self.last_input_shape != input_frame.shape or (
                STREAM_WAIT_AND_PROVIDER_CHECK and self._bound_elsewhere(buffer, on_host)):
            self.io.clear_binding_inputs()
            self.io.clear_binding_outputs()
            if on_host:
                self.io.bind_input(
                    name=self.input_name,
                    device_type="cpu",
                    device_id=0,
                    element_type=input_frame.dtype,
                    shape=input_frame.shape,
                    buffer_ptr=self.host_input_buffer.ctypes.data,
                )
                self.io.bind_output(name=self.output_name, device_type="cpu", device_id=0)
            else:
                self.io.bind_input(
                    name=self.input_name,
                    device_type="cuda",
                    device_id=self.device_id,
                    element_type=input_frame.dtype,
                    shape=input_frame.shape,
                    buffer_ptr=input_frame.data.ptr,
                )
                self.io.bind_output(name=self.output_name, device_type="cuda", device_id=self.device_id)
            self.last_input_shape = input_frame.shape
            if STREAM_WAIT_AND_PROVIDER_CHECK:
                self.bound_input = (buffer, _address(buffer, on_host))
            self.binding_configured = True
        if STREAM_WAIT_AND_PROVIDER_CHECK:
            # This call's input copies, and earlier calls' copies out of the output, are
            # queued on CuPy's stream; the runtime's streams do not wait for it.
            cp.cuda.get_current_stream().synchronize()
        self.session.run_with_iobinding(self.io)
        outputs = self.io.get_outputs()
        if len(outputs) == 0:
            raise RuntimeError("The IO binding holds no output value after the run")
        output_ortvalue = outputs[0]
        shape = output_ortvalue.shape()
        dtype = output_ortvalue.data_type()
        if not on_host:
            gpu_ptr = output_ortvalue.data_ptr()
        cupy_dtype = self.dtype_map.get(dtype)
        if cupy_dtype is None:
            raise ValueError(f"Unsupported model output element type: {dtype}")
        if on_host:
            output_array = cp.asarray(output_ortvalue.numpy())
        else:
            mem = cp.cuda.UnownedMemory(gpu_ptr, 0, None)
            memptr = cp.cuda.MemoryPointer(mem, 0)
            output_array = cp.ndarray(shape=shape, dtype=cupy_dtype, memptr=memptr)
        return self.post_process(output_array)


def rasterpack(image: "cp.ndarray", ext: "str" = ".png", param: "int" = -1, swap_rb: "bool" = False) -> "bytes":
    """Encode a device image to the bytes of a PNG, JPEG or TIFF file."""
    if type(ext) is not str:
        raise _incorrect_type("ext", str, ext)
    if type(param) is not int:
        raise _incorrect_type("param", int, param)
    if swap_rb:
        image = rgb_to_bgr(image)
    image = cp.asnumpy(image)
    lowered = ext.lower()
    if "jpg" in lowered or "jpeg" in lowered:
        if param == -1:
            param = 100
        image = to_uint8(image)
        options = [cv2.IMWRITE_JPEG_QUALITY, param]
    elif "png" in lowered:
        if param == -1:
            param = 3
        if image.dtype != np.uint8:
            image = to_uint16(image)
        options = [cv2.IMWRITE_PNG_COMPRESSION, param]
    elif "tiff" in lowered or "tif" in lowered:
        if param == -1:
            param = 5
        if image.dtype != np.uint8:
            image = to_uint16(image)
        options = [cv2.IMWRITE_TIFF_COMPRESSION, param]
    else:
        raise ValueError("Unsupported image format: " + ext)
    success, encoded_image = cv2.imencode("." + lowered, image, options)
    if not success:
        raise RuntimeError("Failed to encode image to " + ext + " format")
    result = encoded_image.tobytes()
    if result is not None and type(result) is not bytes:
        raise TypeError(f"Expected bytes, got {type(result).__name__}")
    return result
