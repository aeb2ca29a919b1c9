"""The ``tarnwell`` command: upscale image and video files and folders with an ONNX model.

    tarnwell upscale MODEL INPUT... [-o OUTDIR] [--tile N] [--overlap N] [--alpha model|cubic]
                     [--format png|jpg|tiff] [--quality N] [--device N] [--white W]
                     [--codec h264|h265|av1|vp9|ffv1] [--crf N]
                     [--force] [--quiet] [--debug] [--ray] [--ray-address ADDR]
    tarnwell describe MODEL [--debug]

Exit status: 0 when every image was upscaled (or its output was already there), 1
when any image or the model failed, 2 for usage errors.
"""

import argparse
import sys

from . import __version__
from .batch import connect, finish_run, plan_run, progress_shown, upscale_each, upscale_on_cluster
from .failures import report, say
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
    try:
        return args.run(args, args.parser)
    except KeyboardInterrupt:
        say("interrupted")
        return 130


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
    upscale.add_argument("--quality", type=_quality, metavar="N", help="JPEG quality 0-100 (default: 100)")
    upscale.add_argument("--device", type=_count, metavar="N", help="GPU to run on (default: 0)")
    upscale.add_argument("--white", type=_positive_float, metavar="W",
                         help="the model's white level, usually 1 or 255: adapt the model to 0-255 "
                              "samples first (default: use the model as it is)")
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
    if args.ray or args.ray_address is not None:
        return _run_upscale_on_ray(args, parser)
    return _run_upscale_here(args, parser)


def _run_upscale_here(args, parser):
    from .pipeline import make_enlarger, model_scale

    device = _choose_device(args, parser)
    if not args.debug:
        # Each failing image gets our one line; OpenCV's own log lines about it would only add noise.
        import cv2.utils.logging

        cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_SILENT)

    enlarger = None

    def open_model(model_bytes):
        nonlocal enlarger
        enlarger = make_enlarger(model_bytes, device_id=device)
        return model_scale(enlarger.session)

    plan = _plan(args, open_model)
    if plan.status is not None:
        return plan.status
    outcomes = upscale_each(enlarger, plan.pending, _upscale_options(args), show_tiles=progress_shown(args.quiet),
                            video=_video_options(args))
    return finish_run(plan, outcomes)


def _run_upscale_on_ray(args, parser):
    """The same plan, skips, writes and exit status, with each image upscaled on the cluster."""
    if args.device is not None:
        parser.error("--device cannot be used with --ray: Ray gives each worker its GPU")
    try:
        import ray

        from . import distributed  # noqa: F401 - the extra's other half, checked before any work
    except ImportError as error:
        parser.error(f"--ray needs the ray extra (pip install 'tarnwell[ray]'): {error}")
    import onnxruntime

    from .pipeline import model_scale

    # The command itself upscales nothing: a CPU session is enough to read the scale.
    plan = _plan(args, lambda model_bytes: model_scale(
        onnxruntime.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])))
    if plan.status is not None:
        return plan.status
    if not plan.pending:
        return plan.tally.finish()
    where = args.ray_address or "this machine"
    try:
        connect(args.ray_address, quiet=not args.debug)
    except Exception as error:
        report(f"cannot join the Ray cluster at {where}", error, args.debug)
        return 1
    try:
        if not ray.cluster_resources().get("GPU"):
            say("no GPU in the Ray cluster: its workers run on the host stand-in for CuPy, which is slow")
        return finish_run(plan, upscale_on_cluster(plan.model_bytes, plan.pending, _upscale_options(args),
                                                   video=_video_options(args)))
    finally:
        ray.shutdown()


def _plan(args, open_model):
    return plan_run(args.inputs, args.model, open_model, white=args.white, outdir=args.outdir, fmt=args.format,
                    force=args.force, debug=args.debug, quiet=args.quiet)


def _upscale_options(args):
    """The keywords of ``pipeline.upscale_to_bytes`` that the command line sets (all but ``ext``)."""
    return {"quality": args.quality, "tile": args.tile, "overlap": args.overlap, "alpha": args.alpha}


def _video_options(args):
    """The keywords of ``batch.upscale_video_item`` that the command line sets."""
    return {"codec": args.codec, "crf": args.crf, "force": args.force}


def run_describe(args, parser):
    try:
        from .models import describe

        description = describe(args.model)
    except Exception as error:
        report(f"cannot describe model {args.model}", error, args.debug)
        return 1
    print(description)
    return 0


def _choose_device(args, parser):
    """Picks the GPU, or sets up the host stand-in when there is none."""
    from .pipeline import gpu_count, use_host_standin

    count = gpu_count()
    if count == 0:
        ignored = " (--device ignored)" if args.device is not None else ""
        say(f"no GPU found: running on the host stand-in for CuPy, which is slow{ignored}")
        use_host_standin()
        return 0
    device = args.device or 0
    if device >= count:
        parser.error(f"--device {device}: this machine has {count} GPU{'s' if count > 1 else ''}")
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


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value
