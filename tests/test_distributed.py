"""Upscaling image collections on Ray Data: one local cluster of 2 CPU workers for the module.

The workers run on the host stand-in, as on any machine without a GPU. Results are compared
with the same images upscaled in this process.
"""

import os
import warnings

import cv2
import numpy as np
import pytest

ray = pytest.importorskip("ray", reason="the ray extra is not installed")
pytest.importorskip("ray.data", reason="the ray extra is not installed")

import ray_hooks  # noqa: E402
from tarnwell import distributed  # noqa: E402
from tarnwell.testing import models  # noqa: E402

WORKERS = 2


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A local cluster whose workers count the upscalers they build; yields a function
    giving that count so far."""
    log = tmp_path_factory.mktemp("ray") / "constructions"
    log.touch()
    ray.cloudpickle.register_pickle_by_value(ray_hooks)
    with warnings.catch_warnings():
        # Ray Data's default context sets some of its own deprecated fields.
        warnings.simplefilter("ignore", DeprecationWarning)
        ray.init(num_cpus=WORKERS, include_dashboard=False, log_to_driver=False, logging_level="WARNING",
                 runtime_env={"env_vars": {ray_hooks.CONSTRUCTION_LOG: str(log)},
                              "worker_process_setup_hook": ray_hooks.count_upscaler_constructions})
        ray.data.DataContext.get_current().enable_progress_bars = False
    try:
        yield lambda: len(log.read_text().split())
    finally:
        ray.shutdown()


def random_image(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True, dtype=dtype)


# name -> image written as a PNG; None is a file that is no image at all
IMAGES = {
    "bgr8.png": random_image((9, 13, 3), np.uint8, 1),
    "bgr16.png": random_image((7, 5, 3), np.uint16, 2),
    "bgra8.png": random_image((6, 11, 4), np.uint8, 3),
    "broken.png": None,
}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    for name, image in IMAGES.items():
        if image is None:
            (folder / name).write_bytes(b"\x89PNG\r\n\x1a\n truncated")
        else:
            assert cv2.imwrite(str(folder / name), image)
    return folder


@pytest.fixture(scope="module")
def model():
    return models.nearest_upscale_model(2)


@pytest.fixture(scope="module")
def single_process(folder, model, host_runtime):
    """Each good image of the folder upscaled and encoded in this process."""
    from tarnwell.io.rasterpack import rasterpack
    from tarnwell.upscale.model_enlarger import ModelEnlarger

    enlarger = ModelEnlarger(model_bytes=model)
    return {name: rasterpack(enlarger.get(host_runtime.asarray(image)), ".png")
            for name, image in IMAGES.items() if image is not None}


def by_name(rows):
    return {os.path.basename(row["name"]): row for row in rows}


def path_rows(folder, names, repeat=1):
    return ray.data.from_items([{"path": str(folder / name)} for name in names] * repeat)


def test_rows_of_paths_give_the_single_process_bytes_and_an_error_row(cluster, folder, model, single_process):
    rows = distributed.upscale_dataset(path_rows(folder, IMAGES), model).take_all()

    results = by_name(rows)
    assert sorted(results) == sorted(IMAGES)
    for name, expected in single_process.items():
        assert results[name]["error"] is None
        assert results[name]["data"] == expected, name
    broken = results["broken.png"]
    assert broken["data"] == b""
    assert "broken.png" in broken["error"] and "not an image" in broken["error"]


def test_rows_from_read_images_are_taken_as_rgb(cluster, folder, model, single_process):
    # Ray's reader decodes to RGB(A) and 8 bits; the device images are BGR(A).
    names = ["bgr8.png", "bgra8.png"]
    dataset = ray.data.read_images([str(folder / name) for name in names], include_paths=True)

    results = by_name(distributed.upscale_dataset(dataset, model).take_all())

    assert {name: row["data"] for name, row in results.items()} == {name: single_process[name] for name in names}


def test_rows_named_by_a_name_column_and_unnamed_rows(cluster, model, single_process):
    image = IMAGES["bgr8.png"][..., ::-1]  # as an RGB array
    named = ray.data.from_items([{"image": image, "name": "frame-7"}])
    unnamed = ray.data.from_items([{"image": image}])

    [named_row] = distributed.upscale_dataset(named, model).take_all()
    [unnamed_row] = distributed.upscale_dataset(unnamed, model).take_all()

    assert (named_row["name"], unnamed_row["name"]) == ("frame-7", "")
    assert named_row["data"] == unnamed_row["data"] == single_process["bgr8.png"]


def test_the_model_reaches_each_worker_once_not_each_batch(cluster, folder, model):
    before = cluster()
    dataset = path_rows(folder, ["bgr8.png", "bgra8.png"], repeat=6)  # 12 one-image batches

    rows = distributed.upscale_dataset(dataset, model, concurrency=WORKERS).take_all()

    assert len(rows) == 12 and all(row["error"] is None for row in rows)
    assert cluster() - before == WORKERS

