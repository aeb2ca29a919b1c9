"""Host stand-in for ``cupy.cuda``: devices, streams, memory and the queue of device work.

Device memory is host memory, so an address from here can be handed to ONNX
Runtime for the CPU. Device work (copies, fills, kernels) is not carried out when
it is issued: it waits in a queue, tagged with the stream and device it was
issued on, until something synchronises it. See :mod:`tarnwell.host` for the
rules.
"""

import collections
import contextlib
import itertools
import operator
import threading

import numpy

# A real launch queue holds about a thousand entries; issuing more blocks until the
# oldest have run. Modelled the same way, a loop that never synchronises stays bounded.
QUEUE_DEPTH = 1024


class CUDARuntimeError(RuntimeError):
    """What the CUDA runtime reports, e.g. for a device ordinal that does not exist."""


class _Runtime:
    """``cupy.cuda.runtime``: the few calls about devices."""

    CUDARuntimeError = CUDARuntimeError

    def __init__(self):
        self.device_count = 1

    def getDeviceCount(self):
        return self.device_count

    def getDevice(self):
        return _current_device_id()

    def setDevice(self, device_id):
        _check_ordinal(device_id)
        _thread.device = device_id

    def deviceSynchronize(self):
        _flush(lambda op: op.device == _current_device_id())


runtime = _Runtime()


def _check_ordinal(device_id):
    if not 0 <= device_id < runtime.device_count:
        raise CUDARuntimeError("cudaErrorInvalidDevice: invalid device ordinal")


# --- the queue ---------------------------------------------------------------------

class _Op:
    __slots__ = ("run", "stream", "device", "after")

    def __init__(self, run, stream, device, after=None):
        self.run = run
        self.stream = stream
        self.device = device
        self.after = after  # for an event wait: the record it waits for


_pending = collections.deque()  # every device's unfinished work, oldest first
_lock = threading.RLock()
_held = []  # what owners let go of while queued work may still touch it


def submit(run, *, stream=None, after=None):
    """Queue ``run()`` (device work on host memory) on the current stream of the current device
    (or on ``stream``), behind the op ``after`` of another stream when given."""
    device = _current_device_id() if stream is None else stream._device()
    op = _Op(run, _current_stream(device) if stream is None else stream, device, after)
    with _lock:
        _pending.append(op)
        while len(_pending) > QUEUE_DEPTH:
            with _quiet():
                _pending.popleft().run()  # the oldest entry waits for nothing
    return op


def _flush(needed, quiet=None):
    """Run the pending work for which ``needed(op)`` holds, in issue order; keep the rest."""
    with _lock:
        keep = collections.deque()
        try:
            with _quiet() if quiet is None else quiet:
                while _pending:
                    op = _pending.popleft()
                    if needed(op):
                        op.run()
                    else:
                        keep.append(op)
        finally:
            keep.extend(_pending)
            _pending.clear()
            _pending.extend(keep)
            if not _pending:
                _held.clear()


def _flush_stream(stream, device, upto=None):
    """Run what ``stream`` on ``device`` has to wait for before it is idle (or before its op
    ``upto`` has run, for an event).

    That is its own work, the work before the records its event waits name, and through the
    legacy default stream's rules: work on the default stream waits for earlier work of every
    blocking stream, and work on a blocking stream waits for earlier work of the default stream.
    """
    with _lock:
        chosen = set()
        active = {stream} if upto is None else set()
        wanted = set() if upto is None else {id(upto)}
        # Waiting for the default stream is waiting for what work issued on it now would wait for.
        wait_default = wait_blocking = stream is Stream.null and upto is None
        for op in reversed(_pending):
            if op.device != device:
                continue
            on_default = op.stream is Stream.null
            blocking = not on_default and not op.stream.non_blocking
            if not (op.stream in active or id(op) in wanted or (on_default and wait_default)
                    or (blocking and wait_blocking)):
                continue
            chosen.add(id(op))
            active.add(op.stream)
            if op.after is not None:
                wanted.add(id(op.after))
            if on_default:
                wait_default = wait_blocking = True
            elif blocking:
                wait_default = True
        if chosen:
            _flush(lambda op: id(op) in chosen)


def _quiet():
    # Kernels on a GPU raise no floating-point warnings (0/0, NaN to int).
    return numpy.errstate(all="ignore")


def hold_until_idle(owner):
    """Keep ``owner`` (and the memory it frees) alive until no queued work is left.

    For finalisers, which must not run the queue: a collection can start inside
    any allocation, and on CPython 3.11 and earlier one in the middle of a context
    variable update breaks the context when the queued work sets one (NumPy's
    error state does).
    """
    _held.append(owner)


def synchronize_all():
    """Carry out all queued work of every device and stream."""
    _flush(lambda op: True)


def pending_count():
    """How many queued operations have not run yet (for tests)."""
    return len(_pending)


# --- devices and streams -----------------------------------------------------------

class _ThreadState(threading.local):
    def __init__(self):
        self.device = 0
        self.streams = {}  # device id -> current stream


_thread = _ThreadState()


def _current_device_id():
    return _thread.device


def _current_stream(device):
    return _thread.streams.get(device, Stream.null)


class Device:
    """A CUDA device by ordinal; as a context manager it is the current device for the block."""

    def __init__(self, device=None):
        self.id = _current_device_id() if device is None else operator.index(device)
        self._previous = []

    def use(self):
        runtime.setDevice(self.id)

    def synchronize(self):
        _flush(lambda op: op.device == self.id)

    def __enter__(self):
        previous = _current_device_id()
        self.use()
        self._previous.append(previous)
        return self

    def __exit__(self, *exc):
        _thread.device = self._previous.pop()

    def __int__(self):
        return self.id

    def __index__(self):
        return self.id

    def __eq__(self, other):
        return isinstance(other, Device) and other.id == self.id

    def __hash__(self):
        return hash(self.id)

    def __repr__(self):
        return f"<CUDA Device {self.id}>"


_stream_handles = itertools.count(0x1000, 0x10)


class Stream:
    """A CUDA stream of the device that was current when it was made.

    ``Stream.null`` is the legacy default stream (of whichever device is current).
    As a context manager a stream is the current stream of its device for the block.
    """

    null = None  # set below

    def __init__(self, null=False, non_blocking=False, ptds=False):
        self.non_blocking = bool(non_blocking)
        if null:
            self.ptr, self.device_id = 0, -1
        else:
            self.ptr, self.device_id = next(_stream_handles), _current_device_id()
        self._previous = []

    def _device(self):
        return _current_device_id() if self.device_id < 0 else self.device_id

    def synchronize(self):
        _flush_stream(self, self._device())

    @property
    def done(self):
        device = self._device()
        return not any(op.stream is self and op.device == device for op in _pending)

    def use(self):
        _thread.streams[self._device()] = self
        return self

    def record(self, event=None):
        """Record ``event`` (a new one by default) at this point of the stream; returns it."""
        if event is None:
            event = Event()
        event.record(self)
        return event

    def wait_event(self, event):
        """Later work of this stream waits until the work before ``event``'s last record has run."""
        marker = event._marker
        if marker is None:
            return  # an event never recorded is complete
        if marker.device != self._device():
            raise NotImplementedError("the host stand-in waits for events of the stream's own device only")
        submit(_nothing, stream=self, after=marker)

    def __enter__(self):
        device = self._device()
        self._previous.append((device, _current_stream(device)))
        self.use()
        return self

    def __exit__(self, *exc):
        device, previous = self._previous.pop()
        _thread.streams[device] = previous

    def __repr__(self):
        return f"<Stream {self.ptr:#x} (device {self.device_id})>"


Stream.null = Stream(null=True)


def _nothing():
    pass


class Event:
    """A CUDA event: a point in a stream's work that other streams and the host can wait for."""

    def __init__(self, block=False, disable_timing=False, interprocess=False):
        self._marker = None  # the op that the last record queued

    def record(self, stream=None):
        self._marker = submit(_nothing, stream=get_current_stream() if stream is None else stream)

    def synchronize(self):
        marker = self._marker
        if marker is not None:
            _flush_stream(marker.stream, marker.device, upto=marker)

    @property
    def done(self):
        marker = self._marker
        return marker is None or all(op is not marker for op in _pending)


def get_current_stream(device_id=None):
    """The calling thread's current stream on ``device_id`` (the current device by default)."""
    return _current_stream(_current_device_id() if device_id is None else device_id)


def get_device_id():
    return _current_device_id()


# --- memory ------------------------------------------------------------------------

class Memory:
    """Memory that the stand-in allocated: ``size`` bytes of host memory on device ``device_id``."""

    __slots__ = ("ptr", "size", "device_id", "_bytes", "__weakref__")

    def __init__(self, size, device_id=None):
        self._bytes = numpy.empty(max(size, 1), dtype=numpy.uint8)
        self.ptr = self._bytes.ctypes.data
        self.size = size
        self.device_id = _current_device_id() if device_id is None else device_id

    def __int__(self):
        return self.ptr


class UnownedMemory:
    """Memory at ``ptr`` that belongs to someone else.

    ``owner`` is kept alive as long as this object; with ``None`` the caller must
    keep the memory valid. ``size`` may be 0, as when nothing is known about the
    extent: arrays take their extent from their shape. Without ``device_id`` the
    memory counts as the current device's.
    """

    __slots__ = ("ptr", "size", "owner", "device_id", "__weakref__")

    def __init__(self, ptr, size, owner, device_id=-1):
        ptr = operator.index(ptr)
        device_id = operator.index(device_id)
        if device_id < 0:
            if ptr == 0:
                raise ValueError("UnownedMemory requires explicit device ID for a null pointer")
            device_id = _current_device_id()
        self.ptr = ptr
        self.size = operator.index(size)
        self.owner = owner
        self.device_id = device_id

    def __int__(self):
        return self.ptr


class MemoryPointer:
    """An address ``offset`` bytes into ``mem``."""

    __slots__ = ("mem", "ptr", "device_id")

    def __init__(self, mem, offset):
        self.mem = mem
        self.ptr = mem.ptr + operator.index(offset)
        self.device_id = mem.device_id

    @property
    def device(self):
        return Device(self.device_id)

    def __add__(self, offset):
        return MemoryPointer(self.mem, self.ptr - self.mem.ptr + offset)

    def __int__(self):
        return self.ptr


@contextlib.contextmanager
def _device_count(count):
    previous, current = runtime.device_count, _current_device_id()
    runtime.device_count = count
    try:
        yield
    finally:
        runtime.device_count = previous
        _thread.device = current  # a device made current inside may not exist outside
