"""Threads: upscalers and the encoder used from several threads at once.

ONNX Runtime and OpenCV let go of the interpreter lock while they work, and a tiny switch interval
makes the threads change hands between almost any two steps.
"""

import sys
import threading
import time

import cv2
import numpy
import pytest

from childproc import run_python
from images import bgr_image, nearest_x2

ROUNDS = 20


@pytest.fixture
def eager_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_together(*jobs):
    """Runs each job on a thread of its own, all started together; re-raises the first failure."""
    start = threading.Barrier(len(jobs))
    failures = []

    def run(job):
        start.wait()
        try:
            job()
        except BaseException as error:  # handed to the test's own thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads)
    if failures:
        raise failures[0]


def test_own_instances_and_encoding_in_parallel(upscaler_module, rasterpack_module, host_runtime, x2_model_bytes,
                                                eager_switching):
    cp = host_runtime
    rng = numpy.random.default_rng(0)

    def upscaling(shape):
        up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
        image = rng.integers(0, 256, shape).astype(numpy.uint8)
        colour = numpy.stack([image] * 3, axis=-1) if image.ndim == 2 else image[..., :3]
        device, expected = cp.asarray(image), nearest_x2(colour).astype(numpy.float32)

        def job():
            for _ in range(ROUNDS):
                numpy.testing.assert_array_equal(cp.asnumpy(up.get(device)), expected)

        return job

    def encoding(shape, ext):
        image = rng.integers(0, 65536, shape).astype(numpy.uint16)
        device = cp.asarray(image)

        def job():
            for _ in range(ROUNDS):
                data = rasterpack_module.rasterpack(device, ext)
                decoded = cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_UNCHANGED)
                numpy.testing.assert_array_equal(decoded, image)

        return job

    run_together(upscaling((6, 5, 3)), upscaling((4, 7, 4)), upscaling((5, 5)),
                 encoding((9, 8, 3), ".png"), encoding((7, 6), "tiff"))


def test_one_shared_instance_survives_unserialised_calls(upscaler_module, host_runtime, x2_model_bytes,
                                                         eager_switching):
    cp = host_runtime
    up = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    # The buffers and the binding are made before the threads start: with every frame of one size,
    # the threads race over their contents only, never over which buffer is bound.
    up.get(cp.asarray(numpy.zeros((4, 5, 3), numpy.uint8)))
    levels = [10, 20, 30, 40]

    def job(level):
        frame = cp.asarray(numpy.full((4, 5, 3), level, numpy.uint8))

        def calls():
            for _ in range(ROUNDS):
                result = up.get(frame)
                assert type(result) is cp.ndarray
                assert result.shape == (8, 10, 3) and result.dtype == numpy.float32
                assert set(numpy.unique(cp.asnumpy(result))) <= set(levels) | {0}

        return calls

    run_together(*(job(level) for level in levels))

    image = bgr_image(seed=1)
    numpy.testing.assert_array_equal(cp.asnumpy(up.get(cp.asarray(image))), nearest_x2(image))
    assert up.binding_configured is True and up.last_input_shape == (1, 3, 4, 5)


def test_calls_on_one_instance_from_many_threads_run_one_at_a_time():
    # Two runs on one IO binding crash ONNX Runtime, so this runs in a child. Each thread has a frame
    # size of its own: every call then allocates, binds and runs afresh.
    proc = run_python("""
        import sys, threading, time
        import numpy, cupy as cp
        from tarnwell.testing import models
        from tarnwell.upscale.model_enlarger import ModelEnlarger

        sys.setswitchinterval(1e-6)
        inside, most, count = [0], [0], threading.Lock()
        mine = threading.local()

        class Watched(ModelEnlarger):
            def pre_process(self, input_frame):
                with count:
                    inside[0] += 1
                    most[0] = max(most[0], inside[0])
                time.sleep(0.0005)  # room for the other threads, were the calls not serialised
                return super().pre_process(input_frame)

            def post_process(self, output_frame):
                result = super().post_process(output_frame)
                mine.right = mine.right and numpy.array_equal(cp.asnumpy(result), mine.expected)
                with count:
                    inside[0] -= 1
                return result

        up = Watched(model_bytes=models.nearest_upscale_model(2))
        rng = numpy.random.default_rng(0)
        answers = []

        def job(k):
            image = rng.integers(0, 256, (3 + k % 5, 2 + k // 5, 3)).astype(numpy.uint8)
            frame = cp.asarray(image)
            mine.expected, mine.right = image.repeat(2, 0).repeat(2, 1), True
            for _ in range(10):
                up.get(frame)
            answers.append(mine.right)

        threads = [threading.Thread(target=job, args=(k,)) for k in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(most[0], answers.count(True))
        """, check=False)
    assert (proc.returncode, proc.stdout.split()) == (0, ["1", "16"]), proc.stderr[-2000:]


def test_a_waiting_call_lets_other_threads_run_and_the_owner_may_call_again(upscaler_module, host_runtime,
                                                                           x2_model_bytes):
    cp = host_runtime
    holding, go, order = threading.Event(), threading.Event(), []

    class Holding(upscaler_module.ModelEnlarger):
        def pre_process(self, input_frame):
            order.append(threading.current_thread().name)
            if threading.current_thread().name == "first" and not holding.is_set():
                holding.set()
                assert go.wait(30)
                self.get(input_frame)  # re-entry on the owning thread goes on
            return super().pre_process(input_frame)

    up = Holding(model_bytes=x2_model_bytes)
    image = bgr_image(seed=3)
    frame = cp.asarray(image)
    results = {}

    def call():
        results[threading.current_thread().name] = cp.asnumpy(up.get(frame))

    first = threading.Thread(target=call, name="first")
    second = threading.Thread(target=call, name="second")
    first.start()
    assert holding.wait(30)
    second.start()
    time.sleep(0.05)  # this thread runs while "second" waits: the wait has let go of the interpreter lock
    assert order == ["first"]
    go.set()
    for thread in (first, second):
        thread.join(timeout=60)
    assert order == ["first", "first", "second"]
    for name in ("first", "second"):
        numpy.testing.assert_array_equal(results[name], nearest_x2(image))
