"""The time a pipelined run's model stage spends in the model.

A pipeline cannot run faster than its slowest stage as that stage runs inside it. On the
host stand-in the model is the CPU, and beside the decoders and encoders on the other
cores it runs slower than it does alone (the cores share caches, memory and clock), which a
GPU's model does not: so the benchmarks report the model's own time inside the run beside
its time alone. The command and the video path call ``tarnwell.engine.upscale_image`` in
the engine's model thread; this clock times those calls.
"""

import contextlib
import threading
import time


@contextlib.contextmanager
def model_stage():
    """Inside the block, every call of ``engine.upscale_image`` from an engine thread adds its
    wall seconds to the list yielded."""
    from tarnwell import engine

    spent = []
    original = engine.upscale_image

    def timed(*args, **kwargs):
        started = time.perf_counter()
        try:
            return original(*args, **kwargs)
        finally:
            if threading.current_thread().name.startswith("tarnwell-engine-"):
                spent.append(time.perf_counter() - started)

    engine.upscale_image = timed
    try:
        yield spent
    finally:
        engine.upscale_image = original
