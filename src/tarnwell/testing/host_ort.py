"""IO binding for ONNX Runtime on the CPU that accepts "cuda" bindings.

Code that binds device memory (``device_type="cuda"``) runs unchanged against
host buffers from :mod:`tarnwell.testing.host_cupy`: each CUDA binding becomes
a CPU binding of device 0, with the same buffer address. ONNX Runtime for the
CPU would otherwise refuse it at bind time, having no CUDA data transfer.
"""

from onnxruntime.capi import onnxruntime_inference_collection as _ort_collection

# The class that ``InferenceSession.io_binding()`` looks up by this name.
_ORT_IO_BINDING = _ort_collection.IOBinding


def _host_device(device_type, device_id):
    if device_type == "cuda":
        return "cpu", 0
    return device_type, device_id


class HostIOBinding(_ORT_IO_BINDING):
    """``onnxruntime.IOBinding`` that places "cuda" bindings in host memory."""

    def bind_input(self, name, device_type, device_id, element_type, shape, buffer_ptr):
        device_type, device_id = _host_device(device_type, device_id)
        super().bind_input(name, device_type, device_id, element_type, shape, buffer_ptr)

    def bind_output(self, name, device_type="cpu", device_id=0, element_type=None, shape=None, buffer_ptr=None):
        device_type, device_id = _host_device(device_type, device_id)
        super().bind_output(name, device_type, device_id, element_type, shape, buffer_ptr)


def install():
    """Make every new ``InferenceSession.io_binding()`` a :class:`HostIOBinding`."""
    _ort_collection.IOBinding = HostIOBinding


def uninstall():
    _ort_collection.IOBinding = _ORT_IO_BINDING


def is_installed():
    return _ort_collection.IOBinding is HostIOBinding
