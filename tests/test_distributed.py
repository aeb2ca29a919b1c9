"""Upscaling image collections on Ray Data, and `tarnwell upscale --ray`: one local cluster of
2 CPU workers for the module, which the command joins by its address.

The workers run on the host stand-in, as on any machine without a GPU. Results are compared
with the same images upscaled in this process, or by the single-process command.
"""

import json
import os
import shutil
import subprocess
import sys
import warnings

import cv2
import numpy as np
import pytest

ray = pytest.importorskip("ray", reason="the ray extra is not installed")
pytest.importorskip("ray.data", reason="the ray extra is not installed")

import ray_hooks  # noqa: E402
from images import random_image  # noqa: E402
from tarnwell import distributed  # noqa: E402
from tarnwell.testing import conv_models, models  # noqa: E402

pytestmark = pytest.mark.ray

WORKERS = 2


class Cluster:
    def __init__(self, address, construction_log):
        self.address = address
        self.construction_log = construction_log

    def constructions(self):
        """Upscaler actors built so far on this cluster by this test process's jobs."""
        return len(self.construction_log.read_text().split())


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A local cluster whose workers count the upscalers they build."""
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
        yield Cluster(ray.get_runtime_context().gcs_address, log)
    finally:
        ray.shutdown()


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
    from tarnwell import pipeline

    enlarger = pipeline.make_enlarger(model)
    return {name: pipeline.upscale_to_bytes(enlarger, (folder / name).read_bytes(), ext=".png")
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
    assert broken["error"] == "not an image OpenCV can read"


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
    before = cluster.constructions()
    dataset = path_rows(folder, ["bgr8.png", "bgra8.png"], repeat=6)  # 12 one-image batches

    rows = distributed.upscale_dataset(dataset, model, concurrency=WORKERS).take_all()

    assert len(rows) == 12 and all(row["error"] is None for row in rows)
    assert cluster.constructions() - before == WORKERS



@pytest.mark.parametrize("rows, error", [
    ([{"name": "frame-3"}], "row 'frame-3': no 'image' or 'path' column"),
    ([{"path": None, "name": "frame-4"}], "row 'frame-4': the 'path' column is empty (None)"),
    ([{"path": "bgr8.png", "format": None}], "row '{folder}/bgr8.png': the 'format' column is empty (None)"),
], ids=["no image or path", "path None", "format None"])
def test_a_row_without_what_it_needs_is_that_row_error_naming_row_and_column(cluster, folder, model, rows, error):
    rows = [{**row, "path": str(folder / row["path"])} if row.get("path") else row for row in rows]
    [row] = distributed.upscale_dataset(ray.data.from_items(rows), model).take_all()
    assert (row["data"], row["error"]) == (b"", error.format(folder=folder))


def test_numpy_numbers_are_taken_where_python_numbers_are(cluster, folder, model):
    settings = {"tile": 8, "overlap": 2, "quality": 80, "concurrency": 1, "output": "jpg"}
    rows = [distributed.upscale_dataset(path_rows(folder, ["bgr8.png"]), model, **given).take_all()
            for given in (settings, {key: np.int64(value) if isinstance(value, int) else value
                                     for key, value in settings.items()})]
    assert rows[0][0]["error"] is None and rows[0][0]["data"] == rows[1][0]["data"]


def test_white_prepares_the_model_before_it_is_shipped(cluster, folder, model, monkeypatch):
    prepared = []

    def prepare(source, *, white):
        prepared.append((source, white))
        return models.nearest_upscale_model(3)

    from tarnwell import models as model_tools

    monkeypatch.setattr(model_tools, "prepare", prepare)
    [row] = distributed.upscale_dataset(path_rows(folder, ["bgr8.png"]), model, white=255).take_all()

    assert prepared == [(model, 255)]
    decoded = cv2.imdecode(np.frombuffer(row["data"], np.uint8), cv2.IMREAD_UNCHANGED)
    assert decoded.shape == (27, 39, 3)


# --- tarnwell upscale --ray ----------------------------------------------------------------

# A real convolution upscaled in tiles whose overlaps matter, on a model made for white 1.
COMMAND_OPTIONS = ["--tile", "12", "--overlap", "4", "--white", "1"]


def command(*args, cwd):
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    proc = subprocess.run([sys.executable, "-W", "error", "-m", "tarnwell", *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, env=env, timeout=240)
    proc.lines = [line for line in proc.stderr.splitlines() if line.startswith("tarnwell: ")
                  and "no GPU" not in line]
    return proc


def outputs(folder):
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    """A folder tree of real PNGs (8-bit, 16-bit, BGRA, large enough for several tiles) with
    a broken one, a JPEG, and the conv model."""
    root = tmp_path_factory.mktemp("command")
    tree = {
        "photos/bgr8.png": random_image((30, 41, 3), np.uint8, 11),
        "photos/deep/bgr16.png": random_image((25, 19, 3), np.uint16, 12),
        "photos/deep/bgra8.png": random_image((17, 28, 4), np.uint8, 13),
        "photos/frame.jpg": random_image((16, 16, 3), np.uint8, 14),
    }
    for name, pixels in tree.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        assert cv2.imwrite(str(root / name), pixels)
    (root / "photos/deep/broken.png").write_bytes(b"\x89PNG\r\n\x1a\n truncated")
    (root / "model.onnx").write_bytes(conv_models.conv_upscaler(2, white=1.0))
    single = command("upscale", "model.onnx", "photos", "-o", "single", *COMMAND_OPTIONS, cwd=root)
    assert single.returncode == 1, single.stderr
    return root, single


def test_command_on_ray_writes_what_the_single_process_command_writes(cluster, photos):
    root, single = photos
    proc = command("upscale", "model.onnx", "photos", "-o", "on-ray", *COMMAND_OPTIONS, "--ray-address",
                   cluster.address, cwd=root)

    assert (proc.returncode, proc.stdout) == (1, "4 written, 0 skipped, 1 failed\n") == (single.returncode,
                                                                                          single.stdout)
    assert proc.lines == single.lines == ["tarnwell: photos/deep/broken.png: not an image OpenCV can read"]
    written = outputs(root / "on-ray")
    assert sorted(written) == ["bgr8.x2.png", "deep/bgr16.x2.png", "deep/bgra8.x2.png", "frame.x2.jpg"]
    assert written == outputs(root / "single")


def test_command_on_ray_skips_what_is_done_and_replaces_only_with_force(cluster, photos):
    root, _ = photos
    shutil.copytree(root / "single", root / "resumed")
    done = outputs(root / "resumed")
    (root / "resumed/deep/bgr16.x2.png").unlink()  # as if the run had stopped before it
    (root / "resumed/bgr8.x2.png").write_bytes(b"earlier result")
    args = ["upscale", "model.onnx", "photos", "-o", "resumed", *COMMAND_OPTIONS, "--ray", "--ray-address",
            cluster.address]

    resumed = command(*args, cwd=root)

    assert (resumed.returncode, resumed.stdout) == (1, "1 written, 3 skipped, 1 failed\n")
    assert "tarnwell: photos/bgr8.png: skipped, resumed/bgr8.x2.png exists (--force replaces it)" in resumed.lines
    assert outputs(root / "resumed") == {**done, "bgr8.x2.png": b"earlier result"}

    forced = command(*args, "--force", cwd=root)

    assert (forced.returncode, forced.stdout) == (1, "4 written, 0 skipped, 1 failed\n")
    assert outputs(root / "resumed") == done
    assert not list((root / "resumed").rglob("*.tmp"))


def test_command_on_ray_gives_inputs_of_one_relative_name_an_output_each(cluster, tmp_path):
    images = {folder: random_image((5, 6, 3), np.uint8, seed) for seed, folder in enumerate(("a", "b"))}
    for folder, pixels in images.items():
        (tmp_path / folder).mkdir()
        assert cv2.imwrite(str(tmp_path / folder / "x.png"), pixels)
    (tmp_path / "model.onnx").write_bytes(models.nearest_upscale_model(2))
    proc = command("upscale", "model.onnx", "a", "b", "--ray-address", cluster.address, cwd=tmp_path)

    assert (proc.returncode, proc.stdout) == (0, "2 written, 0 skipped, 0 failed\n"), proc.stderr
    for folder, pixels in images.items():
        written = cv2.imread(str(tmp_path / folder / "x.x2.png"), cv2.IMREAD_UNCHANGED)
        np.testing.assert_array_equal(written, np.repeat(np.repeat(pixels, 2, 0), 2, 1))


def test_command_on_ray_says_what_a_format_drops_once(cluster, photos):
    root, _ = photos
    proc = command("upscale", "model.onnx", "photos", "-o", "as-jpeg", "--format", "jpg", *COMMAND_OPTIONS,
                   "--ray-address", cluster.address, cwd=root)

    assert proc.stdout == "4 written, 0 skipped, 1 failed\n"
    assert [line for line in proc.lines if "alpha" in line] == [
        "tarnwell: photos/deep/bgra8.png: JPEG has no alpha channel: the alpha is dropped (PNG and TIFF keep it)"]


def test_bare_ray_joins_or_starts_a_cluster_on_this_machine(cluster, photos):
    # No address: the module's cluster is announced nowhere (no RAY_ADDRESS, not `ray start`),
    # so the command starts one of its own and stops it at the end. The flag comes first: it takes
    # no value, so MODEL stays the model.
    root, _ = photos
    proc = command("upscale", "--ray", "model.onnx", "photos/bgr8.png", "-o", "bare", *COMMAND_OPTIONS, cwd=root)

    assert (proc.returncode, proc.stdout, proc.lines) == (0, "1 written, 0 skipped, 0 failed\n", [])
    assert outputs(root / "bare") == {"bgr8.x2.png": (root / "single/bgr8.x2.png").read_bytes()}


def test_ray_without_the_extra_is_a_usage_error(photos):
    root, _ = photos
    hide_ray = "import sys; sys.modules['ray'] = None; from tarnwell.cli import main; sys.exit(main(sys.argv[1:]))"
    proc = subprocess.run([sys.executable, "-c", hide_ray, "upscale", "model.onnx", "photos", "--ray"],
                          cwd=root, capture_output=True, text=True, timeout=60)

    assert proc.returncode == 2
    assert "--ray needs the ray extra (pip install 'tarnwell[ray]')" in proc.stderr


@pytest.mark.parametrize("args, status, line", [
    (["model.onnx", "photos", "--device", "0"], 2, "--device cannot be used with --ray"),
    (["missing.onnx", "photos"], 1, "tarnwell: cannot load model missing.onnx: No such file or directory"),
], ids=["device", "missing-model"])
def test_command_on_ray_refuses_like_the_command(cluster, photos, args, status, line):
    root, _ = photos
    proc = command("upscale", *args, "--ray", "--ray-address", cluster.address, cwd=root)

    assert proc.returncode == status
    assert line in proc.stderr
    if status == 1:
        assert proc.lines == command("upscale", *args, cwd=root).lines == [line]


def test_command_on_ray_sends_each_video_to_a_worker(cluster, tmp_path):
    clips = pytest.importorskip("clips", reason="the video extra is not installed")
    (tmp_path / "v").mkdir()
    clips.write_clip(tmp_path / "v" / "take.mkv", codec="ffv1", frames=6, audio=True)
    clips.write_clip(tmp_path / "v" / "short.mp4", frames=3)
    clips.cut_clip(tmp_path / "v", ".mp4", {"movflags": "faststart"})
    assert cv2.imwrite(str(tmp_path / "v" / "still.png"), random_image((9, 7, 3), np.uint8, 5))
    (tmp_path / "x2.onnx").write_bytes(models.nearest_upscale_model(2))
    args = ["upscale", "x2.onnx", "v", "--codec", "ffv1", "--tile", "32", "--overlap", "4"]
    single = command(*args, "-o", "single", cwd=tmp_path)
    on_ray = command(*args, "-o", "on-ray", "--ray-address", cluster.address, cwd=tmp_path)

    assert (on_ray.returncode, on_ray.stdout) == (single.returncode, single.stdout) == (
        1, "3 written, 0 skipped, 1 failed\n")
    assert [line for line in on_ray.lines if "broken frame" in line] == [
        line for line in single.lines if "broken frame" in line] != []
    assert sorted(outputs(tmp_path / "on-ray")) == ["short.x2.mp4", "still.x2.png", "take.x2.mkv"]
    for name in ("short.x2.mp4", "take.x2.mkv"):
        made, made_times, _ = clips.decoded(tmp_path / "on-ray" / name)
        expected, expected_times, _ = clips.decoded(tmp_path / "single" / name)
        assert made_times == expected_times
        for frame, wanted in zip(made, expected, strict=True):
            np.testing.assert_array_equal(frame, wanted)
    assert clips.packets(tmp_path / "on-ray" / "take.x2.mkv", "audio") == clips.packets(tmp_path / "v" / "take.mkv",
                                                                                         "audio")
    again = command(*args, "-o", "on-ray", "--ray-address", cluster.address, cwd=tmp_path)
    assert again.stdout == "0 written, 3 skipped, 1 failed\n"
    assert not list((tmp_path / "on-ray").rglob(".tarnwell-*"))


GPU_CLUSTER_SCRIPT = """
import sys, warnings
import ray, ray_hooks
from tarnwell.distributed import upscale_dataset

log, model, *paths = sys.argv[1:]
ray.cloudpickle.register_pickle_by_value(ray_hooks)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    ray.init(address="local", num_cpus=4, num_gpus=2, include_dashboard=False, log_to_driver=False,
             logging_level="ERROR", runtime_env={"env_vars": {ray_hooks.CONSTRUCTION_LOG: log},
                                                 "worker_process_setup_hook": ray_hooks.pretend_gpu_worker})
rows = upscale_dataset(ray.data.from_items([{"path": path} for path in paths * 4]), model).take_all()
print(len(rows), [row["error"] for row in rows if row["error"]])
"""


def test_a_cluster_with_gpus_gets_one_worker_per_gpu(tmp_path, folder):
    # Its own cluster, in a child process, that claims two GPUs; the workers pretend.
    log = tmp_path / "constructions"
    log.touch()
    (tmp_path / "model.onnx").write_bytes(models.nearest_upscale_model(2))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")])}
    proc = subprocess.run([sys.executable, "-c", GPU_CLUSTER_SCRIPT, log, tmp_path / "model.onnx",
                           folder / "bgr8.png", folder / "bgra8.png"], capture_output=True, text=True, env=env,
                          timeout=240)

    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == "8 []"
    assert sorted(log.read_text().split()) == ["0", "1"]


@pytest.mark.parametrize("settings, message", [
    ({"tile": 32, "overlap": 16}, "must be larger than twice the overlap"),
    ({"alpha": "nearest"}, "alpha must be one of model, cubic"),
    ({"output": "gif"}, "unknown output format 'gif'"),
])
def test_settings_that_would_fail_every_image_are_refused_first(cluster, folder, model, settings, message):
    with pytest.raises(ValueError, match=message):
        distributed.upscale_dataset(path_rows(folder, ["bgr8.png"]), model, **settings)


def test_a_row_format_the_encoder_lacks_is_that_row_error(cluster, folder, model, single_process):
    rows = [{"path": str(folder / "bgr8.png"), "format": fmt} for fmt in (".png", ".gif")]

    results = distributed.upscale_dataset(ray.data.from_items(rows), model).take_all()

    assert {row["data"]: row["error"] for row in results} == {
        single_process["bgr8.png"]: None,
        b"": "unknown output format '.gif' (expected one of png, jpg, tiff)",
    }


def test_the_scaling_benchmark_runs_and_checks_the_bytes(tmp_path):
    # A smoke run (its own clusters, in child processes): the figures are the benchmark's business.
    script = os.path.join(os.path.dirname(__file__), os.pardir, "bench", "ray_scaling.py")
    proc = subprocess.run([sys.executable, script, "--frames", "6", "--size", "64", "--workers", "2",
                           "--rounds", "1", "--out", tmp_path], capture_output=True, text=True, timeout=240)

    assert proc.returncode == 0, proc.stderr
    assert [case["case"] for case in json.loads((tmp_path / "ray_scaling.json").read_text())["cases"]] == [
        "single-process command", "Ray, 2 workers"]
