"""Upscaling image collections on a Ray cluster (the optional extra ``ray``).

:func:`upscale_dataset` maps a Ray Dataset through a pool of actors, each holding
one upscaler. The model bytes go to the object store once and every actor fetches
them when it starts, so a batch carries only images. Ray does the scheduling: one
actor per GPU, or CPU actors on the host stand-in where the cluster has no GPU.
"""

import warnings

import numpy as np
import ray

NAME, DATA, ERROR = "name", "data", "error"
# One image per call: images differ in size, and a slow one holds back no others.
_BATCH_SIZE = 1


def upscale_dataset(dataset, model, *, tile=512, overlap=16, white=None, output="png",
                    num_gpus_per_worker=1, concurrency=None):
    """Upscale every image of ``dataset`` on a pool of Ray actors.

    Rows carry ``"image"`` (an array in RGB(A) order, as ``ray.data.read_images``
    gives it) or ``"path"`` (a file that the workers read with OpenCV, unchanged
    depth and alpha), or both. ``model`` is a path or the bytes of an ONNX model;
    ``white`` (1 or 255) prepares it for that white level first. ``output`` is the
    format handed to ``rasterpack`` ("png", "jpg", "tiff").

    Returns a Dataset whose rows have ``"name"`` (the row's ``"path"``, else its
    ``"name"``, else ""), ``"data"`` (the encoded image; empty when it failed) and
    ``"error"`` (None, or the text of what went wrong with that image; a failing
    image never stops the job).

    Workers ask for ``num_gpus_per_worker`` GPUs each; on a cluster without GPUs
    they run as CPU actors on the host stand-in. ``concurrency`` is the number of
    workers (or a ``(min, max)`` pair for an autoscaling pool); by default one per
    ``num_gpus_per_worker`` GPUs of the cluster. Without GPUs the default pool grows
    from one worker up to one per CPU, leaving Ray CPUs for reading the dataset.
    """
    model_bytes = _model_bytes(model, white)
    on_gpu = num_gpus_per_worker > 0 and ray.cluster_resources().get("GPU", 0) > 0
    if concurrency is None:
        concurrency = _default_concurrency(on_gpu, num_gpus_per_worker)
    if isinstance(concurrency, int):
        pool = ray.data.ActorPoolStrategy(size=concurrency)
    else:
        smallest, largest = concurrency
        pool = ray.data.ActorPoolStrategy(min_size=smallest, max_size=largest)
    settings = {"tile": tile, "overlap": overlap, "ext": "." + output.lstrip(".")}
    return dataset.map_batches(
        ImageUpscaler,
        fn_constructor_args=(ray.put(model_bytes), settings, on_gpu),
        batch_size=_BATCH_SIZE,
        batch_format="numpy",
        compute=pool,
        num_gpus=num_gpus_per_worker if on_gpu else 0,
        num_cpus=None if on_gpu else 1,
    )


def _model_bytes(model, white):
    if white is not None:
        from tarnwell import models

        return models.prepare(model, white=white)
    if isinstance(model, bytes):
        return model
    with open(model, "rb") as file:
        return file.read()


def _default_concurrency(on_gpu, num_gpus_per_worker):
    resources = ray.cluster_resources()
    if on_gpu:
        return max(1, int(resources["GPU"] // num_gpus_per_worker))
    return 1, max(1, int(resources.get("CPU", 1)))


class ImageUpscaler:
    """The per-actor state of :func:`upscale_dataset`: one upscaler, reused for every batch."""

    def __init__(self, model, settings, on_gpu):
        if not on_gpu:
            use_host_standin()
        import cupy

        from tarnwell.io.rasterpack import rasterpack
        from tarnwell.upscale.model_enlarger import ModelEnlarger

        if isinstance(model, ray.ObjectRef):
            model = ray.get(model)
        self._cupy = cupy
        self._rasterpack = rasterpack
        self._enlarger = ModelEnlarger(model_bytes=model)
        self._settings = settings

    def __call__(self, batch):
        names = _names(batch)
        images = batch.get("image")
        paths = batch.get("path")
        data, errors = [], []
        for index in range(len(names)):
            try:
                if images is not None:
                    image = _bgr(images[index])
                else:
                    image = read_image(str(paths[index]))
                data.append(self._encode(image))
                errors.append(None)
            except Exception as error:  # noqa: BLE001 - the row reports it, the job goes on
                data.append(b"")
                errors.append(describe_error(error))
        return {NAME: np.array(names, dtype=object), DATA: np.array(data, dtype=object),
                ERROR: np.array(errors, dtype=object)}

    def _encode(self, host_image):
        device_image = self._cupy.asarray(host_image)
        upscaled = self._enlarger.get(device_image)
        return self._rasterpack(upscaled, self._settings["ext"])


def _names(batch):
    for column in ("path", "name"):
        if column in batch:
            return [str(value) for value in batch[column]]
    rows = len(next(iter(batch.values())))
    return [""] * rows


def _bgr(image):
    """RGB(A) as Ray's image reader gives it, to the BGR(A) order of device images."""
    image = np.asarray(image)
    if image.ndim == 3 and image.shape[2] in (3, 4):
        order = [2, 1, 0, 3][: image.shape[2]]
        image = image[..., order]
    return np.ascontiguousarray(image)


def read_image(path):
    """A file as OpenCV reads it, depth and alpha unchanged."""
    import cv2

    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        raise ValueError(f"{path}: not an image OpenCV can read")
    return image


def describe_error(error):
    return f"{type(error).__name__}: {error}"


def use_host_standin():
    """Run this worker on the host stand-in, quietly, as the single-process command does."""
    import onnxruntime

    from tarnwell import testing

    testing.install()
    # The upscaler asks for the CUDA provider first; on the stand-in its absence is expected.
    warnings.filterwarnings("ignore", message="Specified provider 'CUDAExecutionProvider'")
    onnxruntime.set_default_logger_severity(3)
