"""A video through tarnwell.video against the model alone on the same frames, in one run.

A 10-second 640x360 clip at 25 frames per second (moving colour bars over noise, with an AAC
sine track) is made with PyAV, then upscaled x2 by a convolutional model
(tarnwell.testing.conv_models) on the host stand-ins, in rounds that take turns:

- **model alone**: the clip's frames, decoded beforehand, each uploaded, upscaled with
  tiled.upscale and downloaded, one after another;
- **beside the rest**: the model alone again, while another process does the rest of the job
  at the model alone's frame rate: it decodes the clip, converts each frame to BGR and back
  at twice the size (nearest pixels, no model) and encodes it with x264 as the video run does;
- **video**: tarnwell.video.upscale_video on the clip, to H.264 in MP4, with the sound copied.

Target: video frames per second at least 0.9x the model alone's (medians over the rounds).
Beside it, two figures of what the machine leaves the model: the model's rate beside the rest
of the job in another process, and its own time inside the video run (:mod:`model_clock`).
On the host stand-in the model is the CPU, slower beside the decoder and the encoder on the
other cores (they share caches, memory and clock), as a GPU's model would not be; another
process shares no interpreter, lock or queue with the model, so what it takes is the
machine's alone.
Memory: the resident set sampled after every frame of the video run. The first quarter of the
clip is the warm-up (the encoder's lookahead filling, the allocator's arenas for three threads);
the peak over the last quarter may not exceed the second quarter's by more than ten upscaled
frames (at least 16 MiB; --slack FRAMES changes the ten): flat, not growing with length. Keeping
a tenth of each frame would add more than that over the stretch between them (125 frames of the
10-second clip); at 1280x720 the ten frames are 26 MiB, and the peaks move by up to 20 MiB
either way from round to round.

    python bench/video.py [--seconds S] [--size WxH] [--rounds N] [--slack FRAMES] [--quick] [--out DIR]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

from model_clock import model_stage

HERE = pathlib.Path(__file__).resolve().parent
MIB = 1024 * 1024
RATE = 25
TARGET = 0.9


def setup():
    from tarnwell import host

    host.install()
    warnings.filterwarnings("ignore", message="Specified provider 'CUDAExecutionProvider'")
    import onnxruntime

    onnxruntime.set_default_logger_severity(3)
    from tarnwell.testing import conv_models
    from tarnwell.upscale.model_enlarger import ModelEnlarger

    return ModelEnlarger(model_bytes=conv_models.conv_upscaler(2, layers=3, features=8))


def make_clip(path, seconds, width, height):
    import av
    import numpy as np

    rng = np.random.default_rng(0)
    noise = rng.integers(0, 48, (height, width + RATE * 4, 3), dtype=np.uint8)
    bars = (np.arange(width + RATE * 4) * 8 // width % 8)[None, :, None] * np.array([30, 20, 10], np.uint8)
    scene = (noise + bars.astype(np.uint8)).astype(np.uint8)
    with av.open(str(path), "w") as out:
        stream = out.add_stream("libx264", rate=RATE)
        stream.width, stream.height, stream.pix_fmt = width, height, "yuv420p"
        sound = out.add_stream("aac", rate=48000)
        sound.layout = "mono"
        for index in range(seconds * RATE):
            shift = index * 4 % (RATE * 4)
            frame = av.VideoFrame.from_ndarray(np.ascontiguousarray(scene[:, shift:shift + width]), format="bgr24")
            frame.pts = index
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
        samples = (0.3 * np.sin(2 * np.pi * 440 * np.arange(seconds * 48000) / 48000)).astype(np.float32)
        for start in range(0, len(samples), 1024):
            piece = av.AudioFrame.from_ndarray(samples[None, start:start + 1024], format="flt", layout="mono")
            piece.sample_rate, piece.pts = 48000, start
            out.mux(sound.encode(piece))
        out.mux(sound.encode(None))


def decoded_frames(path):
    import av

    with av.open(str(path)) as inp:
        return [frame.to_ndarray(format="bgr24") for frame in inp.decode(video=0)]


def model_alone(enlarger, frames):
    import cupy as cp

    from tarnwell.upscale import tiled
    from tarnwell.utils import dtypes

    started = time.perf_counter()
    for pixels in frames:
        result = tiled.upscale(enlarger, cp.asarray(pixels))
        cp.asnumpy(dtypes.to_dtype(result, pixels.dtype))
    return len(frames) / (time.perf_counter() - started)


def rest_of_job(source, rate, target):
    """The video run's work but the model's, paced at ``rate`` frames per second, over the clip
    again and again until killed: decode, BGR, nearest pixels at x2, yuv420p and x264. Says
    "ready" on stdout once its first frame is encoded."""
    import av

    with av.open(str(target), "w") as out:
        stream = out.add_stream("libx264", rate=RATE)
        stream.pix_fmt = "yuv420p"
        index, started = 0, time.perf_counter()
        while True:
            with av.open(str(source)) as inp:
                inp.streams.video[0].thread_type = "AUTO"
                for frame in inp.decode(video=0):
                    pixels = frame.to_ndarray(format="bgr24").repeat(2, axis=0).repeat(2, axis=1)
                    if index == 0:
                        stream.height, stream.width = pixels.shape[:2]
                    result = av.VideoFrame.from_ndarray(pixels, format="bgr24").reformat(format="yuv420p")
                    result.pts = index
                    out.mux(stream.encode(result))
                    index += 1
                    if index == 1:
                        print("ready", flush=True)
                    time.sleep(max(0.0, started + index / rate - time.perf_counter()))


def beside_rest(enlarger, frames, source, rate, folder):
    """The model alone's frames per second while another process does :func:`rest_of_job`."""
    side = subprocess.Popen([sys.executable, __file__, "--rest-of-job", str(source), str(rate),
                             str(pathlib.Path(folder, "rest.mp4"))], stdout=subprocess.PIPE, text=True)
    try:
        if side.stdout.readline().strip() != "ready":
            raise RuntimeError(f"the rest of the job did not start (exit status {side.wait()})")
        return model_alone(enlarger, frames)
    finally:
        side.kill()
        side.wait()
        side.stdout.close()


def video_run(enlarger, source, target):
    import psutil

    from tarnwell import video

    process, rss = psutil.Process(), []
    with model_stage() as spent:
        started = time.perf_counter()
        result = video.upscale_video(enlarger, source, target, force=True,
                                     progress=lambda state: rss.append(process.memory_info().rss))
        fps = result.frames / (time.perf_counter() - started)
    quarter = max(len(rss) // 4, 1)
    return fps, result.frames / sum(spent), max(rss[quarter:2 * quarter]), max(rss[-quarter:])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--slack", type=float, default=10.0,
                        help="upscaled frames' worth of memory that the last quarter's peak may add")
    parser.add_argument("--quick", action="store_true", help="a smoke test: 2 s of 160x96, one round")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--rest-of-job", nargs=3, metavar=("CLIP", "RATE", "TARGET"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rest_of_job:
        clip, rate, target = args.rest_of_job
        rest_of_job(clip, float(rate), target)
        return 0
    try:
        import av  # noqa: F401
    except ImportError:
        print("bench/video.py: skipped, PyAV (the video extra, pip install '.[video]') is not installed")
        return 0
    if args.quick:
        args.seconds, args.size, args.rounds = 2, "160x96", 1
    width, height = map(int, args.size.split("x"))

    started_load = os.getloadavg()
    enlarger = setup()
    with tempfile.TemporaryDirectory() as folder:
        source, target = pathlib.Path(folder, "clip.mp4"), pathlib.Path(folder, "clip.x2.mp4")
        make_clip(source, args.seconds, width, height)
        frames = decoded_frames(source)
        model_alone(enlarger, frames[:2])  # binding and the runtime's per-shape set-up
        alone, beside, through, inside, halves = [], [], [], [], []
        cases = ("alone", "beside", "video")
        for round_ in range(args.rounds):
            # Taking turns at going first, so none always runs on a warmer machine; "alone"
            # comes before "beside" in the first round, which is paced at its rate.
            for case in cases[round_ % 3:] + cases[:round_ % 3]:
                if case == "alone":
                    alone.append(model_alone(enlarger, frames))
                elif case == "beside":
                    beside.append(beside_rest(enlarger, frames, source, statistics.median(alone), folder))
                else:
                    fps, model_fps, first, second = video_run(enlarger, source, target)
                    through.append(fps)
                    inside.append(model_fps)
                    halves.append((first, second))
    fps = {name: statistics.median(values)
           for name, values in (("alone", alone), ("video", through), ("beside", beside), ("inside", inside))}
    ratio = fps["video"] / fps["alone"]
    inside_ratio, beside_ratio = fps["inside"] / fps["alone"], fps["beside"] / fps["alone"]
    growth = max(second - first for first, second in halves) / MIB
    slack = max(16.0, args.slack * width * 2 * height * 2 * 3 / MIB)
    report = {"frames": len(frames), "size": [width, height], "rounds": args.rounds,
              "model_alone_fps": alone, "video_fps": through, "ratio": ratio,
              "model_beside_rest_fps": beside, "model_beside_rest_vs_alone": beside_ratio,
              "video_vs_model_beside_rest": fps["video"] / fps["beside"],
              "model_in_video_fps": inside, "model_in_video_vs_alone": inside_ratio, "target": TARGET,
              "rss_quarters_2_and_4": halves, "rss_growth_mib": growth, "slack_mib": slack,
              "passed": ratio >= TARGET and growth <= slack,
              "load_average": [list(started_load), list(os.getloadavg())]}
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "video.json").write_text(json.dumps(report, indent=2))
    print(f"{len(frames)} frames of {width}x{height}, x2, {args.rounds} round(s), median of rounds; load average "
          f"{started_load[0]:.1f} at the start, {report['load_average'][1][0]:.1f} at the end")
    print(f"  model alone          {fps['alone']:7.1f} frames/s")
    print(f"  upscale_video        {fps['video']:7.1f} frames/s   "
          f"{ratio:.2f}x (target >= {TARGET})  {'PASS' if ratio >= TARGET else 'FAIL'}")
    print(f"  the model beside     {fps['beside']:7.1f} frames/s   {beside_ratio:.2f}x its rate alone, "
          f"the rest of the job in another process; the video {fps['video'] / fps['beside']:.2f}x that")
    print(f"  the model in the run {fps['inside']:7.1f} frames/s   {inside_ratio:.2f}x its rate alone; "
          f"the video {fps['video'] / fps['inside']:.2f}x that")
    print(f"  resident set, peak   second quarter {max(h[0] for h in halves) / MIB:.0f} MiB, "
          f"last quarter {max(h[1] for h in halves) / MIB:.0f} MiB: growth {growth:+.1f} MiB "
          f"(<= {slack:.0f})  {'PASS' if growth <= slack else 'FAIL'}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
