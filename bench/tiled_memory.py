"""Tiled upscaling against the whole frame: time and peak memory, same model, one run.

A 1024x1024 BGR frame goes through one convolutional x2 model (tarnwell.testing.conv_models)
as a whole and with tarnwell.upscale.tiled.upscale at a few tile sizes, on the host stand-ins
(ONNX Runtime for the CPU). Each case runs in fresh child processes, a round of one per case at
a time, the cases taking turns at going first: one process per case keeps other sessions'
thread pools off the CPUs, and its peaks are its own. Memory, from the first call: the resident
set's peak above the resident set after set-up (model loaded, frame made), and the peak of
traced allocations (tracemalloc), which here include the "device" arrays as host memory. Time:
the best and the median of the timed calls after that; the ratio to the whole frame and the
target compare the best times, since load from elsewhere on the machine only ever adds time.

The time target for a tiled case is (1 + its overlap area fraction) x the whole frame's time,
where the fraction is the area the windows cover beyond the frame's own, over the frame's.

    python bench/tiled_memory.py [--size N] [--tiles 256,512,544] [--overlap 16] [--rounds N] [--calls N] [--quick] [--out DIR]
"""

import argparse
import json
import pathlib
import resource
import statistics
import subprocess
import sys
import time
import tracemalloc
import warnings

HERE = pathlib.Path(__file__).resolve().parent
MIB = 1024 * 1024


def setup(size):
    """The stand-ins, a frame and a way to make an upscaler of the benchmark's model."""
    import numpy as np

    from tarnwell import host

    host.install()
    warnings.filterwarnings("ignore", message="Specified provider 'CUDAExecutionProvider'")
    import onnxruntime

    onnxruntime.set_default_logger_severity(3)
    import cupy as cp

    from tarnwell.testing import conv_models
    from tarnwell.upscale.model_enlarger import ModelEnlarger

    model = conv_models.conv_upscaler(2, layers=4, features=32)
    image = cp.asarray(np.random.default_rng(0).integers(0, 256, (size, size, 3), dtype=np.uint8))
    return image, lambda: ModelEnlarger(model_bytes=model)


def upscaling(enlarger, image, tile, overlap):
    """One upscale, with the device work it queued finished, as a GPU timing needs too."""
    import cupy as cp

    from tarnwell.upscale import tiled

    stream = cp.cuda.get_current_stream()

    def call():
        result = tiled.upscale(enlarger, image, tile=tile, overlap=overlap) if tile else enlarger.get(image)
        stream.synchronize()
        return result

    return call


def case_child(size, tile, overlap, calls):
    """One case in a fresh process: the first call's memory peaks, then ``calls`` timed calls;
    prints a JSON line."""
    import psutil

    image, make_enlarger = setup(size)
    call = upscaling(make_enlarger(), image, tile, overlap)
    rss_base = psutil.Process().memory_info().rss
    tracemalloc.start()
    call()  # binding, the runtime's per-shape set-up, first-touch of the buffers
    traced_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    rss_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - rss_base  # Linux: KiB
    times = []
    for _ in range(calls):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    print(json.dumps({"rss_peak": rss_peak, "traced_peak": traced_peak, "times": times}))


def run_child(*arguments):
    command = [sys.executable, __file__, *map(str, arguments)]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=1800)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{proc.stdout}\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def windows_of(size, tile, overlap):
    from tarnwell.upscale import tiled

    return len(tiled.layout(size, tile, overlap)[1]) ** 2


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--tiles", default="256,512,544", help="tile sizes, comma-separated")
    parser.add_argument("--overlap", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3, help="child processes per case, taking turns")
    parser.add_argument("--calls", type=int, default=5, help="timed calls in each child")
    parser.add_argument("--quick", action="store_true", help="a smoke test: a 192x192 frame, tiles 64 and 96, 1 call")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.quick:
        args.size, args.tiles, args.overlap, args.rounds, args.calls = 192, "64,96", 8, 1, 1
    if args.child is not None:
        case_child(args.size, args.child, args.overlap, args.calls)
        return 0
    tiles = [0] + [int(value) for value in args.tiles.split(",") if int(value)]  # 0: the whole frame

    results = {tile: [] for tile in tiles}
    for round_index in range(args.rounds):
        turn = round_index % len(tiles)
        for tile in tiles[turn:] + tiles[:turn]:
            results[tile].append(run_child("--child", tile, "--size", args.size, "--overlap", args.overlap,
                                           "--calls", args.calls))
    cases = []
    for tile in tiles:
        runs = results[tile]
        windows = windows_of(args.size, tile, args.overlap) if tile else 1
        extra = windows * tile * tile / (args.size * args.size) - 1 if tile else 0.0
        times = [time for run in runs for time in run["times"]]
        cases.append({"tile": tile, "overlap": args.overlap, "windows": windows, "extra_area": extra,
                      "times": [run["times"] for run in runs], "best": min(times),
                      "median": statistics.median(times),
                      "rss_peak": max(run["rss_peak"] for run in runs),
                      "traced_peak": max(run["traced_peak"] for run in runs)})

    rows = []
    for case in cases:
        if case["tile"]:
            name = f"tiled {case['tile']}x{case['tile']}, overlap {case['overlap']} ({case['windows']} windows)"
            case["ratio_to_whole"] = case["best"] / cases[0]["best"]
            target = 1 + case["extra_area"]
            result = "PASS" if case["ratio_to_whole"] <= target else "MISS"
            timing = f"{case['ratio_to_whole']:.2f}  <= {target:.2f}  {result}"
        else:
            name, timing = "whole frame", ""
        case["name"] = name
        rows.append((name, f"{case['best'] * 1000:.0f} ms", f"{case['median'] * 1000:.0f} ms", f"{case['rss_peak'] / MIB:.0f} MiB",
                     f"{case['traced_peak'] / MIB:.1f} MiB", f"{case['extra_area']:.3f}", timing))

    header = ("case", "best time", "median time", "peak RSS", "peak traced", "extra area", "time/whole  target")
    widths = [max(len(row[index]) for row in rows + [header]) for index in range(len(header))]
    print(f"{args.size}x{args.size} BGR uint8 frame, x2 convolutional model (4 layers, 32 features), ONNX Runtime "
          f"for the CPU; {args.rounds} round(s) of a child process per case, {args.calls} timed call(s) each; "
          "memory: peaks of the first call in each child (largest)")
    for row in [header] + rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "tiled_memory.json").write_text(json.dumps({"size": args.size, "rounds": args.rounds,
                                                            "quick": args.quick, "cases": cases}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
