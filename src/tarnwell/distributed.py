"""Upscaling image collections on a Ray cluster (the optional extra ``ray``).

:func:`upscale_dataset` maps a Ray Dataset through a pool of actors, each holding
one upscaler. The model bytes go to the object store once and every actor fetches
them when it starts, so a batch carries only images. Ray does the scheduling: one
actor per GPU, or CPU actors on the host stand-in where the cluster has no GPU.
Each image goes through the same steps as in the single-process command
(:func:`tarnwell.pipeline.upscale_to_bytes`), so the encoded bytes are the same.

``tarnwell upscale --ray`` runs its images through :func:`upscale_dataset`
(:func:`tarnwell.batch.upscale_on_cluster`).
"""

from pathlib import Path

import numpy as np
import ray

from .failures import reason, warnings_about
from .io.files import ENCODER_EXTENSIONS, FORMAT_EXTENSIONS

NAME, DATA, ERROR, KEY, LOSSES = "name", "data", "error", "key", "losses"
# One image per call: images differ in size, and a slow one holds back no others.
_BATCH_SIZE = 1


def upscale_dataset(dataset, model, *, tile=512, overlap=16, white=None, output="png",
                    num_gpus_per_worker=1, concurrency=None, quality=None, alpha="model", max_pixels=None):
    """Upscale every image of ``dataset`` on a pool of Ray actors; returns a Dataset.

    Input rows carry ``"image"`` (an array in RGB(A) order, as ``ray.data.read_images``
    gives it) or ``"path"`` (a file that the workers read and decode as the command
    does, keeping 16-bit depth and alpha), and optionally ``"format"`` (that row's
    output format, in place of ``output``). ``model`` is a path or the bytes of an
    ONNX model; ``white`` prepares it for that white level first
    (:func:`tarnwell.models.prepare`). ``output`` is "png", "jpg" or "tiff";
    ``quality`` the JPEG quality; ``tile``, ``overlap`` and ``alpha`` go to
    :func:`tarnwell.upscale.tiled.upscale`; a file whose header asks for more than
    ``max_pixels`` pixels is refused (None: ``tarnwell.io.decode.DEFAULT_MAX_PIXELS``).
    Numbers may be Python's or NumPy's.

    Output rows have ``"name"`` (the input row's ``"path"``, else its ``"name"``,
    else ""), ``"data"`` (the encoded file's bytes; empty when it failed),
    ``"error"`` (None, or one line saying what went wrong with that image: a
    failing image never stops the job; a row without an image, or with an empty
    ``"path"`` or ``"format"``, is one too, naming the row and the column),
    ``"losses"`` (the lines about what the output's format dropped, such as JPEG
    alpha; empty for none) and, where the input rows have one, their ``"key"``,
    unchanged.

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
    from .upscale.tiled import ALPHA_MODES, check_tiling

    tile, overlap, quality, max_pixels, num_gpus_per_worker, white = map(
        _plain, (tile, overlap, quality, max_pixels, num_gpus_per_worker, white))
    concurrency = tuple(map(_plain, concurrency)) if isinstance(concurrency, (tuple, list)) else _plain(concurrency)
    check_tiling(tile, overlap)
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
    options = {"tile": tile, "overlap": overlap, "quality": quality, "alpha": alpha, "max_pixels": max_pixels}
    return dataset.map_batches(
        ImageUpscaler,
        fn_constructor_args=(ray.put(model_bytes), on_gpu, ext, options),
        batch_size=_BATCH_SIZE,
        batch_format="numpy",
        compute=pool,
        num_gpus=num_gpus_per_worker if on_gpu else 0,
        num_cpus=None if on_gpu else 1,
    )


def _plain(value):
    """NumPy scalars as the Python numbers they hold, so they pass where those do."""
    return value.item() if isinstance(value, np.generic) else value


def _default_concurrency(on_gpu, num_gpus_per_worker):
    resources = ray.cluster_resources()
    if on_gpu:
        return max(1, int(resources["GPU"] // num_gpus_per_worker))
    return 1, max(1, int(resources.get("CPU", 1)))


def _extension(output):
    """The encoder's extension for a format name ("png", "jpg", "tiff") or an output's suffix."""
    ext = "." + str(output).lower().lstrip(".")
    ext = FORMAT_EXTENSIONS.get(ext[1:], ext)
    if ext not in ENCODER_EXTENSIONS:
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
        from .pipeline import FormatLossWarning

        names = _names(batch)
        images, paths, formats = batch.get("image"), batch.get("path"), batch.get("format")
        data, errors, losses = [], [], []
        for index in range(len(names)):
            caught = []
            try:
                with warnings_about(FormatLossWarning) as caught:
                    encoded = self._one(batch, index, images, paths, formats)
                data.append(encoded)
                errors.append(None)
            except Exception as error:  # noqa: BLE001 - the row reports it and the job goes on
                data.append(b"")
                errors.append(reason(error))
            losses.append([str(warning.message) for warning in caught])
        result = {NAME: np.array(names, dtype=object), DATA: np.array(data, dtype=object),
                  ERROR: np.array(errors, dtype=object), LOSSES: _object_array(losses)}
        if KEY in batch:
            result[KEY] = batch[KEY]
        return result

    def _one(self, batch, index, images, paths, formats):
        ext = self._ext if formats is None else _extension(_cell(batch, "format", index))
        if images is None and paths is None:
            raise ValueError(f"{_row_text(batch, index)}: no 'image' or 'path' column")
        if images is None:
            image = Path(str(_cell(batch, "path", index))).read_bytes()
        else:
            image = _bgr(_cell(batch, "image", index))
        return self._upscale(self._enlarger, image, ext=ext, **self._options)


def _object_array(values):
    # One cell per row, even where every row holds a list of the same length.
    cells = np.empty(len(values), dtype=object)
    for index, value in enumerate(values):
        cells[index] = value
    return cells


def _cell(batch, column, index):
    """The row's value in ``column``; ValueError naming the row and the column when it is empty."""
    value = batch[column][index]
    if _empty(value):
        raise ValueError(f"{_row_text(batch, index)}: the {column!r} column is empty (None)")
    return value


def _empty(value):
    # Ray Data gives a column of None as float NaN.
    return value is None or (isinstance(value, (float, np.floating)) and np.isnan(value))


def _row_text(batch, index):
    """The row, for a message: its name where it has one, else its columns."""
    for column in ("path", "name"):
        value = batch[column][index] if column in batch else None
        if not _empty(value):
            return f"row {str(value)!r}"
    shown = {column: values[index] for column, values in batch.items() if column != "image"}
    return f"row {shown!r}" if shown else "a row"


def _names(batch):
    for column in ("path", "name"):
        if column in batch:
            return ["" if _empty(value) else str(value) for value in batch[column]]
    return [""] * len(next(iter(batch.values())))


def _bgr(image):
    """RGB(A) as Ray's image reader gives it, to the BGR(A) order of tarnwell's images."""
    image = np.asarray(image)
    if image.ndim == 3 and image.shape[2] in (3, 4):
        image = image[..., [2, 1, 0, 3][: image.shape[2]]]
    return np.ascontiguousarray(image)


def upscale_videos(jobs, model, *, tile=512, overlap=16, white=None, workers=None):
    """Upscale video files on the connected cluster, one video per worker task.

    Each job is a dict: ``"source"`` and ``"target"``, paths that every worker sees
    (the same shared storage as the driver's, as for rows of paths), and optionally
    ``"codec"``, ``"crf"`` and ``"force"`` for :func:`tarnwell.video.upscale_video`.
    The worker writes ``target`` itself, through a temporary file beside it: a whole
    video's bytes never pass through the object store or the driver, and memory stays
    flat however long the video is. ``model`` and ``white`` are as for
    :func:`upscale_dataset`.

    At most ``workers`` videos run at once (default: one per GPU of the cluster, or one
    on the host stand-in where it has none). A worker that dies is retried once. Yields
    ``(index of the job, result)`` as each video ends, ``result`` a dict with ``"error"``
    (None, or one line), ``"exists"`` (the target was there and ``force`` was not given)
    and ``"notes"`` (what the output could not keep).
    """
    from .pipeline import load_model
    from .upscale.tiled import check_tiling

    check_tiling(tile, overlap)
    gpus = int(ray.cluster_resources().get("GPU", 0))
    on_gpu = gpus > 0
    workers = workers or max(1, gpus)
    task = ray.remote(_upscale_video_task).options(num_gpus=1 if on_gpu else 0, num_cpus=None if on_gpu else 1,
                                                   max_retries=1)
    model_ref = ray.put(load_model(model, white=white))
    pending, waiting = {}, list(enumerate(jobs))
    while waiting or pending:
        while waiting and len(pending) < workers:
            index, job = waiting.pop(0)
            pending[task.remote(model_ref, on_gpu, job, tile, overlap)] = index
        [done], _ = ray.wait(list(pending), num_returns=1)
        index = pending.pop(done)
        try:
            result = ray.get(done)
        except Exception as error:  # noqa: BLE001 - the worker died twice, or Ray gave up on it
            result = {"error": reason(error), "exists": False, "notes": ()}
        yield index, result


def _upscale_video_task(model, on_gpu, job, tile, overlap):
    from . import pipeline
    from .batch import WRITTEN, run_video
    from .io.files import OutputExistsError

    if not on_gpu:
        pipeline.use_host_standin()
    # Ray gives each GPU task its own device, which the task sees as device 0.
    enlarger = pipeline.make_enlarger(model, device_id=0)
    outcome, notes = run_video(enlarger, job["source"], job["target"], tile=tile, overlap=overlap,
                               codec=job.get("codec"), crf=job.get("crf"), force=job.get("force", False))
    return {"error": None if outcome is WRITTEN or isinstance(outcome, OutputExistsError) else reason(outcome),
            "exists": isinstance(outcome, OutputExistsError), "notes": list(notes)}
