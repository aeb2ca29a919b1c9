"""What tests of tarnwell, and of pipelines built on it, need besides the host model
(:mod:`tarnwell.host`): small ONNX models (:mod:`.models`, :mod:`.conv_models`),
more than one device, sessions whose CUDA provider failed, and a full synchronisation.
"""

from tarnwell.host import cuda as _cuda


def device_count(count):
    """Context manager: the host model reports ``count`` devices in the block (1 otherwise)."""
    return _cuda._device_count(count)


def sessions_fall_back_to_cpu():
    """Context manager: sessions made in the block that ask for CUDA present as fallen back to the CPU."""
    from tarnwell.host import ort

    return ort.sessions_fall_back_to_cpu()


def synchronize():
    """Carry out every queued operation of every device and stream (``cudaDeviceSynchronize`` on all devices)."""
    _cuda.synchronize_all()
