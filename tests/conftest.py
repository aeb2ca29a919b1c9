import importlib.util
import sys
import tracemalloc

import pytest

from memory import settled_memory
from tarnwell import host, testing
from tarnwell.testing import models

# The newest CPython can come before an onnxruntime wheel for it. Then every test module and test
# that fails for want of it (the upscaler module imports it at import, in this process or in a
# child) is reported as skipped for this reason, and the rest of the suite runs.
NO_ONNXRUNTIME = None if importlib.util.find_spec("onnxruntime") else (
    f"needs onnxruntime, which is not installed for Python {sys.version_info.major}.{sys.version_info.minor}")
MISSING_ONNXRUNTIME = "No module named 'onnxruntime'"


def _skip_for_onnxruntime(report, path, line):
    if NO_ONNXRUNTIME and report.failed and MISSING_ONNXRUNTIME in str(report.longrepr):
        report.outcome = "skipped"
        report.longrepr = (str(path), line, f"Skipped: {NO_ONNXRUNTIME}")


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _skip_for_onnxruntime(outcome.get_result(), collector.path, 0)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _skip_for_onnxruntime(outcome.get_result(), item.path, item.location[1])


@pytest.fixture(scope="session")
def host_runtime():
    """The host CuPy stand-in, installed as ``cupy`` together with the ONNX
    Runtime binding adapter, for the rest of the session."""
    with host.host_runtime() as cp:
        yield cp


@pytest.fixture
def cp(host_runtime):
    """The host CuPy stand-in, under the name the tests use for CuPy."""
    return host_runtime


@pytest.fixture
def two_devices():
    """The host model reports two devices for the test."""
    with testing.device_count(2):
        yield


# --- upscaler instances and leak checks ------------------------------------

@pytest.fixture(scope="session")
def upscaler_module(host_runtime):
    """tarnwell.upscale.model_enlarger, imported over the host stand-ins."""
    from tarnwell.upscale import model_enlarger

    return model_enlarger


@pytest.fixture(scope="session")
def x2_model_bytes():
    return models.nearest_upscale_model(2)


@pytest.fixture
def x2_upscaler(upscaler_module, x2_model_bytes):
    """A fresh ModelEnlarger over the nearest-neighbour x2 model."""
    return upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)


@pytest.fixture
def assert_no_growth():
    """Checks that `call` (run `repeat` times) leaves behind neither traced
    memory nor references to any of `watched`."""

    def check(call, *watched, repeat=2000, slack=16_384):
        watched = [obj for obj in watched if obj is not None]  # None's count is everyone's
        for _ in range(50):  # per-line traceback code objects, free lists, caches
            call()
        def window():
            before = settled_memory()  # collects first, so counts shared with earlier tests settle
            refs = [sys.getrefcount(obj) for obj in watched]
            for _ in range(repeat):
                call()
            grown = settled_memory() - before
            assert [sys.getrefcount(obj) for obj in watched] == refs
            return grown

        # A second window where the first grew, the smaller growth counts: a table of the
        # interpreter's own that grows once shows in one of them, a leak in both. (From 3.13 on, a
        # single block of about 1.9 MB, a hash table's, now and then lands in a call that adds a
        # traceback entry.)
        tracemalloc.start()
        try:
            grown = window()
            if grown >= slack:
                grown = min(grown, window())
        finally:
            tracemalloc.stop()
        assert grown < slack, f"{grown} bytes more after {repeat} calls"

    return check


# --- constructor doubles: one event list for runtime calls, prints and stores ---

@pytest.fixture
def events():
    """What the doubles below saw, in order."""
    return []


@pytest.fixture
def fake_runtime(upscaler_module, events, monkeypatch):
    """Puts a recording onnxruntime over the real one into the upscaler's globals
    for the test: fake_runtime(failures=(), replies=None) -> the RecordingRuntime."""
    import recorders

    def install(failures=(), replies=None):
        runtime = recorders.RecordingRuntime(events, failures, replies)
        monkeypatch.setitem(vars(upscaler_module), "onnxruntime", runtime)
        return runtime

    return install


@pytest.fixture
def observed_enlarger(upscaler_module, events):
    """A ModelEnlarger subclass that logs each attribute its instances store as
    ("store", name) and keeps a copy of the instance dict of a failed
    construction as `left`."""

    class Observed(upscaler_module.ModelEnlarger):
        left = None

        def __setattr__(self, name, value):
            events.append(("store", name))
            super().__setattr__(name, value)

        def __init__(self, *args, **kwargs):
            try:
                super().__init__(*args, **kwargs)
            except BaseException:
                type(self).left = dict(vars(self))
                raise

    return Observed


@pytest.fixture
def model_file(tmp_path, x2_model_bytes):
    """Path (a str) of a file holding the x2 model."""
    path = tmp_path / "x2.onnx"
    path.write_bytes(x2_model_bytes)
    return str(path)


# --- hardening tests: the encoder module ------------------------------------

@pytest.fixture(scope="session")
def rasterpack_module(host_runtime):
    """tarnwell.io.rasterpack, imported over the host stand-ins."""
    from tarnwell.io import rasterpack

    return rasterpack
