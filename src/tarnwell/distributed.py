"""Upscaling image collections on a Ray cluster (the optional extra ``ray``).

:func:`upscale_dataset` maps a Ray Dataset through a pool of actors, each holding
one upscaler. The model bytes go to the object store once and every actor fetches
them when it starts, so a batch carries only images. Ray does the scheduling: one
actor per GPU, or CPU actors on the host stand-in where the cluster has no GPU.
Each image goes through the same steps as in the single-process command
(:func:`tarnwell.pipeline.upscale_to_bytes`), so the encoded bytes are the same.

:func:`run_upscale` is ``tarnwell upscale --ray``: the command's inputs, names,
writes and exit status, with the upscaling done on the cluster.
"""

import os
from pathlib import Path

import numpy as np
import ray

NAME, DATA, ERROR = "name", "data", "error"
# One image per call: images differ in size, and a slow one holds back no others.
_BATCH_SIZE = 1
_ENCODER_EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff"})


def upscale_dataset(dataset, model, *, tile=512, overlap=16, white=None, output="png",
                    num_gpus_per_worker=1, concurrency=None, quality=None, alpha="model"):
    """Upscale every image of ``dataset`` on a pool of Ray actors; returns a Dataset.

    Input rows carry ``"image"`` (an array in RGB(A) order, as ``ray.data.read_images``
    gives it) or ``"path"`` (a file that the workers read and decode as the command
    does, keeping 16-bit depth and alpha), and optionally ``"format"`` (that row's
    output format, in place of ``output``). ``model`` is a path or the bytes of an
    ONNX model; ``white`` prepares it for that white level first
    (:func:`tarnwell.models.prepare`). ``output`` is "png", "jpg" or "tiff";
    ``quality`` the JPEG quality; ``tile``, ``overlap`` and ``alpha`` go to
    :func:`tarnwell.upscale.tiled.upscale`.

    Output rows have ``"name"`` (the input row's ``"path"``, else its ``"name"``,
    else ""), ``"data"`` (the encoded file's bytes; empty when it failed) and
    ``"error"`` (None, or one line saying what went wrong with that image: a
    failing image never stops the job).

    Workers ask for ``num_gpus_per_worker`` GPUs each; on a cluster without GPUs
    they run as CPU actors on the host stand-in. ``concurrency`` is the number of
    workers, or a ``(min, max)`` pair for a pool that grows with the work. By
    default there is one worker per ``num_gpus_per_worker`` GPUs of the cluster;
    without GPUs the pool grows from one worker up to one per CPU, so that Ray
    keeps CPUs for reading the dataset.

    Settings that would fail every image raise ValueError here, before any work; a
    model that the workers cannot load fails the job when the pool starts.
    """
    from .pipeline import load_model
    from .upscale.tiled import ALPHA_MODES

    if tile <= 2 * overlap or overlap < 0:
        raise ValueError(f"tile ({tile}) must be larger than twice overlap ({overlap}), which cannot be negative")
    if alpha not in ALPHA_MODES:
        raise ValueError(f"alpha must be one of {', '.join(ALPHA_MODES)}, got {alpha!r}")
    ext = _extension(output)
    model_bytes = load_model(model, white=white)
    on_gpu = num_gpus_per_worker > 0 and ray.cluster_resources().get("GPU", 0) > 0
    if concurrency is None:
        concurrency = _default_concurrency(on_gpu, num_gpus_per_worker)
    if isinstance(concurrency, int):
        pool = ray.data.ActorPoolStrategy(size=concurrency)
    else:
        smallest, largest = concurrency
        pool = ray.data.ActorPoolStrategy(min_size=smallest, max_size=largest)
    options = {"tile": tile, "overlap": overlap, "quality": quality, "alpha": alpha}
    return dataset.map_batches(
        ImageUpscaler,
        fn_constructor_args=(ray.put(model_bytes), on_gpu, ext, options),
        batch_size=_BATCH_SIZE,
        batch_format="numpy",
        compute=pool,
        num_gpus=num_gpus_per_worker if on_gpu else 0,
        num_cpus=None if on_gpu else 1,
    )


def _default_concurrency(on_gpu, num_gpus_per_worker):
    resources = ray.cluster_resources()
    if on_gpu:
        return max(1, int(resources["GPU"] // num_gpus_per_worker))
    return 1, max(1, int(resources.get("CPU", 1)))


def _extension(output):
    """The encoder's extension for a format name ("png", "jpg", "tiff") or an output's suffix."""
    from .io.files import FORMAT_EXTENSIONS

    ext = "." + str(output).lower().lstrip(".")
    ext = FORMAT_EXTENSIONS.get(ext[1:], ext)
    if ext not in _ENCODER_EXTENSIONS:
        raise ValueError(f"unknown output format {output!r} (expected one of {', '.join(FORMAT_EXTENSIONS)})")
    return ext


class ImageUpscaler:
    """The state of one :func:`upscale_dataset` actor: one upscaler, kept for every batch."""

    def __init__(self, model, on_gpu, ext, options):
        from . import pipeline

        if not on_gpu:
            pipeline.use_host_standin()  # before the native modules are first imported
        if isinstance(model, ray.ObjectRef):
            model = ray.get(model)
        # Ray gives each GPU actor its own device, which the actor sees as device 0.
        self._enlarger = pipeline.make_enlarger(model, device_id=0)
        self._upscale = pipeline.upscale_to_bytes
        self._ext = ext
        self._options = options

    def __call__(self, batch):
        names = _names(batch)
        images, paths, formats = batch.get("image"), batch.get("path"), batch.get("format")
        data, errors = [], []
        for index in range(len(names)):
            try:
                ext = self._ext if formats is None else _extension(formats[index])
                image = Path(str(paths[index])).read_bytes() if images is None else _bgr(images[index])
                data.append(self._upscale(self._enlarger, image, ext=ext, **self._options))
                errors.append(None)
            except Exception as error:  # noqa: BLE001 - the row reports it and the job goes on
                data.append(b"")
                errors.append(error_line(error))
        return {NAME: np.array(names, dtype=object), DATA: np.array(data, dtype=object),
                ERROR: np.array(errors, dtype=object)}


def _names(batch):
    for column in ("path", "name"):
        if column in batch:
            return [str(value) for value in batch[column]]
    return [""] * len(next(iter(batch.values())))


def _bgr(image):
    """RGB(A) as Ray's image reader gives it, to the BGR(A) order of tarnwell's images."""
    image = np.asarray(image)
    if image.ndim == 3 and image.shape[2] in (3, 4):
        image = image[..., [2, 1, 0, 3][: image.shape[2]]]
    return np.ascontiguousarray(image)


def error_line(error):
    """What the command prints about a failed image: the first line of its message."""
    from .cli import _reason

    return _reason(error)


# --- tarnwell upscale --ray ----------------------------------------------------------------

class ImageFailed(Exception):
    """An image that failed on a worker; its message is the worker's line about it."""


def run_upscale(args, parser):
    """``tarnwell upscale --ray ADDRESS``: the single-process command's inputs, plan,
    skips, writes and exit status, with each image upscaled on the cluster."""
    import onnxruntime

    from .cli import _report, _say, finish_run, plan_run, upscale_options
    from .pipeline import model_scale

    if args.device is not None:
        parser.error("--device cannot be used with --ray: Ray gives each worker its GPU")
    # The command itself upscales nothing: a CPU session is enough to read the scale.
    run = plan_run(args, lambda model_bytes: model_scale(
        onnxruntime.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])))
    if isinstance(run, int):
        return run
    tally, plan, pending, model_bytes = run
    if not pending:
        return tally.finish(quiet=args.quiet)

    try:
        connect(args.ray, quiet=not args.debug)
    except Exception as error:
        _report(f"cannot join the Ray cluster at {args.ray}", error, args.debug)
        return 1
    try:
        if not ray.cluster_resources().get("GPU"):
            _say("no GPU in the Ray cluster: its workers run on the host stand-in for CuPy, which is slow")
        return finish_run(args, tally, plan, pending, upscale_on_cluster(model_bytes, pending, upscale_options(args)))
    finally:
        ray.shutdown()


def connect(address, *, quiet=True):
    """Join the cluster at ``address``; "auto" and "local" join the one running on this
    machine or start one."""
    import logging
    import warnings

    options = {"include_dashboard": False} if address in ("auto", "local") else {}
    with warnings.catch_warnings():
        # Ray's own start-up and Data context set some of Ray's deprecated fields.
        warnings.simplefilter("ignore", DeprecationWarning)
        ray.init(address=None if address in ("auto", "local") else address,
                 logging_level=logging.WARNING if quiet else logging.INFO, log_to_driver=not quiet, **options)
        context = ray.data.DataContext.get_current()
    # The command draws its own progress bar; Ray's would interleave with it.
    context.enable_progress_bars = False
    context.print_on_execution_start = False
    if quiet:
        logging.getLogger("ray.data").setLevel(logging.WARNING)
    logging.getLogger("ray.data._internal.progress").addFilter(
        lambda record: not record.getMessage().startswith("Progress bars disabled"))


def upscale_on_cluster(model_bytes, items, options):
    """Upscales the planned items on the connected cluster, in the order they finish.

    Yields ``(item, outcome)`` as ``cli.upscale_each`` does: the encoded bytes, or an
    ImageFailed with the worker's line about that image.
    """
    # Workers read the inputs themselves, from their own working folder.
    by_name = {os.path.abspath(item.source.path): item for item in items}
    rows = [{"path": name, "format": by_name[name].output.suffix} for name in by_name]
    dataset = ray.data.from_items(rows)
    for row in upscale_dataset(dataset, model_bytes, **options).iter_rows():
        item = by_name[row[NAME]]
        yield item, (row[DATA] if row[ERROR] is None else ImageFailed(row[ERROR]))
