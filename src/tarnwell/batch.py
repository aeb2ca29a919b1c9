"""A run of the ``upscale`` command over image files, shared by its two front ends.

Planning (inputs found, model loaded, outputs named, existing ones skipped), the
writes and the tally are the same whether the images are upscaled in this process
(:func:`upscale_each`) or on a Ray cluster (:func:`upscale_on_cluster`). Everything
here takes plain values: the command line is the command's business.
"""

import contextlib
import os
import sys
import threading
from dataclasses import dataclass

from tqdm import tqdm

from .failures import report, say, stderr_set_apart
from .video import WRITTEN, run_video


@dataclass
class Plan:
    """What :func:`plan_run` found. ``status`` is the exit status when the run is over
    already (no inputs, or the model failed), None when ``pending`` is to be done."""

    tally: "Tally"
    items: list
    pending: list
    model_bytes: bytes | None = None
    status: int | None = None


def plan_run(inputs, model, open_model=None, *, white="auto", outdir=None, fmt=None, force=False, debug=False,
             quiet=False):
    """The inputs found, the model loaded and probed, the outputs planned and those
    already there skipped (unless ``force``); problems are reported as they are found.

    The model is probed before any image is read, on a CPU session: ``white`` "auto"
    finds its white level (:func:`tarnwell.models.find_white`) and prepares a 0-1
    model, saying once what it chose (unless ``quiet``); a number forces that white
    level (:func:`tarnwell.pipeline.load_model`); then the scale is probed
    (:func:`tarnwell.pipeline.model_scale`): on the GPU one run would cost a cuDNN
    algorithm search, or a whole TensorRT engine build. ``open_model(model_bytes)``, when given,
    is called with the bytes ready to upscale (the command makes its upscaler there).
    ``outdir`` and ``fmt`` name the outputs (:func:`tarnwell.io.files.plan_outputs`).
    """
    from .io.files import find_images, plan_outputs, quote_path
    from .pipeline import model_scale

    tally = Tally(debug=debug, force=force, quiet=quiet)
    sources, problems = find_images(inputs, outdir=outdir)
    for path, message in problems:
        tally.failed(path, message)
    if not sources:
        return Plan(tally, [], [], status=tally.finish())
    try:
        model_bytes = _fit_white(model, white, quiet)
        scale = model_scale(model_bytes)
        if open_model is not None:
            open_model(model_bytes)
    except Exception as error:
        report(f"cannot load model {quote_path(model)}", error, debug)
        return Plan(tally, [], [], status=1)
    items, clashes = plan_outputs(sources, scale=scale, outdir=outdir, fmt=fmt)
    for path, message in clashes:
        tally.failed(path, message)
    return Plan(tally, items, tally.skip_existing(items), model_bytes)


def _fit_white(model, white, quiet):
    """The model's bytes on the 0-255 convention: ``white`` forced, or with "auto" found."""
    from . import models
    from .pipeline import load_model

    if white != "auto":
        return load_model(model, white=white)
    model_bytes = load_model(model)
    level = models.find_white(model_bytes, timeout=models.PROBE_TIMEOUT)
    if level.white == 1.0:
        model_bytes = models.prepare(model_bytes, white=1.0)
    if not quiet:
        done = ", adapted to 0-255 samples" if level.white == 1.0 else ""
        say(f"model white level: {level}{done}")
    return model_bytes


def progress_shown(quiet):
    """Progress bars are for a person at a terminal."""
    return not quiet and sys.stdout.isatty() and sys.stderr.isatty()


def finish_run(plan, outcomes):
    """Writes each ``(item, bytes | exception)`` of ``outcomes`` as it comes, under a
    progress bar over the plan; returns the exit status."""
    tally = plan.tally
    try:
        with tqdm(total=len(plan.items), initial=len(plan.items) - len(plan.pending), unit="image",
                  disable=not progress_shown(tally.quiet), file=sys.stderr, dynamic_ncols=True) as bar:
            for item, outcome in outcomes:
                tally.finish_item(item, outcome)
                bar.update()
    finally:
        # Stopped part way (Ctrl-C while writing): the run's threads end here, not when collected.
        close = getattr(outcomes, "close", None)
        if close is not None:
            close()
    return tally.finish()


def upscale_here(plan, enlarger, options, *, video=None):
    """The planned items upscaled in this process and written (:func:`upscale_each` and
    :func:`finish_run`), saying what the command says; returns the exit status.

    Unless the tally is for ``debug``, what the image libraries print to fd 2 goes
    nowhere: fd 2 is silenced once for the run, not per call, which would make every
    decoder and encoder wait for the others. With ``debug`` each call's text is
    captured and said about its image (:meth:`Tally.codec_log`).
    """
    tally = plan.tally
    with stderr_set_apart(silence_fd2=not tally.debug):
        outcomes = upscale_each(enlarger, plan.pending, options, show_tiles=progress_shown(tally.quiet),
                                note=tally.note, codec_log=tally.codec_log if tally.debug else None, video=video)
        return finish_run(plan, outcomes)


def upscale_each(enlarger, items, options, *, show_tiles=False, note=None, codec_log=None, video=None):
    """Upscales the planned items in this process, in their order.

    ``options`` are keywords of :func:`tarnwell.pipeline.upscale_to_bytes` (all but
    ``ext``: the output's extension picks the format). Yields ``(item, outcome)``: the
    encoded bytes, or the exception that stopped that image (the others go on).
    Consecutive images go through one pipelined run (:func:`tarnwell.engine.run`):
    while one is in the model, the next ones are read and decoded and the ones before
    encoded. Each video goes through :func:`upscale_video_item` with ``video``'s
    keywords, in its place, with no image in flight.

    What is said about an item is said as its outcome is yielded, in the order a run of
    one image after another gives: what the image libraries wrote to fd 2 for it goes
    to ``codec_log(item, text)`` (None: fd 2 is left alone; the capture is one call at a
    time, see :func:`tarnwell.failures.fd2_captured`, so keep Python's stderr off fd 2
    meanwhile with :func:`tarnwell.failures.stderr_set_apart`), then the warnings about
    it (what the format loses, and RuntimeWarning such as the model's NaN) go to
    ``note(item, message, once=...)`` when given (``once`` for a loss). Other warnings
    take their filters as usual: one that is an error fails that image only.
    """
    import itertools

    from .io.files import is_video

    for clips, group in itertools.groupby(items, key=lambda item: is_video(item.source.path)):
        if clips:
            for item in group:
                yield item, upscale_video_item(enlarger, item, options, **(video or {}), show=show_tiles, note=note)
        else:
            yield from _upscale_images(enlarger, list(group), options, show_tiles, note, codec_log)


class _Image:
    """A planned image on its way through the engine, with what was found to say about it."""

    __slots__ = ("item", "logs", "notes", "icc_profile")

    def __init__(self, item):
        self.item = item
        self.logs = []  # texts the image libraries wrote to fd 2
        self.notes = []  # (message, once)
        self.icc_profile = None


class _ImageWarnings:
    """``warnings.showwarning`` for a pipelined run: the warnings about an image, raised
    in a stage while that image is the thread's current one, go to its notes; any other
    to the ``showwarning`` it replaces."""

    def __init__(self, show):
        self._show = show
        self._current = threading.local()

    @contextlib.contextmanager
    def about(self, image):
        self._current.image = image
        try:
            yield
        finally:
            self._current.image = None

    def __call__(self, message, category, filename, lineno, file=None, line=None):
        from .pipeline import FormatLossWarning

        image = getattr(self._current, "image", None)
        if image is not None and issubclass(category, (FormatLossWarning, RuntimeWarning)):
            image.notes.append((str(message), issubclass(category, FormatLossWarning)))
        else:
            self._show(message, category, filename, lineno, file, line)


@contextlib.contextmanager
def _image_warnings(route):
    """An :class:`_ImageWarnings` in place for the block (when ``route``). The warnings
    module's state is the process's: this is entered once, in the consuming thread,
    around the whole run, never per image in the stage threads."""
    import warnings

    from .pipeline import FormatLossWarning

    with warnings.catch_warnings():
        router = _ImageWarnings(warnings.showwarning)
        if route:
            warnings.showwarning = router
            # Every time, not once per place in the code: each image gets its own line.
            warnings.simplefilter("always", FormatLossWarning)
            warnings.simplefilter("always", RuntimeWarning)
        yield router


def _upscale_images(enlarger, items, options, show_tiles, note, codec_log):
    """:func:`upscale_each` for images only: one pipelined run of ``items``."""
    from . import engine
    from .io.encode import losses

    options = dict(options)
    quality, max_pixels = options.pop("quality", None), options.pop("max_pixels", None)

    def logged(image):
        return None if codec_log is None else image.logs.append

    def decode(image):
        with warnings_to.about(image):
            decoded = engine.decode_file(image.item.source.path.read_bytes(), max_pixels=max_pixels,
                                         codec_log=logged(image))
        image.icc_profile = decoded.icc_profile
        return decoded.image

    def upscale(image, pixels):
        # The one model thread: the bar is that of the image in the model.
        tiles = _TileBar(show_tiles)
        try:
            with warnings_to.about(image):
                return engine.upscale_image(enlarger, pixels, ext=image.item.output.suffix, progress=tiles,
                                            **options)
        finally:
            tiles.close()

    def encode(image, pixels):
        ext = image.item.output.suffix
        with warnings_to.about(image):
            image.notes.extend((line, True) for line in losses(pixels, ext, icc_profile=image.icc_profile))
            return engine.encode_image(pixels, ext, quality, icc_profile=image.icc_profile, codec_log=logged(image))

    with _image_warnings(note is not None) as warnings_to, \
            engine.run([_Image(item) for item in items], decode=decode, upscale=upscale, encode=encode,
                       device=enlarger.device_id) as outcomes:
        for image, outcome in outcomes:
            for text in image.logs:
                codec_log(image.item, text)
            for message, once in image.notes if note is not None else ():
                note(image.item, message, once=once)
            yield image.item, outcome


def upscale_video_item(enlarger, item, options, *, codec=None, crf=None, force=False, show=False, note=None):
    """Upscales one planned video into its output (:func:`tarnwell.video.run_video`), under a bar of
    frames when ``show``. Returns WRITTEN, or the exception that stopped it (nothing is
    left then); what the output could not keep goes to ``note(item, message)``."""
    frames = _FrameBar(show)
    try:
        outcome, notes = run_video(enlarger, item.source.path, item.output, tile=options["tile"],
                                   overlap=options["overlap"], codec=codec, crf=crf, force=force, progress=frames)
    finally:
        frames.close()
    for message in notes if note is not None else ():
        note(item, message)
    return outcome


class ImageFailed(Exception):
    """An image that failed on a Ray worker; its message is the worker's line about it."""


def connect(address=None, *, quiet=True):
    """Join the Ray cluster at ``address``, or with None the one running on this machine,
    starting one if there is none."""
    import logging
    import warnings

    import ray

    options = {"include_dashboard": False} if address is None else {}
    with warnings.catch_warnings():
        # Ray's own start-up and Data context set some of Ray's deprecated fields.
        warnings.simplefilter("ignore", DeprecationWarning)
        ray.init(address=address, logging_level=logging.WARNING if quiet else logging.INFO,
                 log_to_driver=not quiet, **options)
        context = ray.data.DataContext.get_current()
    # The command draws its own progress bar; Ray's would interleave with it.
    context.enable_progress_bars = False
    context.print_on_execution_start = False
    if quiet:
        logging.getLogger("ray.data").setLevel(logging.WARNING)
    logging.getLogger("ray.data._internal.progress").addFilter(
        lambda record: not record.getMessage().startswith("Progress bars disabled"))


def upscale_on_cluster(model_bytes, items, options, *, note=None, video=None):
    """Upscales the planned items on the connected Ray cluster, in the order they finish.

    Yields ``(item, outcome)`` as :func:`upscale_each` does: the encoded bytes, or an
    ImageFailed with the worker's line about that image. What a format lost goes to
    ``note(item, message, once=True)`` as in :func:`upscale_each`. Videos come after
    the images, one per worker (:func:`_videos_on_cluster`, with ``video``'s keywords).
    """
    from .io.files import is_video

    videos = [item for item in items if is_video(item.source.path)]
    items = [item for item in items if not is_video(item.source.path)]
    if not items:
        yield from _videos_on_cluster(model_bytes, videos, options, video or {}, note)
        return
    import ray

    from .distributed import DATA, ERROR, KEY, LOSSES, upscale_dataset

    # Workers read the inputs themselves, from their own working folder. Rows are keyed by
    # output: two inputs may share a path relative to their folders, never an output.
    by_output = {os.path.abspath(item.output): item for item in items}
    rows = [{"path": os.path.abspath(item.source.path), "format": item.output.suffix, KEY: key}
            for key, item in by_output.items()]
    dataset = ray.data.from_items(rows)
    # Nothing but the workers runs on the cluster: the rows are in the object store already,
    # and the results go straight to this process.
    for row in upscale_dataset(dataset, model_bytes, spare_cpus=0, **options).iter_rows():
        item = by_output[row[KEY]]
        for message in row[LOSSES] if note is not None and row[LOSSES] is not None else ():
            note(item, message, once=True)
        yield item, (row[DATA] if row[ERROR] is None else ImageFailed(row[ERROR]))
    yield from _videos_on_cluster(model_bytes, videos, options, video or {}, note)


def _videos_on_cluster(model_bytes, items, options, video, note):
    """Each planned video upscaled by a worker of its own, which writes the output itself
    (:func:`tarnwell.distributed.upscale_videos`); yields ``(item, outcome)`` as each ends."""
    from .distributed import upscale_videos
    from .io.files import OutputExistsError

    if not items:
        return
    jobs = [{"source": os.path.abspath(item.source.path), "target": os.path.abspath(item.output), **video}
            for item in items]
    for index, result in upscale_videos(jobs, model_bytes, tile=options["tile"], overlap=options["overlap"]):
        item = items[index]
        for message in result["notes"] if note is not None else ():
            note(item, message)
        if result["exists"]:
            yield item, OutputExistsError(f"{item.output} exists")
        elif result["error"] is not None:
            yield item, ImageFailed(result["error"])
        else:
            yield item, WRITTEN


class Tally:
    """What happened to each input, reported as it happens, and the exit status.

    ``force`` replaces existing outputs, ``quiet`` leaves out the summary and ``debug``
    shows each failure's traceback. The summary goes to ``summary_file`` (None: the
    standard output of the moment).
    """

    def __init__(self, *, debug=False, force=False, quiet=False):
        self.debug, self.force, self.quiet = debug, force, quiet
        self.summary_file = None
        self.written = self.skipped = self.failures = 0
        self._noted = set()

    def failed(self, where, error):
        """One line on stderr for ``where`` (a path); ``error`` is an exception or a message."""
        from .io.files import quote_path

        if isinstance(error, BaseException):
            report(quote_path(where), error, self.debug)
        else:
            say(f"{quote_path(where)}: {error}")
        self.failures += 1

    def skip(self, item):
        from .io.files import quote_path

        if not self.quiet:
            say(f"{quote_path(item.source.path)}: skipped, {quote_path(item.output)} exists (--force replaces it)")
        self.skipped += 1

    def note(self, item, message, *, once=False):
        """A warning about an image, unless ``quiet``; with ``once`` (a format's loss), only
        the first time in the run."""
        from .io.files import quote_path

        if self.quiet or (once and message in self._noted):
            return
        self._noted.add(message)
        say(f"{quote_path(item.source.path)}: {message}")

    def codec_log(self, item, text):
        """What an image library printed about an image: shown only with ``debug``."""
        from .io.files import quote_path

        if self.debug:
            for line in text.splitlines():
                if line.strip():
                    say(f"{quote_path(item.source.path)}: {line.strip()}")

    def skip_existing(self, items):
        """The planned items still to do: without ``force``, those whose output exists are skipped."""
        pending = []
        for item in items:
            if not self.force and item.output.exists():
                self.skip(item)
            else:
                pending.append(item)
        return pending

    def finish_item(self, item, outcome):
        """Writes an item's encoded bytes, or reports the exception that stopped it."""
        from .io.files import OutputExistsError, write_output

        if outcome is WRITTEN:
            self.written += 1
            return
        if isinstance(outcome, OutputExistsError):
            self.skip(item)  # a video's output, which appeared while it was upscaled
            return
        if isinstance(outcome, BaseException):
            self.failed(item.source.path, outcome)
            return
        try:
            write_output(item.output, outcome, force=self.force)
        except OutputExistsError:
            self.skip(item)  # appeared while this image was upscaled
        except Exception as error:
            self.failed(item.source.path, error)
        else:
            self.written += 1

    def finish(self):
        """Prints the summary (unless ``quiet``) and gives the exit status."""
        if not self.quiet:
            print(f"{self.written} written, {self.skipped} skipped, {self.failures} failed", file=self.summary_file)
        return 1 if self.failures else 0


class _TileBar:
    """The tiled upscale's progress callback: a second bar, for images of more than one tile."""

    unit = "tile"

    def __init__(self, show):
        self.show = show
        self.bar = None

    def __call__(self, done, total):
        if total > 1:
            self._advance(done, total)

    def _advance(self, done, total):
        if not self.show:
            return
        if self.bar is None:
            self.bar = tqdm(total=total, unit=self.unit, leave=False, position=1, file=sys.stderr, dynamic_ncols=True)
        self.bar.update(done - self.bar.n)

    def close(self):
        if self.bar is not None:
            self.bar.close()


class _FrameBar(_TileBar):
    """upscale_video's progress callback: the second bar counts frames, with their rate and the time left."""

    unit = "frame"

    def __call__(self, state):
        self._advance(state.done, state.total)
