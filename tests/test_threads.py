"""Threads: upscalers and the encoder used from several threads at once.

ONNX Runtime and OpenCV let go of the interpreter lock while they work, and a tiny switch interval
makes the threads change hands between almost any two steps.
"""

import sys
import threading

import cv2
import numpy
import pytest

ROUNDS = 20


@pytest.fixture
def eager_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def nearest_x2(image):
    return numpy.repeat(numpy.repeat(image, 2, axis=0), 2, axis=1)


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


@pytest.mark.xfail(reason="needs the stream wait before the run", strict=False)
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


@pytest.mark.xfail(reason="needs the stream wait before the run", strict=False)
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

    image = numpy.random.default_rng(1).integers(0, 256, (4, 5, 3)).astype(numpy.uint8)
    numpy.testing.assert_array_equal(cp.asnumpy(up.get(cp.asarray(image))), nearest_x2(image))
    assert up.binding_configured is True and up.last_input_shape == (1, 3, 4, 5)
