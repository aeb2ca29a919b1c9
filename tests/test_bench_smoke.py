"""The benchmark runs end to end in its quick mode, so that bench/ cannot rot, and its
peers (plain Python, and the same compiled with Cython) compute what the native modules
compute, so that it compares like with like."""

import importlib.util
import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
TIMED = {"1a", "1b", "1c", "1d", "2a", "2b", "3a", "3b", "3c", "4a", "4b", "5a", "5b"}
ENCODER_TIMED = {"3a", "3b", "3c", "4a", "4b", "5b"}
MEMORY = {"6a", "6b"}
WAIT_COST = {"1a", "1b", "1c", "1d", "2a", "2b"}
ENCODER_BUILT = importlib.util.find_spec("tarnwell.io.rasterpack") is not None
CYTHON = importlib.util.find_spec("Cython") is not None


def run_quick(out, *options, env=None):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--quick", "--out", str(out), *options],
        capture_output=True,
        text=True,
        timeout=180,
        env=env,
    )
    assert proc.returncode == 0, f"bench/run.py failed:\n{proc.stdout}\n{proc.stderr}"
    return out, proc.stdout, json.loads((out / "bench.json").read_text())


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    return run_quick(tmp_path_factory.mktemp("bench"))


@pytest.mark.slow
def test_every_scenario_is_reported(quick_run):
    _, _, report = quick_run
    assert {r["key"] for r in report["timings"]} == TIMED
    assert {r["key"] for r in report["memory"]} == MEMORY
    assert report["meta"]["rounds"] == 1 and report["meta"]["quick"] is True


@pytest.mark.slow
def test_timed_scenarios_have_figures_for_every_implementation(quick_run):
    _, _, report = quick_run
    assert report["meta"]["compiled_peer"] == "built" or not CYTHON
    for r in report["timings"]:
        if r["verdict"] == "SKIP":
            assert r["key"] in ENCODER_TIMED and "rasterpack" in r["skip_reason"]
            continue
        names = ("native", "peer", "compiled") if CYTHON else ("native", "peer")
        for name in names:
            figures = r[name]
            assert len(figures["samples_ns"]) == 1
            assert 0 < figures["min_ns"] <= figures["median_ns"] <= figures["max_ns"]
        passed = True
        for name in names[1:]:
            compared = r[f"vs_{name}"]
            assert math.isclose(compared["ratio"], r["native"]["median_ns"] / r[name]["median_ns"])
            # One round has no spread: the bound is then 1, native no slower than the peer.
            assert compared["noise"] == 0 and compared["bound"] == 1
            passed = passed and compared["ratio"] <= 1
        assert r["verdict"] == ("PASS" if passed else "MISS")
        if not CYTHON:
            assert r["compiled"] is None and r["vs_compiled"] is None


@pytest.mark.slow
def test_memory_scenarios_measure_both_implementations(quick_run):
    _, _, report = quick_run
    for r in report["memory"]:
        if r["verdict"] == "SKIP":
            assert r["key"] == "6b"
            continue
        for name in ("native", "peer", "compiled") if CYTHON else ("native", "peer"):
            assert set(r[name]) == {"traced_growth_bytes", "rss_growth_bytes"}
        assert r["verdict"] in ("PASS", "MISS")


@pytest.mark.slow
@pytest.mark.skipif(not ENCODER_BUILT, reason="tarnwell.io.rasterpack is not built")
def test_encoder_scenarios_run_when_the_encoder_is_built(quick_run):
    _, _, report = quick_run
    skipped = [r["key"] for r in report["timings"] + report["memory"] if r["verdict"] == "SKIP"]
    assert skipped == []


@pytest.mark.slow
def test_table_and_chart_are_written(quick_run):
    out, stdout, report = quick_run
    for r in report["timings"] + report["memory"]:
        assert r["title"] in stdout
    assert "native/peer" in stdout and "native/compiled" in stdout and "native growth" in stdout
    assert (out / "ratios.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.slow
def test_run_goes_on_without_the_compiled_peer(tmp_path):
    blocker = tmp_path / "blocker"
    (blocker / "Cython").mkdir(parents=True)
    (blocker / "Cython" / "__init__.py").write_text('raise ImportError("no Cython for this interpreter")\n')
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(blocker), os.environ.get("PYTHONPATH")]))}
    _, stdout, report = run_quick(tmp_path / "out", env=env)
    assert "Compiled peer: n/a, Cython is not installed (no Cython for this interpreter)" in stdout
    assert report["meta"]["compiled_peer"].startswith("Cython is not installed")
    for r in report["timings"]:
        if r["verdict"] != "SKIP":
            assert r["compiled"] is None and r["vs_compiled"] is None and r["vs_peer"] is not None
    assert "n/a" in stdout


@pytest.mark.slow
def test_wait_cost_compares_each_peer_with_and_without(tmp_path):
    _, stdout, report = run_quick(tmp_path, "--wait-cost")
    assert {r["key"] for r in report["timings"]} == WAIT_COST
    pairs = [("peer", "peer-"), ("compiled", "compiled-")] if CYTHON else [("peer", "peer-")]
    for r in report["timings"]:
        if r.get("verdict") == "SKIP":
            assert r["key"] in {"2a", "2b"} and "streams" in r["skip_reason"]
            continue
        for with_name, without_name in pairs:
            added = r[f"added_{with_name}"]["added_ns"]
            assert math.isclose(added, r[with_name]["median_ns"] - r[without_name]["median_ns"])
        assert r["title"] in stdout
    assert "added per call" in stdout


# --- the peers against the native modules, over the host stand-ins ---------------------


def load_bench_module(name):
    spec = importlib.util.spec_from_file_location(f"bench_{name}", ROOT / "bench" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module", params=["plain", "compiled"])
def peer_module(request, host_runtime):
    if request.param == "plain":
        return load_bench_module("peer")
    if not CYTHON:
        pytest.skip("Cython is not installed")
    module, reason = load_bench_module("compiled").load()
    assert module is not None, reason
    return module


@pytest.fixture
def peer(peer_module, upscaler_module, x2_model_bytes, monkeypatch):
    """The peer, with the stream wait and the provider check where this native build has them."""
    native = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    monkeypatch.setattr(peer_module, "STREAM_WAIT_AND_PROVIDER_CHECK", hasattr(native, "binding_device"))
    return peer_module


def frames(cp):
    rng = np.random.default_rng(7)
    for shape, dtype in [((6, 5, 3), np.uint8), ((6, 5, 4), np.uint8), ((6, 5), np.uint8),
                         ((3, 8, 3), np.float32), ((6, 5, 3), np.uint16)]:
        yield cp.asarray((rng.random(shape) * 255).astype(dtype))


def test_peer_upscales_like_the_native_module(host_runtime, upscaler_module, x2_model_bytes, peer):
    native = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    baseline = peer.ModelEnlarger(model_bytes=x2_model_bytes)
    for frame in frames(host_runtime):
        expected = host_runtime.asnumpy(native.get(frame))
        np.testing.assert_array_equal(host_runtime.asnumpy(baseline.get(frame)), expected)
        assert baseline.last_input_shape == native.last_input_shape
    assert vars(baseline).keys() == vars(native).keys()


@pytest.mark.parametrize("shape", [(4, 4, 5), (2, 3, 4, 1)])
def test_peer_reports_unsupported_frames_like_the_native_module(host_runtime, upscaler_module, x2_model_bytes,
                                                                peer, shape):
    frame = host_runtime.asarray(np.zeros(shape, np.uint8))
    with pytest.raises(ValueError) as expected:
        upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes).get(frame)
    with pytest.raises(ValueError) as reported:
        peer.ModelEnlarger(model_bytes=x2_model_bytes).get(frame)
    assert str(reported.value) == str(expected.value)


def test_peer_goes_through_host_memory_like_the_native_module(host_runtime, upscaler_module, x2_model_bytes,
                                                              peer):
    if not peer.STREAM_WAIT_AND_PROVIDER_CHECK:
        pytest.skip("this native build has no provider check")
    from tarnwell import testing

    with testing.sessions_fall_back_to_cpu():
        with pytest.warns(RuntimeWarning) as native_warnings:
            native = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
        with pytest.warns(RuntimeWarning) as peer_warnings:
            baseline = peer.ModelEnlarger(model_bytes=x2_model_bytes)
        assert [str(w.message) for w in peer_warnings] == [str(w.message) for w in native_warnings]
        assert baseline.binding_device == native.binding_device == "cpu"
        for frame in frames(host_runtime):
            expected = host_runtime.asnumpy(native.get(frame))
            np.testing.assert_array_equal(host_runtime.asnumpy(baseline.get(frame)), expected)
    assert vars(baseline).keys() == vars(native).keys()


@pytest.mark.skipif(not ENCODER_BUILT, reason="tarnwell.io.rasterpack is not built")
@pytest.mark.parametrize("ext, param, swap_rb", [
    (".png", -1, False), ("png", 0, True), (".JPG", -1, False), ("jpeg", 75, True), (".tiff", -1, False),
    ("tif", 1, False),
])
def test_peer_encodes_like_the_native_module(host_runtime, peer, ext, param, swap_rb):
    from tarnwell.io.rasterpack import rasterpack

    # Big enough for the formats' default levels to show in the bytes.
    y, x = np.mgrid[0:48, 0:64]
    grain = np.random.default_rng(3).integers(0, 24, (48, 64, 3))
    picture = host_runtime.asarray((np.stack([x * 3, y * 4, x + y], axis=-1) + grain).astype(np.uint8))
    for image in [*frames(host_runtime), picture]:
        assert peer.rasterpack(image, ext, param, swap_rb) == rasterpack(image, ext, param, swap_rb)


def refusals(module_enlarger, encode, image):
    yield lambda: module_enlarger(device_id="0")
    yield lambda: module_enlarger(device_id=True)
    yield lambda: module_enlarger(model_bytes=bytearray(b"x"))
    if encode is not None:
        yield lambda: encode(image, ext=None)
        yield lambda: encode(image, param=True)


def test_peer_refuses_arguments_like_the_native_modules(host_runtime, upscaler_module, peer):
    encode = None
    if ENCODER_BUILT:
        from tarnwell.io.rasterpack import rasterpack as encode
    image = host_runtime.asarray(np.zeros((2, 2, 3), np.uint8))
    native_calls = refusals(upscaler_module.ModelEnlarger, encode, image)
    peer_calls = refusals(peer.ModelEnlarger, encode and peer.rasterpack, image)
    for native_call, peer_call in zip(native_calls, peer_calls, strict=True):
        with pytest.raises(TypeError) as expected:
            native_call()
        with pytest.raises(TypeError) as refused:
            peer_call()
        assert str(refused.value) == str(expected.value)
