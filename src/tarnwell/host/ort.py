"""ONNX Runtime for the CPU presented as the CUDA build, over host "device" memory.

After :func:`install`, ``onnxruntime.InferenceSession`` makes real CPU sessions.
One that asked for "CUDAExecutionProvider" presents as CUDA-backed: it lists that
provider first and its IO binding takes "cuda" bindings as the host memory they
are here. Made inside :func:`sessions_fall_back_to_cpu`, it presents as the CUDA
build does when the CUDA provider could not load: CPU provider only, and "cuda"
bindings refused with the runtime's own error.
"""

import contextlib

import onnxruntime
from onnxruntime.capi import onnxruntime_inference_collection as _ort_collection

from . import cuda as host_cuda

_REAL_SESSION = _ort_collection.InferenceSession
_REAL_BINDING = _ort_collection.IOBinding
CUDA = "CUDAExecutionProvider"

_falling_back = []  # non-empty inside sessions_fall_back_to_cpu()

# How the runtime (CPU build and CUDA build alike) refuses CUDA memory bound to a session without the
# CUDA provider. Raised here rather than by the CPU build itself: after refusing an input, its binding
# aborts the process at the next bind. Outputs are refused at bind time with the same words.
_NO_TRANSFER = ("Error when binding {what}: There's no data transfer registered for copying tensors from "
                "Device:[DeviceType:1 MemoryType:0 VendorId:4318 DeviceId:{device_id} Alignment:0] to "
                "Device:[DeviceType:0 MemoryType:0 VendorId:0 DeviceId:0 Alignment:0]")


def _name(provider):
    return provider[0] if isinstance(provider, tuple) else provider


def _cuda_device_id(providers, provider_options):
    """The CUDA provider's "device_id" option as the runtime reads it: 0 when it is not given."""
    index = next(i for i, p in enumerate(providers) if _name(p) == CUDA)
    if isinstance(providers[index], tuple):
        options = providers[index][1]
    else:
        options = provider_options[index] if provider_options is not None and index < len(provider_options) else {}
    return int(options.get("device_id", 0))


class HostInferenceSession(_REAL_SESSION):
    """A CPU session that presents as CUDA-backed if it asked for the CUDA provider."""

    def __init__(self, path_or_bytes, sess_options=None, providers=None, provider_options=None, **kwargs):
        providers = list(providers) if providers is not None else None
        self._presents_cuda = False
        if providers is not None and any(_name(p) == CUDA for p in providers):
            self._presents_cuda = not _falling_back
            if self._presents_cuda:
                # The CUDA provider makes its device current for good when the session is made.
                host_cuda.runtime.setDevice(_cuda_device_id(providers, provider_options))
            # The CPU build would warn that the provider is absent; the CUDA build would not.
            kept = [i for i, p in enumerate(providers) if _name(p) != CUDA]
            if provider_options is not None:
                provider_options = [provider_options[i] for i in kept]
            providers = [providers[i] for i in kept]
            if not providers:  # the CUDA build appends the CPU provider on its own
                providers = ["CPUExecutionProvider"]
                provider_options = None if provider_options is None else [{}]
        super().__init__(path_or_bytes, sess_options, providers, provider_options, **kwargs)

    def get_providers(self):
        real = super().get_providers()
        return [CUDA, *real] if self._presents_cuda else real

    def io_binding(self):
        return HostIOBinding(self)

    def __del__(self, _pending=host_cuda._pending, _synchronize_all=host_cuda.synchronize_all_in_finalizer):
        # The session's memory goes with it. Queued copies out of it would read freed host memory;
        # on a GPU they would long have run (and the arena keeps its memory mapped).
        if _pending:
            _synchronize_all()


class HostIOBinding(_REAL_BINDING):
    """The IO binding of a :class:`HostInferenceSession`.

    On a session presenting as CUDA-backed, "cuda" bindings are host memory
    (CPU device 0) at the same address. ``synchronize_inputs`` and
    ``synchronize_outputs`` wait for all queued device work, as the real ones
    (a device-wide synchronisation) do; ``run_with_iobinding`` waits for nothing.
    """

    def __init__(self, session):
        super().__init__(session)
        self._cuda = getattr(session, "_presents_cuda", False)

    def _host(self, what, device_type, device_id):
        if device_type != "cuda":
            return device_type, device_id
        if not self._cuda:
            raise RuntimeError(_NO_TRANSFER.format(what=what, device_id=device_id))
        return "cpu", 0

    def bind_input(self, name, device_type, device_id, element_type, shape, buffer_ptr):
        device_type, device_id = self._host("input", device_type, device_id)
        super().bind_input(name, device_type, device_id, element_type, shape, buffer_ptr)

    def bind_output(self, name, device_type="cpu", device_id=0, element_type=None, shape=None, buffer_ptr=None):
        device_type, device_id = self._host("output", device_type, device_id)
        super().bind_output(name, device_type, device_id, element_type, shape, buffer_ptr)

    def clear_binding_outputs(self):
        # The runtime frees the bound outputs here. Queued copies out of them would read freed
        # host memory; on a GPU the arena keeps the block mapped until a later run reuses it.
        if host_cuda._pending:
            host_cuda.synchronize_all()
        super().clear_binding_outputs()

    def __del__(self, _pending=host_cuda._pending, _synchronize_all=host_cuda.synchronize_all_in_finalizer):
        if _pending:  # the bound outputs go with the binding, see HostInferenceSession
            _synchronize_all()

    def synchronize_inputs(self):
        host_cuda.synchronize_all()
        super().synchronize_inputs()

    def synchronize_outputs(self):
        host_cuda.synchronize_all()
        super().synchronize_outputs()


@contextlib.contextmanager
def sessions_fall_back_to_cpu():
    """Sessions made in the block that ask for CUDA present as fallen back to the CPU."""
    _falling_back.append(True)
    try:
        yield
    finally:
        _falling_back.pop()


def install():
    onnxruntime.InferenceSession = HostInferenceSession


def uninstall():
    onnxruntime.InferenceSession = _REAL_SESSION


def is_installed():
    return onnxruntime.InferenceSession is HostInferenceSession
