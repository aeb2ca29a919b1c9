"""The host model of CuPy and of CUDA-backed ONNX Runtime: tarnwell without a GPU.

tarnwell keeps its images on an NVIDIA GPU as CuPy arrays and runs models
through ONNX Runtime's CUDA IO binding. :func:`install` puts a host-memory model
of CuPy in ``sys.modules["cupy"]`` and makes ONNX Runtime for the CPU present its
sessions as the CUDA build's. The same code then runs end to end here::

    from tarnwell import host
    host.install()          # before importing tarnwell.upscale / tarnwell.io
    import cupy as cp          # the stand-in
    image = cp.asarray(numpy_image)
    pixels = cp.asnumpy(result)  # waits for the queued work, as on a GPU

The stand-in models the parts of CuPy that pipelines depend on, so that a test
passing here does not pass only because the host is forgiving:

Asynchrony
    Writes, copies and kernels (item assignment, ``copy``, ``astype``, ``fill``,
    ``set``, ``asarray`` of host data, arithmetic, ``pad``, ``concatenate``...)
    are queued on the current stream. A new array's shape and dtype are known at
    once; its contents only after the work has run. Work runs, in the order it
    was issued, when its stream or its device is synchronised or when data goes
    to the host (``cp.asnumpy``, ``.get()``, ``.item()``, ``bool()``, ``float()``,
    ``int()``, ``repr``), which waits for the current stream. The legacy default
    stream ``Stream.null`` waits for earlier work of blocking streams and they for
    its; a ``Stream(non_blocking=True)`` waits for nothing but itself. Memory is
    read directly by whoever holds its address: ONNX Runtime sees only the work
    that has run, as a GPU run on a stream of its own would.

Streams and devices
    ``cp.cuda.Stream`` (``use()``, context manager, ``synchronize()``),
    ``Stream.null``, ``cp.cuda.get_current_stream()`` (per thread and device),
    ``cp.cuda.Device(id)`` (``use()``, context manager, ``synchronize()``) and
    ``cp.cuda.runtime.getDeviceCount()`` (1, or what :func:`device_count` sets).
    Arrays remember the device that was current when they were allocated
    (``a.device.id``); memory wrapped with ``UnownedMemory`` without a device id
    counts as the current device's. Kernels, item assignment, ``fill`` and
    ``astype`` refuse an operand that lives on another device than the current
    one, with CuPy's ValueError "The device where the array resides (1) is
    different from the current device (0). Peer access is unavailable between
    these devices."; ``cp.asnumpy`` and ``.get()`` read any device's arrays.
    ``cp.cuda.Event`` (``record``, ``synchronize``, ``done``) with
    ``Stream.record()`` and ``Stream.wait_event()``: work issued on a stream
    after a wait runs only after the work before the event's record, and
    nothing else is ordered across non-blocking streams. ``cupyx.empty_pinned``
    gives host arrays, as the real one does (in pinned memory there).
    ``cp.get_default_memory_pool()`` counts
    what each device's arrays hold (in CuPy's 512-byte blocks) and refuses an
    allocation past its ``set_limit`` with ``cp.cuda.OutOfMemoryError``;
    ``Device.mem_info`` is the host's free and total memory.

Strictness
    ``numpy.asarray(device_array)`` and NumPy functions on device arrays raise
    TypeError; NumPy arrays in arithmetic with device arrays raise TypeError;
    assigning a non-scalar NumPy array into a device array raises ValueError
    "non-scalar numpy.ndarray cannot be used for fill". ``UnownedMemory`` takes
    int pointers only and refuses a null pointer without a device id. Indexing is
    basic only (ints, slices, ``...``, None), giving views.

ONNX Runtime
    Sessions that ask for "CUDAExecutionProvider" are CPU sessions presenting
    as CUDA-backed: ``get_providers()`` lists the CUDA provider first and their
    IO binding takes "cuda" bindings as host memory. Asking for
    "TensorrtExecutionProvider" before it, they present as TensorRT-backed
    (that provider listed first); TensorRT flags other than "True" or "False"
    make them print the runtime's EP Error and fall back to the CUDA provider,
    as the runtime does. Every session keeps ``received_providers`` and
    ``received_provider_options``: what the runtime received, as its Python
    layer normalises the lists. Made inside
    :func:`tarnwell.testing.sessions_fall_back_to_cpu`, they present as fallen back to the CPU:
    ``get_providers()`` gives ["CPUExecutionProvider"] and binding "cuda" memory
    raises the runtime's RuntimeError "... There's no data transfer registered
    for copying tensors from Device:[DeviceType:1 ...] to Device:[DeviceType:0
    ...]". ``run_with_iobinding`` waits for no queued work (as the real one does
    not synchronise bound inputs); ``synchronize_inputs()`` and
    ``synchronize_outputs()`` wait for all of it. ``clear_binding_outputs()``
    runs the queued work before the runtime frees the outputs; a binding or
    session that is dropped runs none (finalisers can run in the middle of
    anything) and keeps its memory until the queue has run. Their thread pool is
    the stand-in device: unless the caller set them, its idle threads sleep
    instead of spinning and it has half the cores this process may use
    (:func:`tarnwell.host.ort.device_threads`), so the host threads beside it
    (a pipelined run's decoders and encoders) keep the other half, as they
    would beside a GPU.

The command runs on this model where no GPU is found. What only tests need
(:func:`tarnwell.testing.device_count`, :func:`tarnwell.testing.sessions_fall_back_to_cpu`,
:func:`tarnwell.testing.synchronize` and the model builders) is in :mod:`tarnwell.testing`.
The supported API is what :mod:`.cupy`, :mod:`.cuda` and :mod:`.cupyx` define; anything
else is absent rather than approximated.
"""

from .runtime import host_runtime, install, is_installed, uninstall

__all__ = ["host_runtime", "install", "is_installed", "uninstall"]
