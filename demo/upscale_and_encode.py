"""The main job end to end: upscale a photo with a real ONNX model, tile by tile, and encode it to PNG.

The photo is halved, then brought back to full size three ways: nearest neighbour, bicubic and
waifu2x's upconv7 model (converted to ONNX by demo/waifu2x_onnx.py, fitted with
tarnwell.models.prepare and run by tarnwell.upscale.tiled.upscale). The PSNR of each against the
original is printed, the model's result is encoded with rasterpack, and a side-by-side PNG of a
detail is written next to it.

On a machine with an NVIDIA GPU this runs on real CuPy and ONNX Runtime's CUDA provider.
Without one it says so and runs on tarnwell's host-memory stand-ins; the native modules
are the same either way.
"""

import argparse
import pathlib
import sys
import time

import numpy as np

import waifu2x_onnx

TILE, OVERLAP = 128, 8
# The detail shown side by side (rows, columns of the original) and its display zoom.
DETAIL = (slice(40, 200), slice(120, 360))
ZOOM = 2


def gpu_available():
    try:
        import cupy

        return cupy.cuda.runtime.getDeviceCount() > 0
    except Exception:
        return False


def psnr(reference, image):
    error = np.mean((reference.astype(np.float64) - image.astype(np.float64)) ** 2)
    return 10 * np.log10(255.0 ** 2 / error)


def side_by_side(panels):
    """The panels' detail, zoomed, next to each other with their names above."""
    import cv2

    tiles = []
    for name, image in panels:
        detail = image[DETAIL]
        detail = cv2.resize(detail, (detail.shape[1] * ZOOM, detail.shape[0] * ZOOM),
                            interpolation=cv2.INTER_NEAREST)
        label = np.full((28, detail.shape[1], 3), 255, np.uint8)
        cv2.putText(label, name, (6, 20), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (0, 0, 0), 1, cv2.LINE_AA)
        tiles.append(np.vstack([label, detail]))
        tiles.append(np.full((tiles[-1].shape[0], 4, 3), 255, np.uint8))
    return np.ascontiguousarray(np.hstack(tiles[:-1]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("build/demo"), help="output folder")
    args = parser.parse_args(argv)

    if gpu_available():
        print("GPU found: running on CuPy and ONNX Runtime's CUDA provider.")
    else:
        import onnxruntime

        from tarnwell import host

        host.install()
        onnxruntime.set_default_logger_severity(3)
        print("No GPU found: running on the host-memory stand-in for CuPy (same native modules).")

    import cupy as cp
    import cv2

    from tarnwell import models
    from tarnwell.io.rasterpack import rasterpack
    from tarnwell.upscale import tiled
    from tarnwell.upscale.model_enlarger import ModelEnlarger
    from tarnwell.utils.dtypes import to_uint8

    args.out.mkdir(parents=True, exist_ok=True)
    timings = {}

    started = time.perf_counter()
    original = waifu2x_onnx.load_photo()
    height, width = original.shape[:2]
    small = cv2.resize(original, (width // 2, height // 2), interpolation=cv2.INTER_AREA)
    model_path = args.out / "upconv7_x2.onnx"
    model_path.write_bytes(models.prepare(waifu2x_onnx.upconv7_onnx(waifu2x_onnx.load_weights()), white=1.0))
    timings["read photo, convert and prepare model"] = time.perf_counter() - started
    print(f"photo:  {waifu2x_onnx.PHOTO_CREDIT}, {width}x{height}, halved to {small.shape[1]}x{small.shape[0]}")
    print(f"model:  {model_path} (waifu2x upconv7, {waifu2x_onnx.WEIGHTS.rsplit('/', 1)[1]}; "
          f"{model_path.stat().st_size} bytes)")
    print("        " + str(models.describe(model_path)).replace("\n", "\n        "))

    started = time.perf_counter()
    enlarger = ModelEnlarger(model_path=str(model_path))
    timings["load model"] = time.perf_counter() - started

    done = []
    image = cp.asarray(small)
    stream = cp.cuda.get_current_stream()
    stream.synchronize()
    # Device work is queued: a time is taken once the stream has done it.
    started = time.perf_counter()
    upscaled = tiled.upscale(enlarger, image, tile=TILE, overlap=OVERLAP,
                             progress=lambda count, total: done.append((count, total)))
    stream.synchronize()
    timings[f"tiled upscale ({done[-1][1]} windows, tile {TILE})"] = time.perf_counter() - started
    model_result = to_uint8(cp.asnumpy(upscaled))

    nearest = cv2.resize(small, (width, height), interpolation=cv2.INTER_NEAREST)
    bicubic = cv2.resize(small, (width, height), interpolation=cv2.INTER_CUBIC)
    print("PSNR against the original:")
    for name, image in (("nearest", nearest), ("bicubic", bicubic), ("upconv7 model", model_result)):
        print(f"  {name:<14} {psnr(original, image):6.2f} dB")

    started = time.perf_counter()
    png = rasterpack(upscaled, ".png")
    timings["encode PNG"] = time.perf_counter() - started
    output = args.out / "upscaled.png"
    output.write_bytes(png)
    comparison = side_by_side([("original", original), ("nearest", nearest), ("bicubic", bicubic),
                               ("upconv7", model_result)])
    comparison_path = args.out / "side_by_side.png"
    comparison_path.write_bytes(rasterpack(cp.asarray(comparison), ".png"))

    print(f"output: {upscaled.shape[1]}x{upscaled.shape[0]} {upscaled.dtype} -> {output} ({len(png)} bytes PNG)")
    print(f"        side by side, a detail zoomed x{ZOOM}: {comparison_path}")
    for stage, seconds in timings.items():
        print(f"  {stage:<42} {seconds * 1000:9.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
