"""The ``tarnwell`` command: upscale image and video files and folders with an ONNX model.

    tarnwell upscale MODEL INPUT... [-o OUTDIR] [--tile N] [--overlap N] [--alpha model|cubic]
                     [--format png|jpg|tiff] [--quality N] [--device N] [--white auto|W]
                     [--max-pixels N] [--provider cuda|tensorrt] [--half] [--cache-dir DIR]
                     [--codec h264|h265|av1|vp9|ffv1] [--crf N]
                     [--force] [--quiet] [--debug] [--ray] [--ray-address ADDR]
    tarnwell describe MODEL [--debug]

Exit status: 0 when every image was upscaled (or its output was already there), 1
when any image or the model failed, 2 for usage errors, 128 + N when stopped by
signal N (SIGINT, SIGTERM, SIGHUP), with no temporary file left behind.
"""

import argparse
import contextlib
import os
import signal
import sys

from . import __version__
from .batch import connect, finish_run, plan_run, upscale_here, upscale_on_cluster
from .failures import report, say
from .io.decode import DEFAULT_MAX_PIXELS
from .io.encode import DEFAULT_JPEG_QUALITY
from .io.files import quote_path
from .providers import PROVIDERS
from .video import CODECS, check_codec

EPILOG = """\
outputs:
  NAME.SUFFIX upscaled xS is written as NAME.xS.EXT beside the input, or under OUTDIR
  (mirroring the tree below each input folder). EXT is --format's, or by default the
  input's own for PNG, JPEG and TIFF inputs, and .png for other types. Existing outputs
  are kept (and reported as skipped) unless --force is given; in folders, earlier
  outputs are not taken as inputs again.

videos:
  Files and folder entries with a video suffix (.mp4, .mkv, .mov, .webm, ...) are
  upscaled frame by frame into NAME.xS.SUFFIX, the same container, with --codec
  (default: vp9 for .webm, else h264) at --crf; sound and subtitles are copied.
  --format and --quality are for images. A video with a broken frame fails with
  the frame's time, and nothing is written for it.

exit status:
  0 every image written (or already there), 1 an image or the model failed, 2 usage error
"""


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    previous = _clean_up_on_signals()
    try:
        return args.run(args, args.parser)
    except KeyboardInterrupt:
        say("interrupted")
        return 128 + signal.SIGINT
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _clean_up_on_signals():
    """Handlers for SIGTERM and SIGHUP that remove the temporary files being written
    and end the run with 128 + the signal's number; returns the handlers they replace."""
    from .io.files import remove_temporaries

    def stop(signum, frame):
        remove_temporaries()
        say(f"stopped by {signal.Signals(signum).name}")
        raise SystemExit(128 + signum)

    previous = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        previous[signum] = signal.signal(signum, stop)
    return previous


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tarnwell", description="Upscale images with ONNX super-resolution models on the GPU.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--debug", action="store_true", help="show the traceback of every failure")

    upscale = commands.add_parser(
        "upscale", parents=[common], help="upscale image and video files and folders",
        description="Upscale image and video files, and folders of them (recursively), with an ONNX model.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    upscale.add_argument("model", metavar="MODEL", help="ONNX model file")
    upscale.add_argument("inputs", metavar="INPUT", nargs="+", help="image or video file, or folder")
    upscale.add_argument("-o", "--outdir", metavar="OUTDIR", help="output folder (default: beside each input)")
    upscale.add_argument("--tile", type=_positive_int, default=512, metavar="N",
                         help="tile side in input pixels (default: %(default)s)")
    upscale.add_argument("--overlap", type=_count, default=16, metavar="N",
                         help="overlap between tiles in input pixels (default: %(default)s)")
    upscale.add_argument("--alpha", choices=("model", "cubic"), default="model",
                         help="how an alpha plane is upscaled: through the model as grey, or by cubic "
                              "interpolation (default: %(default)s)")
    upscale.add_argument("--format", choices=("png", "jpg", "tiff"),
                         help="output format (default: the input's, PNG for types the encoder does not write)")
    upscale.add_argument("--quality", type=_quality, metavar="N",
                         help=f"JPEG quality 0-100 (default: {DEFAULT_JPEG_QUALITY})")
    upscale.add_argument("--device", type=_count, metavar="N", help="GPU to run on (default: 0)")
    upscale.add_argument("--white", type=_white, default="auto", metavar="auto|W",
                         help="the model's white level, usually 1 or 255, to adapt the model to 0-255 "
                              "samples; auto finds it by probing the model (default: %(default)s)")
    upscale.add_argument("--max-pixels", type=_positive_int, default=DEFAULT_MAX_PIXELS, metavar="N",
                         help="refuse images of more pixels than this, read from the header before "
                              "decoding (default: %(default)s)")
    upscale.add_argument("--provider", choices=tuple(PROVIDERS), default="cuda",
                         help="ONNX Runtime's execution provider on the GPU: cuda, or tensorrt (TensorRT "
                              "engines, built once per model and tile size and kept in --cache-dir; the first "
                              "run of each can take minutes) (default: %(default)s)")
    upscale.add_argument("--half", action="store_true",
                         help="run the model in float16 (weights and compute; float32 input and output): "
                              "faster on GPUs with tensor cores, within float16 rounding of the float32 results "
                              "(the models extra)")
    upscale.add_argument("--cache-dir", metavar="DIR",
                         help="where TensorRT keeps its engines and timing cache (default: "
                              "$XDG_CACHE_HOME/tarnwell/tensorrt, or ~/.cache/tarnwell/tensorrt)")
    upscale.add_argument("--codec", choices=tuple(CODECS),
                         help="video codec (the video extra; default: vp9 for .webm, else h264)")
    upscale.add_argument("--crf", type=_count, metavar="N",
                         help="video quality, lower is better: 0-51 for h264 and h265, 0-63 for av1 and vp9 "
                              "(default: the encoder's)")
    upscale.add_argument("--force", action="store_true", help="replace existing outputs")
    upscale.add_argument("-q", "--quiet", action="store_true", help="no progress bars and no summary")
    upscale.add_argument("--ray", action="store_true",
                         help="upscale on a Ray cluster (the ray extra), one worker per GPU: by default the "
                              "cluster running on this machine, started if there is none")
    upscale.add_argument("--ray-address", metavar="ADDR",
                         help="the Ray cluster to join instead, as ray.init takes it (implies --ray)")
    upscale.set_defaults(run=run_upscale, parser=upscale)

    describe = commands.add_parser(
        "describe", parents=[common], help="show a model's scale, channels, layout and element type",
        description="Show what tarnwell finds in an ONNX model.")
    describe.add_argument("model", metavar="MODEL", help="ONNX model file")
    describe.set_defaults(run=run_describe, parser=describe)
    return parser


def run_upscale(args, parser):
    from .upscale.tiled import check_tiling

    try:
        check_tiling(args.tile, args.overlap, names=("--tile", "--overlap"))
    except ValueError as error:
        parser.error(str(error))
    try:
        check_codec(args.codec or "h264", args.crf)
    except ValueError as error:
        parser.error(f"--crf: {error}")
    if args.outdir is not None:
        from .io.files import outdir_problem

        problem = outdir_problem(args.outdir)
        if problem is not None:
            parser.error(f"-o {problem}")
    if args.ray or args.ray_address is not None:
        return _run_upscale_on_ray(args, parser)
    return _run_upscale_here(args, parser)


def _run_upscale_here(args, parser):
    from .pipeline import make_enlarger

    device = _choose_device(args, parser)
    if device is None:
        return 1
    if not args.debug:
        # Each failing image gets our one line; OpenCV's own log lines about it would only add noise.
        import cv2.utils.logging

        cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_SILENT)

    enlarger = None

    def open_model(model_bytes):
        nonlocal enlarger
        enlarger = make_enlarger(model_bytes, device_id=device, provider=args.provider, half=args.half,
                                 cache_dir=args.cache_dir, tile=args.tile)

    plan = _plan(args, open_model)
    if plan.status is not None:
        return plan.status
    # TensorRT builds one static engine per input shape: tile x tile windows only.
    options = {**_upscale_options(args), "fixed_shape": args.provider == "tensorrt"}
    return upscale_here(plan, enlarger, options, video=_video_options(args))


def _run_upscale_on_ray(args, parser):
    """The same plan, skips, writes and exit status, with each image upscaled on the cluster."""
    if args.device is not None:
        parser.error("--device cannot be used with --ray: Ray gives each worker its GPU")
    if args.provider != "cuda" or args.half or args.cache_dir is not None:
        parser.error("--provider, --half and --cache-dir cannot be used with --ray yet: its workers run the "
                     "CUDA provider on the model as it is")
    try:
        import ray

        from . import distributed  # noqa: F401 - the extra's other half, checked before any work
    except ImportError as error:
        parser.error(f"--ray needs the ray extra (pip install 'tarnwell[ray]'): {error}")
    # The command itself upscales nothing: the probes on a CPU session are all it runs.
    plan = _plan(args)
    if plan.status is not None:
        return plan.status
    if not plan.pending:
        return plan.tally.finish()
    where = args.ray_address or "this machine"
    # Stdout carries the summary alone. Ray prints what it relays from its workers and raylets
    # (worker deaths, retries) on stdout: that goes to stderr with --debug, and nowhere otherwise.
    plan.tally.summary_file = sys.stdout
    with open(os.devnull, "w") as nowhere, contextlib.redirect_stdout(sys.stderr if args.debug else nowhere):
        try:
            connect(args.ray_address, quiet=not args.debug)
        except Exception as error:
            report(f"cannot join the Ray cluster at {quote_path(where)}", error, args.debug)
            return 1
        try:
            if not ray.cluster_resources().get("GPU") and not args.quiet:
                say("no GPU in the Ray cluster: its workers run on the host stand-in for CuPy, which is slow")
            return finish_run(plan, upscale_on_cluster(plan.model_bytes, plan.pending, _upscale_options(args),
                                                         note=plan.tally.note, video=_video_options(args)))
        except ValueError as error:  # a pool that the cluster cannot hold
            report("cannot start the Ray workers", error, args.debug)
            return 1
        finally:
            ray.shutdown()


def _plan(args, open_model=None):
    return plan_run(args.inputs, args.model, open_model, white=args.white, outdir=args.outdir, fmt=args.format,
                    force=args.force, debug=args.debug, quiet=args.quiet)


def _upscale_options(args):
    """The keywords of ``pipeline.upscale_to_bytes`` that the command line sets (all but ``ext``)."""
    return {"quality": args.quality, "tile": args.tile, "overlap": args.overlap, "alpha": args.alpha,
            "max_pixels": args.max_pixels}


def _video_options(args):
    """The keywords of ``batch.upscale_video_item`` that the command line sets."""
    return {"codec": args.codec, "crf": args.crf, "force": args.force}


def run_describe(args, parser):
    try:
        from .models import describe

        description = describe(args.model)
    except Exception as error:
        report(f"cannot describe model {quote_path(args.model)}", error, args.debug)
        return 1
    print(description)
    return 0


def _choose_device(args, parser):
    """Picks the GPU, or sets up the host stand-in when there is none, saying why.

    None (after saying why) when there is a GPU but ONNX Runtime cannot run on it:
    every frame would go through host memory.
    """
    from .pipeline import find_gpus, provider_problem, use_host_standin

    gpus = find_gpus()
    if gpus.count == 0:
        ignored = " (--device ignored)" if args.device is not None else ""
        if not args.quiet:
            say(f"no GPU found ({gpus.reason}): running on the host stand-in for CuPy, which is slow{ignored}")
        use_host_standin()
        return 0
    device = args.device or 0
    if device >= gpus.count:
        parser.error(f"--device {device}: this machine has {gpus.count} GPU{'s' if gpus.count > 1 else ''}")
    problem = provider_problem(args.provider)
    if problem is not None:
        say(f"a GPU was found, but {problem}")
        return None
    return device


def _positive_int(text):
    value = _int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}")
    return value


def _count(text):
    value = _int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number of 0 or more, got {text!r}")
    return value


def _quality(text):
    value = _int(text)
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError(f"expected a quality from 0 to 100, got {text!r}")
    return value


def _int(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None


def _white(text):
    return "auto" if text == "auto" else _positive_float(text)


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value
