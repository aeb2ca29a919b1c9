"""The ``tarnwell`` command: upscale image files and folders with an ONNX model.

    tarnwell upscale MODEL INPUT... [-o OUTDIR] [--tile N] [--overlap N] [--alpha model|cubic]
                     [--format png|jpg|tiff] [--quality N] [--device N] [--white W]
                     [--force] [--quiet] [--debug]
    tarnwell describe MODEL [--debug]

Exit status: 0 when every image was upscaled (or its output was already there), 1
when any image or the model failed, 2 for usage errors.
"""

import argparse
import sys
import traceback

from tqdm import tqdm

from . import __version__

EPILOG = """\
outputs:
  NAME.SUFFIX upscaled xS is written as NAME.xS.EXT beside the input, or under OUTDIR
  (mirroring the tree below each input folder). EXT is --format's, or by default the
  input's own for PNG, JPEG and TIFF inputs, and .png for other types. Existing outputs
  are kept (and reported as skipped) unless --force is given; in folders, earlier
  outputs are not taken as inputs again.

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
        _say("interrupted")
        return 130


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tarnwell", description="Upscale images with ONNX super-resolution models on the GPU.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--debug", action="store_true", help="show the traceback of every failure")

    upscale = commands.add_parser(
        "upscale", parents=[common], help="upscale image files and folders",
        description="Upscale image files, and folders of them (recursively), with an ONNX model.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    upscale.add_argument("model", metavar="MODEL", help="ONNX model file")
    upscale.add_argument("inputs", metavar="INPUT", nargs="+", help="image file or folder")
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
    upscale.add_argument("--force", action="store_true", help="replace existing outputs")
    upscale.add_argument("-q", "--quiet", action="store_true", help="no progress bars and no summary")
    upscale.add_argument("--ray", nargs="?", const="auto", metavar="ADDRESS",
                         help="upscale on a Ray cluster (the ray extra): one worker per GPU; ADDRESS joins "
                              "that cluster, 'auto' or 'local' (the default) joins or starts one on this machine")
    upscale.set_defaults(run=run_upscale, parser=upscale)

    describe = commands.add_parser(
        "describe", parents=[common], help="show a model's scale, channels, layout and element type",
        description="Show what tarnwell finds in an ONNX model.")
    describe.add_argument("model", metavar="MODEL", help="ONNX model file")
    describe.set_defaults(run=run_describe, parser=describe)
    return parser


def run_upscale(args, parser):
    from .pipeline import make_enlarger, model_scale

    if args.tile <= 2 * args.overlap:
        parser.error(f"--tile ({args.tile}) must be larger than twice --overlap ({args.overlap})")
    if args.ray is not None:
        return _run_upscale_on_ray(args, parser)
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

    run = plan_run(args, open_model)
    if isinstance(run, int):
        return run
    tally, plan, pending, _ = run
    show = progress_shown(args)
    outcomes = upscale_each(enlarger, pending, upscale_options(args), show_tiles=show)
    return finish_run(args, tally, plan, pending, outcomes)


def plan_run(args, open_model):
    """The opening that ``upscale`` shares with ``upscale --ray``: the inputs found, the
    model loaded, the outputs planned and those already there skipped.

    ``open_model(model_bytes)`` returns the model's scale. Returns ``(tally, plan,
    pending, model_bytes)``, or the exit status when there is nothing left to do.
    """
    from .io.files import find_images, plan_outputs
    from .pipeline import load_model

    tally = Tally(debug=args.debug)
    sources, problems = find_images(args.inputs)
    for path, message in problems:
        tally.failed(path, message)
    if not sources:
        return tally.finish(quiet=args.quiet)
    try:
        model_bytes = load_model(args.model, white=args.white)
        scale = open_model(model_bytes)
    except Exception as error:
        _report(f"cannot load model {args.model}", error, args.debug)
        return 1
    plan, clashes = plan_outputs(sources, scale=scale, outdir=args.outdir, fmt=args.format)
    for path, message in clashes:
        tally.failed(path, message)
    return tally, plan, tally.skip_existing(plan, force=args.force), model_bytes


def progress_shown(args):
    """Progress bars are for a person at a terminal."""
    return not args.quiet and sys.stdout.isatty() and sys.stderr.isatty()


def finish_run(args, tally, plan, pending, outcomes):
    """Writes each ``(item, bytes | exception)`` of ``outcomes`` as it comes, under a
    progress bar over the plan; returns the exit status."""
    with tqdm(total=len(plan), initial=len(plan) - len(pending), unit="image", disable=not progress_shown(args),
              file=sys.stderr, dynamic_ncols=True) as bar:
        for item, outcome in outcomes:
            tally.finish_item(item, outcome, force=args.force)
            bar.update()
    return tally.finish(quiet=args.quiet)


def _run_upscale_on_ray(args, parser):
    try:
        from .distributed import run_upscale
    except ImportError as error:
        parser.error(f"--ray needs the ray extra (pip install 'tarnwell[ray]'): {error}")
    return run_upscale(args, parser)


def upscale_options(args):
    """The keywords of ``pipeline.upscale_to_bytes`` that the command line sets (all but ``ext``)."""
    return {"quality": args.quality, "tile": args.tile, "overlap": args.overlap, "alpha": args.alpha}


def upscale_each(enlarger, items, options, *, show_tiles=False):
    """Upscales the planned items one after another in this process.

    Yields ``(item, outcome)``: the encoded bytes, or the exception that stopped
    that image (the others go on). The output's extension picks the format.
    """
    from .pipeline import upscale_to_bytes

    for item in items:
        tiles = _TileBar(show_tiles)
        try:
            yield item, upscale_to_bytes(enlarger, item.source.path.read_bytes(), ext=item.output.suffix,
                                         progress=tiles, **options)
        except Exception as error:
            yield item, error
        finally:
            tiles.close()


class Tally:
    """What happened to each input, reported as it happens, and the exit status."""

    def __init__(self, *, debug=False):
        self.debug = debug
        self.written = self.skipped = self.failures = 0

    def failed(self, where, error):
        """One line on stderr for ``where`` (a path); ``error`` is an exception or a message."""
        if isinstance(error, BaseException):
            _report(str(where), error, self.debug)
        else:
            _say(f"{where}: {error}")
        self.failures += 1

    def skip(self, item):
        _say(f"{item.source.path}: skipped, {item.output} exists (--force replaces it)")
        self.skipped += 1

    def skip_existing(self, plan, *, force):
        """The planned items still to do: without ``force``, those whose output exists are skipped."""
        pending = []
        for item in plan:
            if not force and item.output.exists():
                self.skip(item)
            else:
                pending.append(item)
        return pending

    def finish_item(self, item, outcome, *, force):
        """Writes an item's encoded bytes, or reports the exception that stopped it."""
        from .io.files import OutputExistsError, write_output

        if isinstance(outcome, BaseException):
            self.failed(item.source.path, outcome)
            return
        try:
            write_output(item.output, outcome, force=force)
        except OutputExistsError:
            self.skip(item)  # appeared while this image was upscaled
        except Exception as error:
            self.failed(item.source.path, error)
        else:
            self.written += 1

    def finish(self, *, quiet=False):
        """Prints the summary (unless ``quiet``) and gives the exit status."""
        if not quiet:
            print(f"{self.written} written, {self.skipped} skipped, {self.failures} failed")
        return 1 if self.failures else 0


def run_describe(args, parser):
    try:
        from .models import describe

        description = describe(args.model)
    except Exception as error:
        _report(f"cannot describe model {args.model}", error, args.debug)
        return 1
    print(description)
    return 0


def _choose_device(args, parser):
    """Picks the GPU, or sets up the host stand-in when there is none."""
    from .pipeline import gpu_count, use_host_standin

    count = gpu_count()
    if count == 0:
        ignored = " (--device ignored)" if args.device is not None else ""
        _say(f"no GPU found: running on the host stand-in for CuPy, which is slow{ignored}")
        use_host_standin()
        return 0
    device = args.device or 0
    if device >= count:
        parser.error(f"--device {device}: this machine has {count} GPU{'s' if count > 1 else ''}")
    return device


class _TileBar:
    """The tiled upscale's progress callback: a second bar, for images of more than one tile."""

    def __init__(self, show):
        self.show = show
        self.bar = None

    def __call__(self, done, total):
        if not self.show or total <= 1:
            return
        if self.bar is None:
            self.bar = tqdm(total=total, unit="tile", leave=False, position=1, file=sys.stderr, dynamic_ncols=True)
        self.bar.update(done - self.bar.n)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _say(message):
    tqdm.write(f"tarnwell: {message}", file=sys.stderr)


def _report(where, error, debug):
    """One line on stderr for a failure; its traceback first with --debug."""
    if debug:
        tqdm.write("".join(traceback.format_exception(error)).rstrip(), file=sys.stderr)
    _say(f"{where}: {_reason(error)}")


def _reason(error):
    if isinstance(error, ModuleNotFoundError) and error.name == "onnx":
        return "this needs the onnx package: pip install 'tarnwell[models]'"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[0] if lines else type(error).__name__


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
