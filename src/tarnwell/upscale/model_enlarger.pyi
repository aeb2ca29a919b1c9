# Type stub for the native module tarnwell.upscale.model_enlarger.
from typing import Any, Literal

# A CuPy device array; Any, so that type checking works where cupy is not installed.
_DeviceImage = Any

class ModelEnlarger:
    """ONNX-based image upscaler with CUDA and CPU provider support."""

    device_id: int
    provider_options: list[dict[str, Any]]
    providers: list[str]  # set only when the CPU-only retry was needed
    session: Any  # onnxruntime.InferenceSession
    input_name: str
    output_name: str
    io: Any  # onnxruntime.IOBinding
    dtype_map: dict[str, Any]
    input_buffer: _DeviceImage | None
    output_buffer: _DeviceImage | None
    last_input_shape: tuple[int, ...] | None
    binding_configured: bool
    # "cuda" when the session has the CUDA provider; "cpu" when it has not, and frames then go
    # through host memory (the constructor warns once).
    binding_device: Literal["cuda", "cpu"]
    host_input_buffer: Any | None  # numpy.ndarray on the "cpu" path: the host twin of input_buffer
    bound_input: tuple[Any, int] | None  # the array the IO binding reads, and its address
    call_lock: Any  # threading.RLock: get runs one call at a time per instance

    def __init__(
        self,
        model_path: str | None = None,
        model_bytes: bytes | None = None,
        device_id: int = 0,
        provider_options: list[dict[str, Any]] | None = None,
    ) -> None: ...
    def _ensure_buffers(self, input_shape: tuple[int, ...]) -> None: ...
    def pre_process(self, input_frame: _DeviceImage) -> _DeviceImage: ...
    def post_process(self, output_frame: _DeviceImage) -> _DeviceImage: ...
    def get(self, image: _DeviceImage) -> _DeviceImage: ...
