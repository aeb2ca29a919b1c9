"""The command's folder run against the model alone on the same frames.

A folder of PNGs of mixed sizes (default 60) goes through a small convolutional x2 model
(tarnwell.testing.conv_models) on the host stand-in, with the default tile and overlap:

- model alone: the tiled upscale of the frames, already decoded and uploaded, one after
  another (the same windows, no decode, download or encode);
- sequential: read, decode, upscale, encode and write each file in turn
  (``pipeline.upscale_to_bytes``), as the command did before it ran on the engine;
- command: the command's run of the planned folder (:func:`tarnwell.batch.upscale_here`:
  the pipelined engine, the tally, the writes, fd 2 silenced), planned beforehand.

The cases take turns, round after round; each figure is the median over the rounds. The
command's outputs must be the sequential run's bytes. Where decoding and encoding need more
CPU time than the cores can hide behind the model, the command cannot reach the model's
rate alone, and it is measured against the bound instead, the larger of:

- the CPU time of all stages (each measured alone, per round) spread over the cores this
  process may use;
- the model's own time inside the command's run (the calls of its model stage,
  :mod:`model_clock`): on the host stand-in the model is the CPU, and beside the decoders
  and encoders it runs slower than alone, as a GPU's model would not.

``--decoders`` and ``--encoders`` replace the engine's defaults
(:func:`tarnwell.engine.default_workers`) for the command.

    python bench/folder_throughput.py [--images 60] [--rounds 3] [--decoders N] [--encoders N] [--out DIR]
"""

import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

from model_clock import model_stage

HERE = pathlib.Path(__file__).resolve().parent
# Mixed sizes: most fit one 512 window, some need two or four.
SIZES = [(512, 512), (384, 512), (256, 256), (480, 640), (300, 200), (720, 560), (512, 1000), (200, 320)]
TARGET_RATIO = 0.9
BOUND_SLACK = 1.1


def make_inputs(folder, images):
    """Frames with gradients, edges and noise, so PNG has work to do."""
    import cv2
    import numpy as np

    rng = np.random.default_rng(0)
    paths = []
    for index in range(images):
        height, width = SIZES[index % len(SIZES)]
        y, x = np.mgrid[0:height, 0:width].astype(np.float32)
        phase = index / images
        base = np.stack([x / width + phase, y / height, 1 - x * y / (width * height)], axis=-1) % 1.0 * 200
        image = (base + rng.normal(0, 12, base.shape)).clip(0, 255).astype(np.uint8)
        cv2.circle(image, (width // 2, height // 2), int(min(height, width) * (0.1 + 0.3 * phase)), (255, 255, 255), 3)
        path = folder / f"frame{index:04d}.png"
        assert cv2.imwrite(str(path), image)
        paths.append(path)
    return paths


def timed(call):
    """(wall seconds, CPU seconds of the whole process, result)."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--decoders", type=int)
    parser.add_argument("--encoders", type=int)
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    args = parser.parse_args(argv)

    from tarnwell import pipeline

    pipeline.use_host_standin()
    import cupy as cp

    from tarnwell import batch, engine
    from tarnwell.io.decode import DEFAULT_MAX_PIXELS
    from tarnwell.io.files import decode_image
    from tarnwell.testing import conv_models

    cores = len(os.sched_getaffinity(0))
    decoders, encoders = engine.default_workers()  # the command's choice
    decoders, encoders = args.decoders or decoders, args.encoders or encoders
    engine.default_workers = lambda: (decoders, encoders)
    model_bytes = conv_models.conv_upscaler(2)
    enlarger = pipeline.make_enlarger(model_bytes)
    # The command's options at its defaults.
    options = {"quality": None, "tile": 512, "overlap": 16, "alpha": "model", "max_pixels": DEFAULT_MAX_PIXELS,
               "fixed_shape": False}
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        folder = scratch / "frames"
        folder.mkdir()
        paths = make_inputs(folder, args.images)
        frames = [cp.asarray(decode_image(path.read_bytes())) for path in paths]
        cp.cuda.Device().synchronize()

        def model_alone():
            results = [engine.upscale_image(enlarger, frame) for frame in frames]
            cp.cuda.Device().synchronize()
            return results

        def decode_alone():
            return [decode_image(path.read_bytes()) for path in paths]

        def encode_alone(hosts):
            return [engine.encode_image(host) for host in hosts]

        def sequential(outdir):
            outdir.mkdir()
            outputs = []
            for path in paths:
                data = pipeline.upscale_to_bytes(enlarger, path.read_bytes())
                (outdir / path.name).write_bytes(data)
                outputs.append(data)
            return outputs

        def planned(outdir):
            # Found, probed and named as the command does, before the clock starts: a fixed cost.
            plan = batch.plan_run([folder], model_bytes, white=255.0, outdir=outdir, quiet=True)
            if len(plan.pending) != len(paths):
                sys.exit(f"the plan has {len(plan.pending)} images to do, not {len(paths)}")
            return plan

        def command(plan, outdir):
            with model_stage() as spent:
                status = batch.upscale_here(plan, enlarger, options)
            if status != 0:
                sys.exit(f"the command's run ended with status {status}")
            in_command.append(sum(spent))
            return [(outdir / f"{path.stem}.x2.png").read_bytes() for path in paths]

        samples = {key: [] for key in ("model", "decode", "encode", "sequential", "command")}
        in_command = []  # the model stage's wall seconds in each round's command
        for round_index in range(args.rounds):
            wall, cpu, results = timed(model_alone)
            samples["model"].append((wall, cpu))
            hosts = [cp.asnumpy(result) for result in results]
            del results
            samples["decode"].append(timed(decode_alone)[:2])
            samples["encode"].append(timed(lambda: encode_alone(hosts))[:2])
            wall, cpu, expected = timed(lambda: sequential(scratch / f"sequential{round_index}"))
            samples["sequential"].append((wall, cpu))
            outdir = scratch / f"command{round_index}"
            plan = planned(outdir)
            wall, cpu, outputs = timed(lambda: command(plan, outdir))
            samples["command"].append((wall, cpu))
            if outputs != expected:
                sys.exit("the command's outputs differ from the sequential run's")

    median = {key: (statistics.median(w for w, _ in values), statistics.median(c for _, c in values))
              for key, values in samples.items()}
    # Ratios are taken within a round, where the cases ran back to back, and then their median:
    # other load on the machine moves whole rounds more than it moves one case against the next.
    rounds = []
    for index in range(args.rounds):
        (model_wall, model_cpu), command_wall = samples["model"][index], samples["command"][index][0]
        stages_cpu = model_cpu + samples["decode"][index][1] + samples["encode"][index][1]
        bound = max(model_wall, stages_cpu / cores, in_command[index])
        rounds.append({"command_vs_model": model_wall / command_wall,
                       "sequential_vs_model": model_wall / samples["sequential"][index][0],
                       "command_vs_bound": bound / command_wall, "bound_s": bound, "stages_cpu_s": stages_cpu,
                       "model_in_command_s": in_command[index],
                       "model_in_command_vs_alone": in_command[index] / model_wall})
    report = {
        "images": args.images, "rounds": args.rounds, "cores": cores, "decoders": decoders, "encoders": encoders,
        "load_average": os.getloadavg(),
        "seconds": {key: {"wall": wall, "cpu": cpu} for key, (wall, cpu) in median.items()},
        "per_round": rounds,
    }
    for key in ("command_vs_model", "sequential_vs_model", "command_vs_bound", "bound_s", "stages_cpu_s",
                "model_in_command_s", "model_in_command_vs_alone"):
        report[key] = statistics.median(r[key] for r in rounds)
    ok = report["command_vs_model"] >= TARGET_RATIO or report["command_vs_bound"] >= 1 / BOUND_SLACK
    report["verdict"] = "PASS" if ok else "FAIL"

    print(f"{args.images} PNGs of mixed sizes, x2 conv model, host stand-in, {cores} cores, {decoders} decoders, "
          f"{encoders} encoders, median of {args.rounds} rounds (load {report['load_average'][0]:.1f})")
    print(f"{'case':<12}{'wall s':>9}{'CPU s':>9}{'images/s':>10}")
    for key, (wall, cpu) in median.items():
        print(f"{key:<12}{wall:>9.2f}{cpu:>9.2f}{args.images / wall:>10.1f}")
    print(f"CPU of the stages alone: {report['stages_cpu_s']:.2f} s, over {cores} cores "
          f"{report['stages_cpu_s'] / cores:.2f} s; the model inside the command {report['model_in_command_s']:.2f} s "
          f"({report['model_in_command_vs_alone']:.2f}x its time alone); bound {report['bound_s']:.2f} s")
    print(f"command throughput {report['command_vs_model']:.2f}x the model alone "
          f"(sequential {report['sequential_vs_model']:.2f}x), {report['command_vs_bound']:.2f}x the bound "
          f"(medians of the rounds' ratios): "
          f"{report['verdict']} (target >= {TARGET_RATIO}x the model, or within {BOUND_SLACK - 1:.0%} of the bound)")
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "folder_throughput.json").write_text(json.dumps(report, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
