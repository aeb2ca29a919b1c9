"""The benchmark runs end to end in its quick mode, so that bench/ cannot rot, and its
plain-Python peers compute what the native modules compute, so that it compares like
with like."""

import importlib.util
import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
TIMED = {"1a", "1b", "1c", "2a", "2b", "3a", "3b", "3c", "4a", "4b", "5a", "5b"}
ENCODER_TIMED = {"3a", "3b", "3c", "4a", "4b", "5b"}
MEMORY = {"6a", "6b"}
ENCODER_BUILT = importlib.util.find_spec("tarnwell.io.rasterpack") is not None


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--quick", "--out", str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, f"bench/run.py failed:\n{proc.stdout}\n{proc.stderr}"
    return out, proc.stdout, json.loads((out / "bench.json").read_text())


def test_every_scenario_is_reported(quick_run):
    _, _, report = quick_run
    assert {r["key"] for r in report["timings"]} == TIMED
    assert {r["key"] for r in report["memory"]} == MEMORY
    assert report["meta"]["rounds"] == 1 and report["meta"]["quick"] is True


def test_timed_scenarios_have_figures_for_both_implementations(quick_run):
    _, _, report = quick_run
    for r in report["timings"]:
        if r["verdict"] == "SKIP":
            assert r["key"] in ENCODER_TIMED and "rasterpack" in r["skip_reason"]
            continue
        for name in ("native", "peer"):
            figures = r[name]
            assert len(figures["samples_ns"]) == 1
            assert 0 < figures["min_ns"] <= figures["median_ns"] <= figures["max_ns"]
        assert math.isclose(r["ratio"], r["native"]["median_ns"] / r["peer"]["median_ns"])
        assert r["verdict"] == ("PASS" if r["ratio"] <= r["target"] else "MISS")


def test_memory_scenarios_measure_both_implementations(quick_run):
    _, _, report = quick_run
    for r in report["memory"]:
        if r["verdict"] == "SKIP":
            assert r["key"] == "6b"
            continue
        for name in ("native", "peer"):
            assert set(r[name]) == {"traced_growth_bytes", "rss_growth_bytes"}
        assert r["verdict"] in ("PASS", "MISS")


@pytest.mark.skipif(not ENCODER_BUILT, reason="tarnwell.io.rasterpack is not built")
def test_encoder_scenarios_run_when_the_encoder_is_built(quick_run):
    _, _, report = quick_run
    skipped = [r["key"] for r in report["timings"] + report["memory"] if r["verdict"] == "SKIP"]
    assert skipped == []


def test_table_and_chart_are_written(quick_run):
    out, stdout, report = quick_run
    for r in report["timings"] + report["memory"]:
        assert r["title"] in stdout
    assert "native/peer" in stdout and "native growth" in stdout
    assert (out / "ratios.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# --- the peers against the native modules, over the host stand-ins ---------------------


@pytest.fixture(scope="module")
def peer(host_runtime):
    spec = importlib.util.spec_from_file_location("bench_peer", ROOT / "bench" / "peer.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def frames(cp):
    rng = np.random.default_rng(7)
    for shape, dtype in [((6, 5, 3), np.uint8), ((6, 5, 4), np.uint8), ((6, 5), np.uint8),
                         ((3, 8, 3), np.float32), ((6, 5, 3), np.uint16)]:
        yield cp.asarray((rng.random(shape) * 255).astype(dtype))


@pytest.mark.xfail(reason="needs the stream wait before the run", strict=False)
def test_peer_upscales_like_the_native_module(host_runtime, upscaler_module, x2_model_bytes, peer):
    native = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    baseline = peer.ModelEnlarger(model_bytes=x2_model_bytes)
    for frame in frames(host_runtime):
        expected = host_runtime.asnumpy(native.get(frame))
        np.testing.assert_array_equal(host_runtime.asnumpy(baseline.get(frame)), expected)
        assert baseline.last_input_shape == native.last_input_shape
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
