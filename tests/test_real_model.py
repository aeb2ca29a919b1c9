"""The demo's real model: waifu2x's upconv7 weights converted to ONNX by demo/waifu2x_onnx.py."""

import dataclasses
import pathlib
import sys

import cv2
import numpy as np
import onnxruntime
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "demo"))
import waifu2x_onnx  # noqa: E402

from tarnwell import models  # noqa: E402
from tarnwell.utils.dtypes import to_uint8  # noqa: E402

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def weights():
    try:
        return waifu2x_onnx.load_weights()
    except FileNotFoundError as error:
        pytest.skip(f"the waifu2x weights are unavailable ({error})")


@pytest.fixture(scope="module")
def photo():
    try:
        return waifu2x_onnx.load_photo()
    except FileNotFoundError as error:
        pytest.skip(f"the photo is unavailable ({error})")


@pytest.fixture(scope="module")
def onnx_model(weights):
    return waifu2x_onnx.upconv7_onnx(weights)


@pytest.fixture(scope="module")
def enlarger(upscaler_module, onnx_model):
    return upscaler_module.ModelEnlarger(model_bytes=models.prepare(onnx_model, white=1.0))


def upconv7_numpy(weights, rgb):
    """The network computed directly: (3, H, W) floats on 0..1 -> (3, 2H, 2W)."""
    x = np.pad(rgb.astype(np.float64), ((0, 0), (7, 7), (7, 7)), mode="edge")
    for index in range(1, 7):
        kernel, bias = weights[f"conv{index}/W"].astype(np.float64), weights[f"conv{index}/b"]
        patches = np.lib.stride_tricks.sliding_window_view(x, (3, 3), axis=(1, 2))  # (in, h, w, 3, 3)
        x = np.einsum("ihwyx,oiyx->ohw", patches, kernel) + bias[:, None, None]
        x = np.where(x > 0, x, 0.1 * x)
    kernel = weights["conv7/W"].astype(np.float64)  # (in, out, 4, 4)
    _, height, width = x.shape
    full = np.zeros((kernel.shape[1], 2 * (height - 1) + 4, 2 * (width - 1) + 4))
    for ky in range(4):
        for kx in range(4):
            full[:, ky:ky + 2 * height:2, kx:kx + 2 * width:2] += np.einsum("ihw,io->ohw", x, kernel[:, :, ky, kx])
    return full[:, 3:-3, 3:-3]


def psnr(reference, image):
    error = np.mean((reference.astype(np.float64) - image.astype(np.float64)) ** 2)
    return 10 * np.log10(255.0 ** 2 / error)


def test_the_converted_model_computes_the_network(weights, onnx_model):
    rgb = np.random.default_rng(7).uniform(0, 1, (3, 10, 13)).astype(np.float32)
    session = onnxruntime.InferenceSession(onnx_model, providers=["CPUExecutionProvider"])

    result = session.run(None, {"input": rgb[None]})[0][0]

    assert result.shape == (3, 20, 26)
    np.testing.assert_allclose(result, upconv7_numpy(weights, rgb), rtol=1e-4, atol=1e-5)
    description = models.describe(onnx_model)
    assert description.white.white == 1.0
    assert dataclasses.replace(description, white=None) == models.ModelDescription(2, 3, "NCHW", "float32", None)


def test_the_white_of_the_real_model_is_found(onnx_model):
    found = models.find_white(onnx_model)

    assert found.white == 1.0
    assert found.off_1 < 1.0 < models.MATCH_LEVELS < found.off_255
    assert models.find_white(models.prepare(onnx_model, white=found.white)).white == 255.0


def test_tiles_of_the_real_model_equal_its_whole_frame(host_runtime, enlarger, photo):
    from tarnwell.upscale import tiled

    cp = host_runtime
    crop = photo[100:170, 200:290]
    expected = cp.asnumpy(enlarger.get(cp.asarray(crop))).copy()

    result = tiled.upscale(enlarger, cp.asarray(crop), tile=40, overlap=waifu2x_onnx.REACH, out_dtype=np.float32)

    np.testing.assert_allclose(cp.asnumpy(result), expected, rtol=1e-4, atol=1e-2)


def test_the_real_model_beats_bicubic_on_a_photo(host_runtime, enlarger, photo):
    from tarnwell.upscale import tiled

    cp = host_runtime
    original = photo[:200, :256]
    small = cv2.resize(original, (128, 100), interpolation=cv2.INTER_AREA)
    bicubic = cv2.resize(small, (256, 200), interpolation=cv2.INTER_CUBIC)

    upscaled = to_uint8(cp.asnumpy(tiled.upscale(enlarger, cp.asarray(small), tile=64, overlap=8)))

    assert upscaled.shape == original.shape
    assert psnr(original, upscaled) > psnr(original, bicubic) + 0.5


def test_the_real_model_in_float16_stays_close_to_float32(onnx_model, photo):
    crop = photo[:48, :64, ::-1].transpose(2, 0, 1)[None].astype(np.float32) / 255
    runs = [onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, {"input": crop})[0]
            for model in (onnx_model, models.to_half(onnx_model))]

    # float16 carries 11 significant bits: within a level of 255 after seven layers
    assert runs[1].dtype == np.float32
    assert np.abs(runs[1] - runs[0]).max() < 1 / 255
