"""Images per second on Ray Data against the single-process command, on the CPU.

A folder of frames (default 64 of 256x256 BGR, PNG) goes through one convolutional x2 model
(tarnwell.testing.conv_models) with --tile equal to the frame side, so each frame is one
window. First the single-process command (``python -m tarnwell upscale``), then
``tarnwell.distributed.upscale_dataset`` on a fresh local cluster of 1, 2 and 4 CPU workers,
each case in its own child process. Every worker runs on the host stand-in; the results must
be the command's bytes.

Steady rates leave the fixed costs out: for the command, the rate between a run on one frame
and a run on all; on Ray, the rate after every worker has given its first result. The fixed
costs are reported apart: the command's start-up (interpreter, imports, model), the cluster's
start (``ray.init``) and the pool's (actors up, model loaded, first result). The scaling ratio
is a case's steady rate over one worker's. The cases take turns, round after round, and each
figure is the median over the rounds (other load on the machine moves single rounds).

    python bench/ray_scaling.py [--frames 64] [--size 256] [--workers 1,2,4] [--rounds 3] [--out DIR]
"""

import argparse
import hashlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def make_inputs(folder, frames, size):
    """Frames with smooth gradients, edges and some noise (so PNG has work to do), and the model."""
    import cv2
    import numpy as np

    from tarnwell.testing import conv_models

    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    (folder / "frames").mkdir()
    for index in range(frames):
        phase = index / frames
        base = np.stack([x + phase, y, 1 - x * y], axis=-1) % 1.0 * 200
        image = (base + rng.normal(0, 12, base.shape)).clip(0, 255).astype(np.uint8)
        cv2.circle(image, (size // 2, size // 2), int(size * (0.1 + 0.3 * phase)), (255, 255, 255), 3)
        assert cv2.imwrite(str(folder / "frames" / f"frame{index:04d}.png"), image)
    (folder / "model.onnx").write_bytes(conv_models.conv_upscaler(2))


def run_command(folder, inputs, outdir, size):
    started = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "tarnwell", "upscale", "model.onnx", *inputs, "-o", outdir,
                           "--tile", str(size), "--white", "255", "--quiet"], cwd=folder, capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if proc.returncode != 0:
        sys.exit(f"the command failed ({proc.returncode}):\n{proc.stderr}")
    return elapsed


def single_process(folder, frames, size):
    first = sorted((folder / "frames").iterdir())[0]
    one = run_command(folder, [str(first.relative_to(folder))], "single-one", size)
    every = run_command(folder, ["frames"], "single", size)
    digests = {path.name.replace(".x2", ""): digest(path.read_bytes()) for path in (folder / "single").iterdir()}
    rate = (frames - 1) / (every - one)
    return {"case": "single-process command", "workers": 1, "total_s": every, "startup_s": one - 1 / rate,
            "steady_images_per_s": rate, "overall_images_per_s": frames / every}, digests


def digest(data):
    return hashlib.sha256(data).hexdigest()


def ray_child(folder, workers, size):
    """One case, in this (child) process: a fresh cluster of ``workers`` CPUs."""
    import warnings

    import ray

    from tarnwell.distributed import upscale_dataset

    paths = sorted(str(path) for path in (folder / "frames").iterdir())
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ray.init(address="local", num_cpus=workers, include_dashboard=False, log_to_driver=False,
                 logging_level="ERROR")
        context = ray.data.DataContext.get_current()
    context.enable_progress_bars = False
    cluster_up = time.perf_counter()
    dataset = ray.data.from_items([{"path": path} for path in paths])
    arrivals, digests = [], {}
    for row in upscale_dataset(dataset, str(folder / "model.onnx"), tile=size, concurrency=workers).iter_rows():
        arrivals.append(time.perf_counter())
        if row["error"] is not None:
            sys.exit(f"{row['name']}: {row['error']}")
        digests[os.path.basename(row["name"])] = digest(row["data"])
    ray.shutdown()
    frames = len(paths)
    warm = arrivals[workers - 1]  # every worker has given a result by about then
    rate = (frames - workers) / (arrivals[-1] - warm)
    print(json.dumps({
        "case": f"Ray, {workers} worker{'s' if workers > 1 else ''}", "workers": workers,
        "total_s": arrivals[-1] - started, "cluster_start_s": cluster_up - started,
        "pool_start_s": warm - cluster_up - workers / rate, "steady_images_per_s": rate,
        "overall_images_per_s": frames / (arrivals[-1] - started), "digests": digests,
    }))


def ray_case(folder, workers, size):
    proc = subprocess.run([sys.executable, __file__, "--child", str(workers), "--size", str(size),
                           "--folder", str(folder)], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"the Ray case with {workers} workers failed ({proc.returncode}):\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--workers", default="1,2,4", help="Ray worker counts, comma-separated")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every case, in turn")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--folder", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return ray_child(args.folder, args.child, args.size)

    worker_counts = [int(text) for text in args.workers.split(",")]
    rounds = []
    with tempfile.TemporaryDirectory(prefix="tarnwell-ray-bench-") as temporary:
        folder = pathlib.Path(temporary)
        make_inputs(folder, args.frames, args.size)
        for _ in range(args.rounds):
            for outdir in ("single", "single-one"):
                shutil.rmtree(folder / outdir, ignore_errors=True)
            single, expected = single_process(folder, args.frames, args.size)
            cases = [single]
            for workers in worker_counts:
                case = ray_case(folder, workers, args.size)
                if case.pop("digests") != expected:
                    sys.exit(f"Ray with {workers} workers gave other bytes than the command")
                cases.append(case)
            rounds.append(cases)
    # Each figure is its median over the rounds.
    cases = [{key: (statistics.median(case[key] for case in column) if isinstance(value, float) else value)
              for key, value in column[0].items()} for column in zip(*rounds)]
    single = cases[0]
    one_worker = next((case for case in cases[1:] if case["workers"] == 1), None)

    print(f"{args.frames} frames of {args.size}x{args.size}, conv x2 model, CPU ({os.cpu_count()} cores), "
          f"host stand-in; median of {args.rounds} round(s); outputs identical to the command's")
    print(f"{'case':<24} {'steady img/s':>12} {'vs 1 worker':>11} {'overall img/s':>13} {'fixed start-up':>26}")
    for case in cases:
        ratio = "" if one_worker is None or case is single else \
            f"{case['steady_images_per_s'] / one_worker['steady_images_per_s']:.2f}x"
        if case is single:
            fixed = f"{case['startup_s']:.2f} s command"
        else:
            fixed = f"{case['cluster_start_s']:.2f} s cluster + {case['pool_start_s']:.2f} s pool"
        print(f"{case['case']:<24} {case['steady_images_per_s']:>12.1f} {ratio:>11} "
              f"{case['overall_images_per_s']:>13.1f} {fixed:>26}")
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "ray_scaling.json").write_text(json.dumps(
        {"frames": args.frames, "size": args.size, "cpus": os.cpu_count(), "cases": cases, "rounds": rounds},
        indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
