"""How many CPUs this process may use."""

import os


def usable():
    """The CPUs this process may run on: its affinity set where the system has one (a
    ``taskset``, a container's cpuset), else every CPU."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity call on this system
        return os.cpu_count() or 1
