"""The pipelined engine: the sequential run's bytes, input order, bounded work in flight,
clean stops, and the stream rules that a GPU enforces (the host model enforces them too)."""

import _thread
import faulthandler
import signal
import threading
import time

import cv2
import numpy
import pytest

from images import bgr_image
from tarnwell import testing
from tarnwell.host import cuda as host_cuda
from tarnwell.testing import conv_models


@pytest.fixture
def engine(host_runtime):
    from tarnwell import engine

    return engine


@pytest.fixture(autouse=True)
def deadline():
    """A run that hangs ends the test process with every thread's traceback instead."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
    assert not [t for t in threading.enumerate() if t.name.startswith("tarnwell-engine")], "threads left running"


def _encoded(ext, pixels):
    ok, data = cv2.imencode(ext, pixels)
    assert ok
    return data.tobytes()


def _numbered(index, shape=(6, 5, 3)):
    return (numpy.arange(numpy.prod(shape)).reshape(shape) + 7 * index).astype(numpy.float32)


def _doubled(item, image):
    """An upscale stage made of queued device work alone, nothing that synchronises."""
    return image * 2 + 1


def _copy(item, image):
    return image.copy()


def test_same_bytes_as_the_sequential_run(engine, host_runtime):
    from tarnwell import pipeline
    from tarnwell.io.files import decode_image

    enlarger = pipeline.make_enlarger(conv_models.conv_upscaler(2))
    files = [
        ("photo.png", _encoded(".png", bgr_image((40, 70, 3), seed=1))),  # three windows of 32
        ("alpha.png", _encoded(".png", bgr_image((20, 24, 4), seed=2))),
        ("grey.png", _encoded(".png", bgr_image((30, 20), seed=3))),
        ("broken.png", b"\x89PNG\r\n\x1a\n not really"),
        ("deep.tiff", _encoded(".tiff", bgr_image((18, 40, 3), seed=4, dtype=numpy.uint16) * 257)),
        ("card.jpg", _encoded(".jpg", bgr_image((25, 25, 3), seed=5))),
    ]
    options = {"tile": 32, "overlap": 4, "alpha": "model"}

    def sequential(name, data):
        try:
            return pipeline.upscale_to_bytes(enlarger, data, ext=name[name.rindex("."):], quality=90, **options)
        except Exception as error:
            return error

    expected = [sequential(*file) for file in files]
    with engine.run(files, decode=lambda file: decode_image(file[1]),
                    upscale=lambda file, image: engine.upscale_image(enlarger, image, **options),
                    encode=lambda file, image: engine.encode_image(image, file[0][file[0].rindex("."):], 90),
                    device=enlarger.device_id, decoders=2, encoders=3) as outcomes:
        got = list(outcomes)
    assert [file for file, _ in got] == files
    for (file, outcome), wanted in zip(got, expected):
        if isinstance(wanted, Exception):
            assert type(outcome) is type(wanted) and str(outcome) == str(wanted), file[0]
        else:
            assert outcome == wanted, file[0]
    assert host_cuda.pending_count() == 0  # the run synchronised its streams


def _slow_for(index, count=8):
    time.sleep(0.002 * (count - index))  # later items are quicker, so they finish first


@pytest.mark.parametrize("stage", ["decode", "upscale", "encode"])
def test_input_order_kept_and_a_failing_image_stops_no_other(engine, host_runtime, stage):
    def decode(index):
        if stage == "decode":
            _slow_for(index)
        if stage == "decode" and index == 3:
            raise ValueError("unreadable")
        return _numbered(index)

    def upscale(index, image):
        if stage == "upscale":
            _slow_for(index)
        if stage == "upscale" and index == 3:
            raise ValueError("unreadable")
        return _doubled(index, image)

    def encode(index, image):
        if stage == "encode":
            _slow_for(index)
        if stage == "encode" and index == 3:
            raise ValueError("unreadable")
        return image.copy()

    with engine.run(range(8), decode=decode, upscale=upscale, encode=encode, decoders=3, encoders=3) as outcomes:
        got = list(outcomes)
    assert [index for index, _ in got] == list(range(8))
    for index, outcome in got:
        if index == 3:
            assert isinstance(outcome, ValueError) and str(outcome) == "unreadable"
        else:
            numpy.testing.assert_array_equal(outcome, _numbered(index) * 2 + 1)


def test_items_that_need_no_model_pass_in_their_place(engine, host_runtime):
    modelled = []

    def decode(index):
        if index % 3:
            return engine.Done(f"passed {index}")
        _slow_for(index)  # so that the passed items are ready first
        return _numbered(index)

    def upscale(index, image):
        modelled.append(index)
        return _doubled(index, image)

    with engine.run(range(8), decode=decode, upscale=upscale, encode=_copy, decoders=2, encoders=2) as outcomes:
        got = list(outcomes)
    assert [index for index, _ in got] == list(range(8))
    assert sorted(modelled) == [0, 3, 6]
    for index, outcome in got:
        if index % 3:
            assert outcome == f"passed {index}"
        else:
            numpy.testing.assert_array_equal(outcome, _numbered(index) * 2 + 1)


def test_work_in_flight_is_bounded(engine, host_runtime, monkeypatch):
    taken, buffers = [], []
    real_pinned = engine._pinned
    monkeypatch.setattr(engine, "_pinned", lambda nbytes: buffers.append(nbytes) or real_pinned(nbytes))

    def endless():
        for index in range(10_000):
            taken.append(index)
            yield index

    sizes = [(8, 8, 3), (4, 4, 3), (16, 12, 3)]  # buffers grow to the largest, and no further
    decode = lambda index: _numbered(index, sizes[index % 3])  # noqa: E731
    with engine.run(endless(), decode=decode, upscale=_doubled, encode=_copy, decoders=2, encoders=2,
                    depth=5) as outcomes:
        results = iter(outcomes)
        for _ in range(20):
            next(results)
        time.sleep(0.3)  # time for every stage to fill up
        assert len(taken) <= 20 + 5
    # encoders + 1 buffers, each grown at most once per larger size: not one per image
    assert len(buffers) <= (2 + 1) * len(sizes)


class Fatal(BaseException):
    """Not an image's failure: ends the run."""


def _items_then(error, count=3, closed_in=None):
    try:
        yield from range(count)
        if error is not None:
            raise error
    finally:
        if closed_in is not None:
            closed_in.append(threading.current_thread().name)


@pytest.fixture
def ctrl_c_raises():
    """SIGINT raises KeyboardInterrupt, as in a terminal: a process that a shell starts in the
    background begins with SIGINT ignored, and Python leaves it so."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("where", ["stage", "items", "interrupt", "caller stops"])
def test_a_stop_ends_every_thread(engine, host_runtime, ctrl_c_raises, where):
    def upscale(index, image):
        if index == 2 and where == "stage":
            raise Fatal("stop")
        if index == 2 and where == "interrupt":
            _thread.interrupt_main()  # as a Ctrl-C delivered to this thread would
            time.sleep(0.5)
        return _doubled(index, image)

    closed_in = []
    items = _items_then(Fatal("stop") if where == "items" else None, 3 if where == "items" else 1000, closed_in)
    seen = []
    expected = KeyboardInterrupt if where == "interrupt" else Fatal
    with pytest.raises(expected):
        for index, _ in engine.run(items, decode=_numbered, upscale=upscale, encode=_copy, decoders=2, encoders=2):
            seen.append(index)
            if where == "caller stops" and index == 2:
                raise Fatal("the caller's own failure")
    assert seen == list(range(len(seen))) and len(seen) < 1000
    assert closed_in == ["tarnwell-engine-feed"]  # the source is closed where it ran, not when collected
    # The generator's finally has joined the threads already (the fixture checks).


@pytest.mark.parametrize("broken", [None, "upload", "model"])
def test_every_hand_over_waits_for_the_stream_before(engine, host_runtime, monkeypatch, broken):
    cp = host_runtime
    testing.synchronize()
    if broken is not None:
        # Which hand-over a stream leaves out shows in which stage reads stale memory.
        real_wait = cp.cuda.Stream.wait_event
        # The model's stream waits for the upload, the download's for the model.
        skipped = {"upload": "tarnwell-engine-model", "model": "tarnwell-engine-download"}[broken]

        def wait_event(stream, event):
            if threading.current_thread().name != skipped:
                real_wait(stream, event)

        monkeypatch.setattr(cp.cuda.Stream, "wait_event", wait_event)
    with engine.run(range(4), decode=_numbered, upscale=_doubled, encode=_copy, decoders=1, encoders=1,
                    depth=1) as outcomes:
        got = [outcome for _, outcome in outcomes]
    correct = [numpy.array_equal(outcome, _numbered(index) * 2 + 1) for index, outcome in enumerate(got)]
    assert correct == [broken is None] * 4
    assert host_cuda.pending_count() == 0


def test_the_callers_stream_is_synchronised_first(engine, host_runtime):
    cp = host_runtime
    offset = cp.zeros((6, 5, 3), cp.float32)
    offset[...] = 100  # queued on the caller's stream; the model stream does not wait for it by itself
    with engine.run(range(2), decode=_numbered, upscale=lambda index, image: image + offset,
                    encode=_copy) as outcomes:
        for index, outcome in outcomes:
            numpy.testing.assert_array_equal(outcome, _numbered(index) + 100)


def test_runs_on_the_given_device_and_leaves_the_callers(engine, host_runtime):
    cp = host_runtime
    seen = []

    def upscale(index, image):
        seen.append((image.device.id, cp.cuda.Device().id))
        return _doubled(index, image)

    with testing.device_count(2):
        with engine.run(range(3), decode=_numbered, upscale=upscale, encode=_copy, device=1) as outcomes:
            assert len(list(outcomes)) == 3
        assert cp.cuda.Device().id == 0
    assert seen == [(1, 1)] * 3


@pytest.mark.parametrize("value, name", [(0, "decoders"), (1.5, "encoders"), (True, "depth")])
def test_worker_counts_are_checked(engine, value, name):
    with pytest.raises(ValueError, match=name):
        engine.run([], decode=_numbered, upscale=_doubled, encode=_copy, **{name: value})


@pytest.mark.parametrize("cores, workers, device_threads", [(1, (1, 1), 1), (4, (1, 1), 2), (15, (2, 5), 8)])
def test_thread_counts_follow_the_cpus_this_process_may_use(engine, monkeypatch, cores, workers, device_threads):
    """A taskset or a container's cpuset leaves fewer CPUs than the machine has."""
    import os

    from tarnwell.host import ort as host_ort

    monkeypatch.setattr(os, "cpu_count", lambda: 64)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cores)), raising=False)
    assert engine.default_workers() == workers
    assert host_ort.device_threads() == device_threads


def test_host_model_orders_streams_by_events_alone(host_runtime):
    cp = host_runtime
    testing.synchronize()
    first, second = cp.cuda.Stream(non_blocking=True), cp.cuda.Stream(non_blocking=True)
    with first:
        a = cp.asarray(numpy.ones(4, numpy.float32))
        event = first.record()
        late = cp.asarray(numpy.full(4, 5, numpy.float32))  # after the record: nobody waits for it
    assert not event.done
    with second:
        second.wait_event(event)
        b = a + 1
    second.synchronize()
    assert event.done and host_cuda.pending_count() == 1  # ``late`` alone is left
    numpy.testing.assert_array_equal(b.get(stream=second), [2, 2, 2, 2])
    first.synchronize()
    numpy.testing.assert_array_equal(late.get(stream=first), [5, 5, 5, 5])


def test_folder_benchmark_runs_and_checks_the_bytes(tmp_path):
    import json
    import pathlib
    import subprocess
    import sys

    bench = pathlib.Path(__file__).resolve().parents[1] / "bench" / "folder_throughput.py"
    proc = subprocess.run([sys.executable, str(bench), "--images", "3", "--rounds", "1", "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr  # it exits non-zero where the command's bytes differ
    report = json.loads((tmp_path / "folder_throughput.json").read_text())
    assert set(report["seconds"]) == {"model", "decode", "encode", "sequential", "command"}
    assert report["verdict"] in ("PASS", "FAIL")
