"""The main job end to end: upscale an image with an ONNX model, encode it to PNG, write it.

On a machine with an NVIDIA GPU this runs on real CuPy and ONNX Runtime's CUDA provider.
Without one it says so and runs on tarnwell's host-memory stand-ins; the native modules
are the same either way.
"""

import argparse
import pathlib
import sys
import time

import numpy as np

SCALE = 4


def gpu_available():
    try:
        import cupy

        return cupy.cuda.runtime.getDeviceCount() > 0
    except Exception:
        return False


def upscaling_model(scale):
    """A small ×scale super-resolution stand-in: a bicubic Resize on float32 NCHW RGB."""
    import onnx
    from onnx import TensorProto, helper

    scales = helper.make_tensor("scales", TensorProto.FLOAT, [4], [1.0, 1.0, float(scale), float(scale)])
    resize = helper.make_node("Resize", ["input", "", "scales"], ["output"], mode="cubic")
    graph = helper.make_graph(
        [resize],
        "bicubic_upscale",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, None, None])],
        initializer=[scales],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def sample_image(height=120, width=160):
    """A BGR test card: colour ramps, a disc and a label, drawn here (nothing is downloaded)."""
    import cv2

    y, x = np.mgrid[0:height, 0:width]
    image = np.stack([x * 255 // (width - 1), y * 255 // (height - 1), 255 - x * 255 // (width - 1)], axis=-1)
    image = np.ascontiguousarray(image, dtype=np.uint8)
    cv2.circle(image, (width // 2, height // 2), min(height, width) // 4, (255, 255, 255), thickness=3)
    cv2.putText(image, "tarnwell", (8, height - 12), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (0, 0, 0), 2)
    return image


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("build/demo"), help="output folder")
    args = parser.parse_args(argv)

    if gpu_available():
        print("GPU found: running on CuPy and ONNX Runtime's CUDA provider.")
    else:
        import onnxruntime

        from tarnwell import testing

        testing.install()
        onnxruntime.set_default_logger_severity(3)
        print("No GPU found: running on the host-memory stand-in for CuPy (same native modules).")

    import cupy as cp

    from tarnwell.io.rasterpack import rasterpack
    from tarnwell.upscale.model_enlarger import ModelEnlarger

    args.out.mkdir(parents=True, exist_ok=True)
    timings = {}

    started = time.perf_counter()
    model_path = args.out / f"bicubic_x{SCALE}.onnx"
    model_path.write_bytes(upscaling_model(SCALE))
    host_image = sample_image()
    timings["make model and image"] = time.perf_counter() - started

    started = time.perf_counter()
    enlarger = ModelEnlarger(model_path=str(model_path))
    timings["load model"] = time.perf_counter() - started

    image = cp.asarray(host_image)
    stream = cp.cuda.get_current_stream()
    stream.synchronize()
    # Device work is queued: a time is taken once the stream has done it.
    started = time.perf_counter()
    upscaled = enlarger.get(image)
    stream.synchronize()
    timings["upscale (first call, binds)"] = time.perf_counter() - started
    started = time.perf_counter()
    upscaled = enlarger.get(image)
    stream.synchronize()
    timings["upscale (steady state)"] = time.perf_counter() - started

    started = time.perf_counter()
    png = rasterpack(upscaled, ".png")
    timings["encode PNG"] = time.perf_counter() - started

    output = args.out / "upscaled.png"
    output.write_bytes(png)

    print(f"model:  {model_path} (bicubic x{SCALE}, {model_path.stat().st_size} bytes)")
    print(f"input:  {host_image.shape[1]}x{host_image.shape[0]} BGR uint8")
    print(f"output: {upscaled.shape[1]}x{upscaled.shape[0]} {upscaled.dtype} -> {output} ({len(png)} bytes PNG)")
    for stage, seconds in timings.items():
        print(f"  {stage:<28} {seconds * 1000:9.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
