"""ONNX Runtime for the CPU presented as the CUDA build, over host "device" memory.

After :func:`install`, ``onnxruntime.InferenceSession`` makes real CPU sessions.
One that asked for "CUDAExecutionProvider" presents as CUDA-backed: it lists that
provider first and its IO binding takes "cuda" bindings as the host memory they
are here. One that asked for "TensorrtExecutionProvider" too presents as
TensorRT-backed: that provider comes first in its list, and it runs as the
CUDA-backed one does. Made inside :func:`sessions_fall_back_to_cpu`, it presents
as the CUDA build does when the CUDA provider could not load: CPU provider only,
and "cuda" bindings refused with the runtime's own error.

Every session keeps what the runtime received, as ``received_providers`` (the
provider names) and ``received_provider_options`` (one dict of str keys and str
values per provider): the lists as the runtime's Python layer normalises them for
the GPU build, whose providers are :data:`GPU_BUILD_PROVIDERS`.
"""

import contextlib

import onnxruntime
from onnxruntime.capi import onnxruntime_inference_collection as _ort_collection

from ..utils import cpus as usable_cpus
from . import cuda as host_cuda

_REAL_SESSION = _ort_collection.InferenceSession
_REAL_BINDING = _ort_collection.IOBinding
CUDA = "CUDAExecutionProvider"
TENSORRT = "TensorrtExecutionProvider"
_SPINNING = "session.intra_op.allow_spinning"
# What onnxruntime-gpu's get_available_providers() lists.
GPU_BUILD_PROVIDERS = (TENSORRT, CUDA, "CPUExecutionProvider")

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
        # Checked and normalised as the runtime does it, refusing what it refuses.
        self.received_providers, self.received_provider_options = _ort_collection.check_and_normalize_provider_args(
            providers, provider_options, GPU_BUILD_PROVIDERS)
        providers, provider_options, self._asked_tensorrt = _without_tensorrt(providers, provider_options)
        if self._asked_tensorrt and (bad := _bad_tensorrt_flag(self.received_providers,
                                                               self.received_provider_options)):
            # The runtime refuses the TensorRT options, says so on stdout and retries without them.
            print("*************** EP Error ***************")
            print(f"EP Error {bad} when using {self.received_providers}")
            print("Falling back to ['CUDAExecutionProvider', 'CPUExecutionProvider'] and retrying.")
            print("****************************************")
            providers, provider_options, self._asked_tensorrt = [CUDA, "CPUExecutionProvider"], None, False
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
            sess_options = _as_device(sess_options)
        super().__init__(path_or_bytes, sess_options, providers, provider_options, **kwargs)

    def get_providers(self):
        real = super().get_providers()
        if not self._presents_cuda:
            return real
        return [TENSORRT, CUDA, *real] if self._asked_tensorrt else [CUDA, *real]

    def io_binding(self):
        return HostIOBinding(self)

    def __del__(self, _pending=host_cuda._pending, _hold=host_cuda.hold_until_idle):
        # The session's memory goes with it. Queued copies out of it would read freed host memory;
        # on a GPU the arena keeps its memory mapped. Its objects stay until the queue has run.
        if _pending:
            _hold(dict(vars(self)))


def _as_device(options):
    """The options, made or given, for a session that stands in for a GPU's work.

    A CUDA session's host threads wait for the device and leave the cores to the rest of
    the process (decoders, encoders). Here the thread pool is the device: unless the
    caller chose, its idle threads sleep instead of spinning, and it takes half the cores
    this process may use (:func:`device_threads`), so the host threads of a pipelined run
    keep the others, as they would beside a GPU. With every core, each operator waits for
    whichever of its threads a decoder or an encoder has pushed off its core.
    """
    options = onnxruntime.SessionOptions() if options is None else options
    try:
        options.get_session_config_entry(_SPINNING)
    except RuntimeError:  # not set: the runtime raises for an absent key
        options.add_session_config_entry(_SPINNING, "0")
    if options.intra_op_num_threads == 0:  # the runtime's default: one per core
        options.intra_op_num_threads = device_threads()
    return options


def device_threads(cores=None):
    """The intra-op threads of a session that presents as CUDA-backed and was given no
    count: half of ``cores`` (None: the CPUs this process may use), rounded up."""
    return ((usable_cpus.usable() if cores is None else cores) + 1) // 2


def _without_tensorrt(providers, provider_options):
    """The provider lists without TensorRT, and whether it was asked for. TensorRT runs its
    engines on CUDA memory, on the device of the CUDA provider that the session lists after it."""
    if providers is None:
        return None, provider_options, False
    providers = list(providers)
    kept = [i for i, p in enumerate(providers) if _name(p) != TENSORRT]
    if len(kept) == len(providers):
        return providers, provider_options, False
    if provider_options is not None:
        provider_options = [provider_options[i] for i in kept]
    return [providers[i] for i in kept], provider_options, True


# The TensorRT provider's flags, which its Python binding takes as "True"/"true" or "False"/"false" only.
_TENSORRT_FLAGS = frozenset((
    "trt_fp16_enable", "trt_bf16_enable", "trt_int8_enable", "trt_int8_use_native_calibration_table",
    "trt_dla_enable", "trt_dump_subgraphs", "trt_engine_cache_enable", "trt_engine_decryption_enable",
    "trt_force_sequential_engine_build", "trt_context_memory_sharing_enable", "trt_layer_norm_fp32_fallback",
    "trt_timing_cache_enable", "trt_force_timing_cache", "trt_detailed_build_log", "trt_build_heuristics_enable",
    "trt_sparsity_enable", "trt_cuda_graph_enable", "trt_weight_stripped_engine_enable",
    "trt_dump_ep_context_model"))


def _bad_tensorrt_flag(names, options):
    """The runtime's message about the first TensorRT flag that is not "True" or "False", or None."""
    for key, value in options[names.index(TENSORRT)].items():
        if key in _TENSORRT_FLAGS and value not in ("True", "true", "False", "false"):
            return (f"[ERROR] [TensorRT] The value for the key '{key}' should be 'True' or 'False'. "
                    "Default value is 'False'.\n")
    return None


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

    def __del__(self, _pending=host_cuda._pending, _hold=host_cuda.hold_until_idle):
        if _pending:  # the bound outputs go with the binding, see HostInferenceSession
            _hold(dict(vars(self)))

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
