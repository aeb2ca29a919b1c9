"""Upscaling image collections on a Ray cluster (the optional extra ``ray``).

:func:`upscale_dataset` maps a Ray Dataset through a pool of actors, each holding
one upscaler. The model bytes go to the object store once and every actor fetches
them when it starts, so a batch carries only images. On GPUs there is one actor
per GPU (or per share of one); on a cluster without GPUs the actors run on the
host stand-in, sized to the cluster: workers times ONNX Runtime threads within
its CPUs, and each worker's memory, measured by a probe, asked of Ray. A worker runs
each batch of rows through the pipelined engine (:mod:`tarnwell.engine`) with the
command's stage functions, so decoding and encoding overlap the model and the
encoded bytes are the single-process command's. An image whose worker dies twice
while upscaling it becomes an error row.

``tarnwell upscale --ray`` runs its images through :func:`upscale_dataset`
(:func:`tarnwell.batch.upscale_on_cluster`).
"""

import hashlib
import math
import os
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import ray

from . import engine
from .failures import reason
from .io.files import ENCODER_EXTENSIONS, FORMAT_EXTENSIONS

NAME, DATA, ERROR, KEY, LOSSES = "name", "data", "error", "key", "losses"
# Rows per batch for each decoder and encoder thread of a worker: enough that the engine's
# queues have work while the model runs, few enough that a batch's images and encoded
# results stay small, and that a slow batch holds back little at the end of a job.
_ROWS_PER_STAGE_THREAD = 4
# Ray Data gives a GPU map worker one CPU unless asked otherwise.
_GPU_WORKER_CPUS = 1
# A row is tried again after its worker died this many times fewer.
WORKER_DEATHS = 2
# Default ONNX Runtime threads per CPU worker: one session scales poorly past a few
# cores, and more workers overlap decoding and encoding with the runs.
_THREADS = 4
# The probe's peak is a worker's with a frame of one tile; larger frames add their
# input and output, so a margin on top.
_MEMORY_MARGIN = 1.25
# ONNX Runtime's arena and CuPy's pool split a fractional GPU worker's share of its device.
_ORT_SHARE = 0.5


def upscale_dataset(dataset, model, *, tile=512, overlap=16, white=None, output="png",
                    num_gpus_per_worker=1, concurrency=None, quality=None, alpha="model", max_pixels=None,
                    threads=None, spare_cpus=1):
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
    failing image never stops the job; an image whose worker process dies twice
    while upscaling it (killed, out of memory, a crash) is not tried a third time:
    after a death, the rows of the batch that the worker held go through one at a
    time, so the image that kills is told from the others; a row without an image, or with an empty
    ``"path"`` or ``"format"``, is one too, naming the row and the column),
    ``"losses"`` (the lines about what the output's format dropped, such as JPEG
    alpha; empty for none) and, where the input rows have one, their ``"key"``,
    unchanged.

    GPUs: workers ask for ``num_gpus_per_worker`` GPUs each, by default one worker
    per that many GPUs of the cluster. A share below 1 puts several workers on one
    device; each then caps ONNX Runtime's arena (``gpu_mem_limit``) and CuPy's
    memory pool at half its share of the device's memory each. More than one GPU
    per worker is refused: an upscaler runs on one device.

    Without GPUs the workers are CPU actors on the host stand-in. Each runs ONNX
    Runtime with ``threads`` intra-op threads and asks Ray for as many CPUs, and
    for the memory that a probe measures: the peak RSS of a fresh Ray Data worker
    process that upscaled one frame of ``tile`` x ``tile`` (plus a quarter). ``concurrency``
    is the number of workers (or a ``(min, max)`` pair); by default a pool that
    grows up to one worker per 4 CPUs of each node, as memory allows. ``threads`` defaults to the cluster's CPUs over the workers. Workers
    leave ``spare_cpus`` CPUs to Ray Data's own tasks: reading the dataset, and
    whatever is done with the upscaled rows before they reach the driver (with
    none left, those tasks would wait for ever on the workers). Pools that the
    cluster's CPUs or memory cannot hold are refused (ValueError).

    Each worker runs a batch of rows through the pipelined engine (:func:`tarnwell.engine.run`),
    so reading and encoding overlap the model, with decoder and encoder threads sized from
    the CPUs that Ray gives the worker (:func:`stage_threads`; a GPU worker has one), and a
    few rows per such thread in a batch. The memory asked of Ray counts the frames that the
    engine and a batch hold besides the probe's.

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
    if num_gpus_per_worker > 1:
        raise ValueError(f"num_gpus_per_worker must be at most 1, got {num_gpus_per_worker}: an upscaler runs "
                         "on one device, so the other GPUs would be reserved and idle")
    ext = _extension(output)
    model_bytes = load_model(model, white=white)
    model_ref = ray.put(model_bytes)
    on_gpu = num_gpus_per_worker > 0 and ray.cluster_resources().get("GPU", 0) > 0
    if on_gpu:
        if concurrency is None:
            concurrency = max(1, int(ray.cluster_resources()["GPU"] // num_gpus_per_worker))
        resources = {"num_gpus": num_gpus_per_worker}
        deaths = _DeathRecord.options(num_cpus=0).remote()
        setting = Setting(gpu_share=num_gpus_per_worker if num_gpus_per_worker < 1 else None,
                          stages=stage_threads(_GPU_WORKER_CPUS))
    else:
        memory, process, frame = probe_memory(model_ref, tile)
        plan = plan_cpu_pool(_nodes(), memory, concurrency=concurrency, threads=threads, spare_cpus=spare_cpus)
        stages = stage_threads(plan.threads)
        # The engine holds several frames at once, and a batch its encoded results: asked for too.
        plan = plan_cpu_pool(_nodes(), memory + _frames_held(stages) * frame, concurrency=concurrency,
                             threads=plan.threads, spare_cpus=spare_cpus)
        deaths = _DeathRecord.options(num_cpus=0, memory=process).remote()
        if concurrency is None or isinstance(concurrency, tuple):
            # A pool that grows with the work: a few images need not start every worker.
            concurrency = (1 if concurrency is None else concurrency[0], plan.workers)
        else:
            concurrency = plan.workers
        resources = {"num_gpus": 0, "num_cpus": plan.threads, "memory": plan.memory}
        setting = Setting(threads=plan.threads, stages=stages)
    if isinstance(concurrency, int):
        pool = ray.data.ActorPoolStrategy(size=concurrency)
    else:
        smallest, largest = concurrency
        pool = ray.data.ActorPoolStrategy(min_size=smallest, max_size=largest)
    options = {"tile": tile, "overlap": overlap, "quality": quality, "alpha": alpha, "max_pixels": max_pixels}
    return dataset.map_batches(
        ImageUpscaler,
        fn_constructor_args=(model_ref, on_gpu, ext, options, setting, deaths),
        batch_size=_batch_size(setting.stages),
        batch_format="numpy",
        compute=pool,
        **resources,
    )


def _plain(value):
    """NumPy scalars as the Python numbers they hold, so they pass where those do."""
    return value.item() if isinstance(value, np.generic) else value


@dataclass(frozen=True)
class Setting:
    """What a worker sets up besides its model: ONNX Runtime threads (CPU workers), or its
    share of a GPU (fractional GPU workers), and the engine's decoder and encoder threads,
    sized to the CPUs that Ray gives it."""

    threads: int | None = None
    gpu_share: float | None = None
    stages: tuple[int, int] = (1, 1)


def stage_threads(cpus):
    """``(decoders, encoders)`` of the engine in a worker that Ray gives ``cpus`` CPUs: encoding
    a result costs the most, and the two stages take at most three quarters of the CPUs (one
    thread each at least), leaving the rest to the model's runtime."""
    return max(1, cpus // 4), max(1, cpus // 2)


def _batch_size(stages):
    return _ROWS_PER_STAGE_THREAD * sum(stages)


def _frames_held(stages):
    """Frames a worker holds at most besides the one the probe measured: the engine's on the
    device (about four) and in its pinned buffers (one per encoder, and one), and a batch's
    encoded results."""
    return 4 + stages[1] + 1 + _batch_size(stages)


@dataclass(frozen=True)
class CpuPool:
    """A pool of CPU workers: how many, ONNX Runtime threads and bytes of memory each."""

    workers: int
    threads: int
    memory: int


def plan_cpu_pool(nodes, memory, *, concurrency=None, threads=None, spare_cpus=0):
    """The CPU pool for ``nodes`` (pairs of CPUs and bytes of memory that Ray may give
    workers, one per node) and ``memory`` bytes per worker, leaving ``spare_cpus`` of
    the largest node to other tasks (as long as it keeps one).

    Each worker holds ``threads`` CPUs and its memory on one node, so workers times
    threads stay within the CPUs and the memory asked within what Ray was given.
    Raises ValueError when the cluster cannot hold the pool asked for.
    """
    nodes = [(int(cpus), int(room)) for cpus, room in nodes if cpus >= 1]
    if not nodes:
        raise ValueError("the Ray cluster has no CPUs for workers")
    if spare_cpus:
        index = max(range(len(nodes)), key=lambda i: nodes[i][0])
        nodes[index] = (max(1, nodes[index][0] - spare_cpus), nodes[index][1])
    largest = max(cpus for cpus, _ in nodes)
    if isinstance(concurrency, tuple):
        concurrency = concurrency[1]
    if threads is None and concurrency is None:
        # One worker per _THREADS CPUs of each node, as memory allows; each takes an equal part of its node.
        per_node = [min(max(1, cpus // _THREADS), room // memory) for cpus, room in nodes]
        threads = min((cpus // count for (cpus, _), count in zip(nodes, per_node) if count), default=1)
    elif threads is None:
        threads = max(1, min(largest, sum(cpus for cpus, _ in nodes) // concurrency))
    if threads > largest:
        raise ValueError(f"{threads} threads per worker: no node of the Ray cluster has more than {largest} CPUs")
    fits = sum(min(cpus // threads, room // memory) for cpus, room in nodes)
    if fits == 0:
        raise ValueError(f"a worker needs about {_mib(memory)} of memory at this tile size, more than any node of "
                         f"the Ray cluster gives its workers ({_mib(max(room for _, room in nodes))}): "
                         "use a smaller tile")
    if concurrency is not None and concurrency > fits:
        raise ValueError(f"{concurrency} workers of {threads} thread(s) and about {_mib(memory)} each do not fit "
                         f"the Ray cluster: at most {fits} do")
    return CpuPool(fits if concurrency is None else concurrency, threads, memory)


def _mib(size):
    return f"{size / 2**20:.0f} MiB"


def _nodes():
    """(CPUs, memory) that Ray may give workers on each live node."""
    return [(node["Resources"].get("CPU", 0), node["Resources"].get("memory", 0))
            for node in ray.nodes() if node.get("Alive")]


def probe_memory(model_ref, tile):
    """Bytes of memory to ask for each CPU worker, for a process that only starts, and for one
    frame: the peak RSS of a fresh Ray Data worker process that upscaled one ``tile`` x ``tile``
    frame on one thread, plus a margin; that process's RSS before it loaded anything of ours;
    and the bytes of that frame and its result."""
    [row] = ray.data.from_items([{"tile": tile}]).map_batches(
        _MemoryProbe, fn_constructor_args=(model_ref,), batch_size=1, batch_format="numpy",
        compute=ray.data.ActorPoolStrategy(size=1), num_cpus=1).take_all()
    return int(math.ceil(row["peak"] * _MEMORY_MARGIN)), int(row["start"]), int(row["frame"])


def _peak_rss():
    import resource

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024  # bytes there, KiB on Linux


class _MemoryProbe:
    """A Ray Data worker process of its own, as the pool's are: its peak RSS after one frame is
    then one worker's."""

    def __init__(self, model):
        self._start = _peak_rss()
        self._model = model

    def __call__(self, batch):
        from . import pipeline

        pipeline.use_host_standin()
        import cupy as cp

        tile = int(batch["tile"][0])
        enlarger = pipeline.make_enlarger(ray.get(self._model), device_id=0, threads=1)
        frame = np.random.default_rng(0).integers(0, 256, (tile, tile, 3), dtype=np.uint8)
        result = engine.upscale_image(enlarger, cp.asarray(frame), tile=tile, overlap=0)
        engine.encode_image(result)
        return {"peak": np.array([_peak_rss()]), "start": np.array([self._start]),
                "frame": np.array([frame.nbytes + result.nbytes])}


@ray.remote
class _DeathRecord:
    """Which rows each worker has in hand, so that a restarted worker tells which rows
    its earlier process died on, and how many times each row was in hand at a death."""

    def __init__(self):
        self._in_hand = {}  # worker's actor id -> (process id, row keys)
        self._deaths = {}

    def begin(self, worker, process, keys):
        """Records that ``worker`` starts on the rows ``keys``; returns the deaths each was in hand at."""
        earlier = self._in_hand.get(worker)
        if earlier is not None and earlier[0] != process:
            for key in earlier[1]:
                self._deaths[key] = self._deaths.get(key, 0) + 1
        self._in_hand[worker] = (process, tuple(keys))
        return [self._deaths.get(key, 0) for key in keys]

    def end(self, worker):
        self._in_hand.pop(worker, None)


def _extension(output):
    """The encoder's extension for a format name ("png", "jpg", "tiff") or an output's suffix."""
    ext = "." + str(output).lower().lstrip(".")
    ext = FORMAT_EXTENSIONS.get(ext[1:], ext)
    if ext not in ENCODER_EXTENSIONS:
        raise ValueError(f"unknown output format {output!r} (expected one of {', '.join(FORMAT_EXTENSIONS)})")
    return ext


class _Row:
    """A row of a batch on its way through the engine: what to read, the output's
    extension, and what decoding and encoding it learnt."""

    __slots__ = ("index", "ext", "path", "image", "icc_profile", "losses")

    def __init__(self, index, ext, *, path=None, image=None):
        self.index, self.ext, self.path, self.image = index, ext, path, image
        self.icc_profile = None
        self.losses = []


class ImageUpscaler:
    """The state of one :func:`upscale_dataset` actor: one upscaler, kept for every batch,
    which goes through the pipelined engine."""

    def __init__(self, model, on_gpu, ext, options, setting=Setting(), deaths=None):
        from . import pipeline

        if not on_gpu:
            pipeline.use_host_standin()  # before the native modules are first imported
        if isinstance(model, ray.ObjectRef):
            model = ray.get(model)
        # Ray gives each GPU actor its own device, which the actor sees as device 0.
        self._enlarger = pipeline.make_enlarger(model, device_id=0, threads=setting.threads,
                                                gpu_mem_limit=_share_device(setting.gpu_share))
        self._ext = ext
        self._options = options
        self._stages = setting.stages
        self._deaths = deaths
        self._me = ray.get_runtime_context().get_actor_id()

    def __call__(self, batch):
        names = _names(batch)
        data, errors, losses = [b""] * len(names), [None] * len(names), [[] for _ in names]
        rows = []
        for index in range(len(names)):
            try:
                rows.append(self._row(batch, index))
            except Exception as error:  # noqa: BLE001 - the row reports it and the job goes on
                errors[index] = reason(error)
        # Rows are told apart after a death only where deaths are recorded.
        keys = [None] * len(rows) if self._deaths is None else [self._key(names[row.index], row.image) for row in rows]
        try:
            for row, outcome in self._outcomes(rows, keys):
                if isinstance(outcome, Exception):
                    errors[row.index] = reason(outcome)
                else:
                    data[row.index] = outcome
                losses[row.index] = row.losses
        finally:
            if self._deaths is not None:
                self._deaths.end.remote(self._me)
        result = {NAME: np.array(names, dtype=object), DATA: _object_array(data),
                  ERROR: np.array(errors, dtype=object), LOSSES: _object_array(losses)}
        if KEY in batch:
            result[KEY] = batch[KEY]
        return result

    def _row(self, batch, index):
        ext = self._ext if "format" not in batch else _extension(_cell(batch, "format", index))
        if "image" in batch:
            return _Row(index, ext, image=_cell(batch, "image", index))
        if "path" in batch:
            return _Row(index, ext, path=str(_cell(batch, "path", index)))
        raise ValueError(f"{_row_text(batch, index)}: no 'image' or 'path' column")

    def _outcomes(self, rows, keys):
        """``(row, outcome)`` for each of ``rows``. A row that was in hand at WORKER_DEATHS deaths
        of its worker is not tried again; one that was in hand at fewer goes through alone, so
        that a row that kills its worker is found among the rows of its batch."""
        clean, suspects = [], []
        for row, key, count in zip(rows, keys, self._begin(keys)):
            if count >= WORKER_DEATHS:
                yield row, RuntimeError(f"its worker died {WORKER_DEATHS} times while upscaling it "
                                        "(killed, out of memory or crashed)")
            else:
                (suspects if count else clean).append((row, key))
        if clean:
            if len(clean) < len(rows):
                self._begin([key for _, key in clean])
            yield from self._run([row for row, _ in clean])
        for row, key in suspects:
            self._begin([key])
            yield from self._run([row])

    def _run(self, rows):
        decoders, encoders = self._stages
        with engine.run(rows, decode=self._decode, upscale=self._upscale, encode=self._encode,
                        device=self._enlarger.device_id, decoders=decoders, encoders=encoders) as outcomes:
            yield from outcomes

    def _decode(self, row):
        if row.path is None:
            return _bgr(row.image)
        decoded = engine.decode_file(Path(row.path).read_bytes(), max_pixels=self._options["max_pixels"])
        row.icc_profile = decoded.icc_profile
        return decoded.image

    def _upscale(self, row, image):
        options = self._options
        return engine.upscale_image(self._enlarger, image, ext=row.ext, tile=options["tile"],
                                    overlap=options["overlap"], alpha=options["alpha"])

    def _encode(self, row, image):
        from .io.encode import losses

        row.losses = losses(image, row.ext, icc_profile=row.icc_profile)
        return engine.encode_image(image, row.ext, self._options["quality"], icc_profile=row.icc_profile)

    def _key(self, name, image):
        key = hashlib.blake2b(name.encode(), digest_size=16)
        if image is not None:
            key.update(np.ascontiguousarray(image).data)
        return key.hexdigest()

    def _begin(self, keys):
        """The deaths of workers that each row was in hand at; records that this process holds them."""
        if self._deaths is None:
            return [0] * len(keys)
        return ray.get(self._deaths.begin.remote(self._me, os.getpid(), keys))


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


def _share_device(share):
    """The cap of ONNX Runtime's arena, in bytes, at its part of ``share`` of the device,
    with CuPy's pool set to the rest; None for a worker with a whole GPU."""
    if share is None:
        return None
    import cupy as cp

    room = int(cp.cuda.Device(0).mem_info[1] * share)
    cp.get_default_memory_pool().set_limit(size=room - int(room * _ORT_SHARE))
    return int(room * _ORT_SHARE)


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
    from .video import WRITTEN, run_video
    from .io.files import OutputExistsError

    if not on_gpu:
        pipeline.use_host_standin()
    # Ray gives each GPU task its own device, which the task sees as device 0.
    enlarger = pipeline.make_enlarger(model, device_id=0)
    outcome, notes = run_video(enlarger, job["source"], job["target"], tile=tile, overlap=overlap,
                               codec=job.get("codec"), crf=job.get("crf"), force=job.get("force", False))
    return {"error": None if outcome is WRITTEN or isinstance(outcome, OutputExistsError) else reason(outcome),
            "exists": isinstance(outcome, OutputExistsError), "notes": list(notes)}
