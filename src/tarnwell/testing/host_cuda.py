"""Host stand-in for the part of ``cupy.cuda`` that wraps foreign memory.

An address here is an ordinary host address, so arrays built over it with
``host_cupy.ndarray(memptr=...)`` read and write that memory directly.
"""


class UnownedMemory:
    """Memory at ``ptr`` that belongs to someone else.

    ``owner`` is kept alive as long as this object; with ``None`` the caller
    must keep the memory valid. ``size`` may be 0, as when the real library is
    told nothing about the extent: arrays take their extent from their shape.
    """

    __slots__ = ("ptr", "size", "owner", "device_id")

    def __init__(self, ptr, size, owner, device_id=-1):
        self.ptr = int(ptr)
        self.size = int(size)
        self.owner = owner
        self.device_id = device_id


class MemoryPointer:
    """An address ``offset`` bytes into ``mem``."""

    __slots__ = ("mem", "ptr", "device_id")

    def __init__(self, mem, offset):
        self.mem = mem
        self.ptr = mem.ptr + offset
        self.device_id = mem.device_id

    def __add__(self, offset):
        return MemoryPointer(self.mem, self.ptr - self.mem.ptr + offset)

    def __int__(self):
        return self.ptr
