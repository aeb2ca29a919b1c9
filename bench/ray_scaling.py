"""Images per second on Ray Data against the single-process command, on the CPU.

A folder of frames (default 256 of 256x256 BGR, PNG) goes through one convolutional x2 model
(tarnwell.testing.conv_models) with --tile equal to the frame side, so each frame is one
window. First the single-process command (``python -m tarnwell upscale``), then
``tarnwell.distributed.upscale_dataset`` on a fresh local cluster of 1, 2 and 4 CPU workers,
each case in its own child process. Every case runs on the same ``--cpus`` cores (4 by
default; the child processes are pinned to them). The command's session stands in for a
GPU's and takes half of them (``tarnwell.host.ort.device_threads``), leaving the rest to
its decoders and encoders; the Ray workers are sized as the library sizes them:
threads = CPUs / workers, memory asked per worker from its probe. Every worker runs on the
host stand-in; the results must be the command's bytes.

Memory: the peak RSS of each case's whole process tree (the driver, Ray's own processes and
the workers), sampled every 50 ms, against its budget: the tree's RSS once the cluster and
Ray Data's own actors are up, plus the memory that the job's actors asked of Ray. A worker that died shows as more worker
processes than workers.

Steady rates leave the fixed costs out: for the command, the rate between a run on one frame
and a run on all; on Ray, the rate after every worker has given its first batch of results
(a worker's batch goes through the pipelined engine and reaches the driver whole). The fixed
costs are reported apart: the command's start-up (interpreter, imports, model), the cluster's
start (``ray.init``) and the pool's (actors up, model loaded, first result). The scaling ratio
is a case's steady rate over one worker's. The cases take turns, round after round, and each
figure is the median over the rounds (other load on the machine moves single rounds).

    python bench/ray_scaling.py [--frames 256] [--size 256] [--workers 1,2,4] [--cpus 4] [--rounds 3] [--out DIR]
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


def pinned(cpus):
    """A preexec_fn that pins a child (and everything it starts) to the first ``cpus`` cores it may use."""
    cores = sorted(os.sched_getaffinity(0))[:cpus]
    return lambda: os.sched_setaffinity(0, cores)


class TreePeak:
    """The peak RSS of a process and all its descendants, sampled on a thread of its own; also
    the upscaling worker processes seen meanwhile, and the most memory the cluster's
    tasks and actors held (from Ray's resources), when ``ray`` is given."""

    def __init__(self, pid, ray=None):
        import threading

        import psutil

        self._root = psutil.Process(pid)
        self._ray = ray
        self.peak = self.asked = 0
        self.workers = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def rss(self):
        import psutil

        total = 0
        try:
            processes = [self._root, *self._root.children(recursive=True)]
        except psutil.Error:
            return 0  # the root has ended
        for process in processes:
            try:
                total += process.memory_info().rss
                if "MapBatches(ImageUpscaler)" in " ".join(process.cmdline()):  # not the probe
                    self.workers.add(process.pid)
            except psutil.Error:
                pass  # gone meanwhile
        return total

    def _sample(self):
        ticks = 0
        while not self._stop.wait(0.05):
            self.peak = max(self.peak, self.rss())
            ticks += 1
            if self._ray is not None and ticks % 10 == 0:
                total, free = self._ray.cluster_resources(), self._ray.available_resources()
                self.asked = max(self.asked, total.get("memory", 0) - free.get("memory", 0))


def run_command(folder, inputs, outdir, size, cpus):
    started = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "tarnwell", "upscale", "model.onnx", *inputs, "-o", outdir,
                             "--tile", str(size), "--white", "255", "--quiet"], cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=pinned(cpus))
    with TreePeak(proc.pid) as tree:
        _, stderr = proc.communicate()
    elapsed = time.perf_counter() - started
    if proc.returncode != 0:
        sys.exit(f"the command failed ({proc.returncode}):\n{stderr}")
    return elapsed, tree.peak


def single_process(folder, frames, size, cpus):
    first = sorted((folder / "frames").iterdir())[0]
    one, _ = run_command(folder, [str(first.relative_to(folder))], "single-one", size, cpus)
    every, peak = run_command(folder, ["frames"], "single", size, cpus)
    digests = {path.name.replace(".x2", ""): digest(path.read_bytes()) for path in (folder / "single").iterdir()}
    rate = (frames - 1) / (every - one)
    from tarnwell.host.ort import device_threads

    return {"case": "single-process command", "workers": 1, "threads": device_threads(cpus), "total_s": every,
            "startup_s": one - 1 / rate, "steady_images_per_s": rate, "overall_images_per_s": frames / every,
            "peak_rss": float(peak)}, digests


def digest(data):
    return hashlib.sha256(data).hexdigest()


def ray_child(folder, workers, size, cpus):
    """One case, in this (child) process, pinned to ``cpus`` cores: a fresh cluster of as many CPUs."""
    import warnings

    import ray

    from tarnwell import distributed

    paths = sorted(str(path) for path in (folder / "frames").iterdir())
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ray.init(address="local", num_cpus=cpus, include_dashboard=False, log_to_driver=False,
                 logging_level="ERROR")
        context = ray.data.DataContext.get_current()
    context.enable_progress_bars = False
    cluster_up = time.perf_counter()
    ray.data.range(1).take_all()  # Ray Data's own actors up: part of the cluster's fixed cost
    dataset = ray.data.from_items([{"path": path} for path in paths])
    arrivals, digests = [], {}
    with TreePeak(os.getpid(), ray) as tree:
        base = tree.rss()
        # As the command runs it: nothing else on the cluster, so no CPU is kept back.
        for row in distributed.upscale_dataset(dataset, str(folder / "model.onnx"), tile=size,
                                               concurrency=workers, spare_cpus=0).iter_rows():
            arrivals.append(time.perf_counter())
            if row["error"] is not None:
                sys.exit(f"{row['name']}: {row['error']}")
            digests[os.path.basename(row["name"])] = digest(row["data"])
    ray.shutdown()
    frames = len(paths)
    # Every worker has given its first batch by about then (the library's batch for that share of CPUs).
    first = min(workers * distributed._batch_size(distributed.stage_threads(cpus // workers)), frames // 2)
    warm = arrivals[first - 1]
    rate = (frames - first) / (arrivals[-1] - warm)
    print(json.dumps({
        "case": f"Ray, {workers} worker{'s' if workers > 1 else ''}", "workers": workers, "threads": cpus // workers,
        "total_s": arrivals[-1] - started, "cluster_start_s": cluster_up - started,
        "pool_start_s": warm - cluster_up - first / rate, "steady_images_per_s": rate,
        "overall_images_per_s": frames / (arrivals[-1] - started), "peak_rss": float(tree.peak),
        "budget": float(base + tree.asked), "worker_processes": len(tree.workers), "digests": digests,
    }))


def ray_case(folder, workers, size, cpus):
    proc = subprocess.run([sys.executable, __file__, "--child", str(workers), "--size", str(size), "--cpus", str(cpus),
                           "--folder", str(folder)], capture_output=True, text=True, preexec_fn=pinned(cpus))
    if proc.returncode != 0:
        sys.exit(f"the Ray case with {workers} workers failed ({proc.returncode}):\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=256)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--workers", default="1,2,4", help="Ray worker counts, comma-separated")
    parser.add_argument("--cpus", type=int, default=4, help="cores for every case (Ray's CPUs, the command's)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every case, in turn")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--folder", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return ray_child(args.folder, args.child, args.size, args.cpus)

    worker_counts = [int(text) for text in args.workers.split(",")]
    rounds = []
    with tempfile.TemporaryDirectory(prefix="tarnwell-ray-bench-") as temporary:
        folder = pathlib.Path(temporary)
        make_inputs(folder, args.frames, args.size)
        for _ in range(args.rounds):
            for outdir in ("single", "single-one"):
                shutil.rmtree(folder / outdir, ignore_errors=True)
            single, expected = single_process(folder, args.frames, args.size, args.cpus)
            cases = [single]
            for workers in worker_counts:
                case = ray_case(folder, workers, args.size, args.cpus)
                if case.pop("digests") != expected:
                    sys.exit(f"Ray with {workers} workers gave other bytes than the command")
                cases.append(case)
            rounds.append(cases)
    # Each figure is its median over the rounds.
    cases = [{key: (statistics.median(case[key] for case in column) if isinstance(value, float) else value)
              for key, value in column[0].items()} for column in zip(*rounds)]
    single = cases[0]
    for index, case in enumerate(cases[1:], 1):
        # a worker killed in any round shows as more worker processes than workers
        case["worker_processes"] = max(column[index]["worker_processes"] for column in rounds)
        case["vs_command"] = case["steady_images_per_s"] / single["steady_images_per_s"]
        case["result"] = "PASS" if (case["vs_command"] >= 0.9 and case["peak_rss"] <= case["budget"]
                                    and case["worker_processes"] == case["workers"]) else "FAIL"

    print(f"{args.frames} frames of {args.size}x{args.size}, conv x2 model, {args.cpus} of {os.cpu_count()} cores, "
          f"host stand-in; median of {args.rounds} round(s); outputs identical to the command's")
    print(f"{'case':<24} {'threads':>7} {'steady img/s':>12} {'vs command':>10} {'overall img/s':>13} "
          f"{'peak RSS / budget':>21} {'workers seen':>12} {'fixed start-up':>26}  result")
    for case in cases:
        if case is single:
            ratio, memory, seen = "", f"{case['peak_rss'] / 2**20:.0f} MiB", ""
            fixed, result = f"{case['startup_s']:.2f} s command", ""
        else:
            ratio = f"{case['vs_command']:.2f}x"
            memory = f"{case['peak_rss'] / 2**20:.0f} / {case['budget'] / 2**20:.0f} MiB"
            seen = str(case["worker_processes"])
            fixed = f"{case['cluster_start_s']:.2f} s cluster + {case['pool_start_s']:.2f} s pool"
            result = case["result"]
        print(f"{case['case']:<24} {case['threads']:>7} {case['steady_images_per_s']:>12.1f} {ratio:>10} "
              f"{case['overall_images_per_s']:>13.1f} {memory:>21} {seen:>12} {fixed:>26}  {result}")
    print("A Ray case passes at 0.9x the command's steady rate or more, with the peak RSS of its whole process "
          "tree within its budget (the tree once the cluster and Ray Data's actors are up, plus the memory the job's actors asked of Ray) and "
          "no worker process beyond the pool's (none killed).")
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "ray_scaling.json").write_text(json.dumps(
        {"frames": args.frames, "size": args.size, "cpus": args.cpus, "cores": os.cpu_count(), "cases": cases,
         "rounds": rounds},
        indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
