"""The providers and options that ONNX Runtime receives for each setting of the command and of
``pipeline.make_enlarger``, and the upscaler over a session made in the Python layer."""

import warnings

import numpy
import pytest

from images import nearest, random_image
from tarnwell import cli, pipeline, providers
from tarnwell.testing import conv_models, models
from tarnwell.testing.conv_models import INPUT_NAME

CUDA, TENSORRT, CPU = providers.CUDA, providers.TENSORRT, providers.CPU
CONV = {"cudnn_conv_algo_search": "EXHAUSTIVE", "cudnn_conv_use_max_workspace": "1"}


def tensorrt(cache, **extra):
    return {"device_id": "0", "trt_engine_cache_enable": "True", "trt_engine_cache_path": str(cache),
            "trt_timing_cache_enable": "True", "trt_timing_cache_path": str(cache), **extra}


def profile(side):
    dims = f"{INPUT_NAME}:1x3x{side}x{side}"
    return {"trt_profile_min_shapes": dims, "trt_profile_opt_shapes": dims, "trt_profile_max_shapes": dims,
            "trt_engine_cache_prefix": f"tarnwell_1x3x{side}x{side}"}


def make_enlarger_keywords(argv):
    """The keywords that the command gives make_enlarger for these arguments."""
    args = cli.build_parser().parse_args(["upscale", "m.onnx", "a.png", *argv])
    return {"provider": args.provider, "half": args.half, "cache_dir": args.cache_dir, "tile": args.tile}


# Each flag of the command: what ONNX Runtime receives, provider by provider.
@pytest.mark.parametrize("argv, received", [
    ([], [(CUDA, {"device_id": "0", **CONV}), (CPU, {})]),
    (["--half"], [(CUDA, {"device_id": "0", **CONV, "prefer_nhwc": "1"}), (CPU, {})]),
    (["--provider", "cuda", "--cache-dir", "{cache}"], [(CUDA, {"device_id": "0", **CONV}), (CPU, {})]),
    (["--provider", "tensorrt", "--cache-dir", "{cache}", "--tile", "64"],
     [(TENSORRT, tensorrt("{cache}", **profile(64))), (CUDA, {"device_id": "0", **CONV}), (CPU, {})]),
    (["--provider", "tensorrt", "--cache-dir", "{cache}", "--tile", "48", "--overlap", "4", "--half"],
     [(TENSORRT, tensorrt("{cache}", trt_fp16_enable="True", **profile(48))),
      (CUDA, {"device_id": "0", **CONV, "prefer_nhwc": "1"}), (CPU, {})]),
], ids=["default", "half", "cuda with a cache", "tensorrt", "tensorrt half"])
def test_each_flag_as_onnx_runtime_receives_it(host_runtime, tmp_path, argv, received):
    cache = tmp_path / "engines"
    keywords = make_enlarger_keywords([arg.format(cache=cache) for arg in argv])
    enlarger = pipeline.make_enlarger(conv_models.conv_upscaler(), **keywords)
    session = enlarger.session
    expected = [(name, {key: value.format(cache=cache) for key, value in options.items()})
                for name, options in received]
    assert list(zip(session.received_providers, session.received_provider_options)) == expected
    assert session.get_providers() == [name for name, _ in received]
    if keywords["provider"] == "tensorrt":
        assert cache.is_dir()


@pytest.mark.parametrize("device_id", [0, 1])
@pytest.mark.parametrize("provider", ["cuda", "tensorrt"])
def test_device_and_threads_reach_the_session(host_runtime, two_devices, tmp_path, provider, device_id):
    enlarger = pipeline.make_enlarger(models.nearest_upscale_model(2), device_id=device_id, provider=provider,
                                      threads=2, cache_dir=tmp_path)
    session = enlarger.session
    gpu = [options["device_id"] for name, options in zip(session.received_providers,
                                                          session.received_provider_options) if name != CPU]
    assert gpu == [str(device_id)] * (2 if provider == "tensorrt" else 1)
    assert session.get_session_options().intra_op_num_threads == 2
    assert enlarger.device_id == device_id


def test_the_default_cache_follows_xdg(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    assert providers.default_cache_dir() == tmp_path / "tarnwell" / "tensorrt"
    for unset in ("", "relative/cache"):  # the XDG rules ignore a relative value
        monkeypatch.setenv("XDG_CACHE_HOME", unset)
        assert providers.default_cache_dir() == providers.Path.home() / ".cache" / "tarnwell" / "tensorrt"


@pytest.mark.parametrize("call, error", [
    (lambda: providers.session_providers("rocm"), "provider must be one of cuda, tensorrt, got 'rocm'"),
    (lambda: providers.session_providers(device_id=True), "device_id must be a whole number of 0 or more"),
    (lambda: providers.session_providers(device_id=-1), "device_id must be a whole number of 0 or more"),
])
def test_unknown_settings_are_refused(call, error):
    with pytest.raises(ValueError, match=error):
        call()


# --- the upscaler over a session made in the Python layer ----------------------------------------

@pytest.fixture
def session_enlarger(host_runtime):
    from tarnwell.upscale.session_enlarger import SessionEnlarger

    return SessionEnlarger


def test_it_holds_exactly_what_model_enlarger_holds(upscaler_module, session_enlarger, x2_model_bytes):
    ours = session_enlarger(x2_model_bytes, 0, [CUDA, CPU], [{}, {}])
    theirs = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    assert list(vars(ours)) == list(vars(theirs))
    own = ("session", "io", "call_lock")
    assert {name: value for name, value in vars(ours).items() if name not in own} == \
           {name: value for name, value in vars(theirs).items() if name not in own}
    assert type(ours.call_lock) is type(theirs.call_lock)


@pytest.mark.parametrize("provider", ["cuda", "tensorrt"])
def test_it_upscales_as_model_enlarger_does(host_runtime, tmp_path, provider):
    cp = host_runtime
    enlarger = pipeline.make_enlarger(models.nearest_upscale_model(2), provider=provider, threads=1,
                                      cache_dir=tmp_path)
    for shape in [(5, 7, 3), (6, 4, 4), (3, 9)]:
        pixels = random_image(shape)
        result = cp.asnumpy(enlarger.get(cp.asarray(pixels)))
        expected = nearest(pixels[:, :, :3] if pixels.ndim == 3 else numpy.dstack([pixels] * 3))
        numpy.testing.assert_array_equal(result, expected)


def test_the_callers_device_is_kept_through_construction(host_runtime, session_enlarger, two_devices, monkeypatch,
                                                         x2_model_bytes):
    import onnxruntime

    real = onnxruntime.InferenceSession

    def setting_the_device(*args, **kwargs):
        # What the CUDA provider does when the session is made: its device becomes current for good.
        session = real(*args, **kwargs)
        host_runtime.cuda.runtime.setDevice(1)
        return session

    monkeypatch.setattr(onnxruntime, "InferenceSession", setting_the_device)
    with host_runtime.cuda.Device(0):
        session_enlarger(x2_model_bytes, 1, [CUDA, CPU], [{}, {}])
        assert host_runtime.cuda.runtime.getDevice() == 0


def test_a_session_without_the_gpu_providers_goes_through_host_memory(host_runtime, session_enlarger,
                                                                      x2_model_bytes, tmp_path):
    from tarnwell import testing

    cp = host_runtime
    with testing.sessions_fall_back_to_cpu(), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        enlarger = session_enlarger(x2_model_bytes, 0, *providers.session_providers("tensorrt", cache_dir=tmp_path))
    assert [str(w.message).split(" (")[0] for w in caught] == [
        "TensorRT could not be loaded", "The ONNX Runtime session has no CUDAExecutionProvider"]
    assert enlarger.binding_device == "cpu"
    pixels = random_image((4, 6, 3))
    numpy.testing.assert_array_equal(cp.asnumpy(enlarger.get(cp.asarray(pixels))), nearest(pixels))


@pytest.mark.parametrize("arguments, error", [
    ((bytearray(b"m"),), "model_bytes must be bytes"),
    ((b"m", True), "device_id must be an int"),
    ((b"m", 0, [CUDA, CPU], [{}]), "zip"),
])
def test_its_arguments_are_checked_before_any_session(session_enlarger, arguments, error):
    with pytest.raises((TypeError, ValueError), match=error):
        session_enlarger(*arguments)


def test_threads_must_be_positive(session_enlarger, x2_model_bytes):
    with pytest.raises(ValueError, match="threads must be a whole number of 1 or more"):
        session_enlarger(x2_model_bytes, threads=0)


# --- float16 -------------------------------------------------------------------------------------

def test_half_stays_within_float16_rounding_of_float32(host_runtime):
    cp = host_runtime
    model = conv_models.conv_upscaler(layers=3, features=8)
    pixels = random_image((24, 20, 3), seed=3)
    full = cp.asnumpy(pipeline.make_enlarger(model).get(cp.asarray(pixels))).astype(numpy.float64)
    half_enlarger = pipeline.make_enlarger(model, half=True)
    half = cp.asnumpy(half_enlarger.get(cp.asarray(pixels))).astype(numpy.float64)
    assert half_enlarger.dtype_map and half.dtype == full.dtype
    # float16 keeps 11 significant bits: about 0.1 of a level at 255, over a few layers.
    assert numpy.abs(half - full).max() <= 1.0
    assert full.std() > 10  # the model computes something, so the comparison means something


def test_tensorrt_flags_other_than_true_or_false_lose_tensorrt(host_runtime, session_enlarger, x2_model_bytes,
                                                               tmp_path, capsys):
    names, options = providers.session_providers("tensorrt", cache_dir=tmp_path)
    options[0]["trt_engine_cache_enable"] = "1"  # what the CUDA provider would take, and TensorRT's does not
    with pytest.warns(RuntimeWarning, match="TensorRT could not be loaded"):
        enlarger = session_enlarger(x2_model_bytes, 0, names, options)
    assert enlarger.session.get_providers() == [CUDA, CPU]
    assert "The value for the key 'trt_engine_cache_enable' should be 'True' or 'False'" in capsys.readouterr().out
