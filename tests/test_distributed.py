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

WORKERS = 2  # CPUs for workers: one more is left to Ray Data's own tasks


class Cluster:
    def __init__(self, address, construction_log, death_log, run_log):
        self.address = address
        self.construction_log = construction_log
        self.death_log = death_log
        self.run_log = run_log

    def workers(self):
        """(process id, intra-op threads, CPUs, memory, decoders, encoders) of each upscaler actor
        built so far on this cluster, as :func:`ray_hooks.count_upscaler_constructions` logs them."""
        return [tuple(map(int, fields[:4] + fields[5:])) for fields in
                (line.split() for line in self.construction_log.read_text().splitlines())]

    def constructions(self):
        """Upscaler actors built so far on this cluster by this test process's jobs."""
        return len(self.workers())

    def deaths(self):
        """Worker processes that the poison has killed so far."""
        return len(self.death_log.read_text().splitlines())

    def runs(self):
        """The items of each engine run that the workers started so far."""
        return [int(line) for line in self.run_log.read_text().splitlines()]


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A local cluster whose workers count the upscalers they build and die on poison."""
    logs = tmp_path_factory.mktemp("ray")
    log, deaths, runs = logs / "constructions", logs / "deaths", logs / "runs"
    for path in (log, deaths, runs):
        path.touch()
    ray.cloudpickle.register_pickle_by_value(ray_hooks)
    with warnings.catch_warnings():
        # Ray Data's default context sets some of its own deprecated fields.
        warnings.simplefilter("ignore", DeprecationWarning)
        ray.init(num_cpus=WORKERS + 1, include_dashboard=False, log_to_driver=False, logging_level="WARNING",
                 runtime_env={"env_vars": {ray_hooks.CONSTRUCTION_LOG: str(log), ray_hooks.DEATH_LOG: str(deaths),
                                           ray_hooks.RUN_LOG: str(runs)},
                              "worker_process_setup_hook": ray_hooks.test_worker})
        ray.data.DataContext.get_current().enable_progress_bars = False
    try:
        yield Cluster(ray.get_runtime_context().gcs_address, log, deaths, runs)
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


GIB = 2**30


@pytest.mark.parametrize("nodes, memory, concurrency, threads, spare, pool", [
    # by default one worker per 4 CPUs of a node, sharing out the node's CPUs
    ([(15, 64 * GIB)], GIB, None, None, 0, (3, 5)),
    ([(2, 64 * GIB)], GIB, None, None, 0, (1, 2)),
    ([(4, 64 * GIB), (8, 64 * GIB)], GIB, None, None, 0, (3, 4)),
    # a CPU left to other tasks, on the largest node
    ([(15, 64 * GIB)], GIB, None, None, 1, (3, 4)),
    ([(4, 64 * GIB), (8, 64 * GIB)], GIB, 3, None, 1, (3, 3)),
    ([(1, 64 * GIB)], GIB, None, None, 1, (1, 1)),
    # memory holds fewer: each takes more threads
    ([(16, 2.5 * GIB)], GIB, None, None, 0, (2, 8)),
    # a worker count: the CPUs shared out among them
    ([(4, 64 * GIB)], GIB, 1, None, 0, (1, 4)),
    ([(4, 64 * GIB)], GIB, 2, None, 0, (2, 2)),
    ([(4, 64 * GIB)], GIB, 4, None, 0, (4, 1)),
    ([(2, 64 * GIB), (2, 64 * GIB)], GIB, (1, 2), None, 0, (2, 2)),
    # threads given: as many workers as CPUs and memory hold
    ([(8, 64 * GIB)], GIB, None, 2, 0, (4, 2)),
    ([(8, 3 * GIB)], GIB, None, 1, 0, (3, 1)),
    ([(0, 64 * GIB), (3, 64 * GIB)], GIB, None, 1, 0, (3, 1)),
])
def test_the_cpu_pool_fits_the_cluster_cpus_and_memory(nodes, memory, concurrency, threads, spare, pool):
    planned = distributed.plan_cpu_pool(nodes, memory, concurrency=concurrency, threads=threads, spare_cpus=spare)

    assert (planned.workers, planned.threads, planned.memory) == (*pool, memory)
    assert planned.workers * planned.threads <= max(1, sum(cpus for cpus, _ in nodes) - spare)


@pytest.mark.parametrize("nodes, concurrency, threads, message", [
    ([(4, 64 * GIB)], 5, None, "5 workers of 1 thread.* do not fit the Ray cluster: at most 4 do"),
    ([(4, 2 * GIB)], 3, None, "3 workers of 1 thread.* at most 2 do"),
    ([(4, GIB // 2)], None, None, "a worker needs about 1024 MiB .* use a smaller tile"),
    ([(2, 64 * GIB), (2, 64 * GIB)], None, 3, "3 threads per worker: no node .* more than 2 CPUs"),
    ([(0, 64 * GIB)], None, None, "no CPUs for workers"),
])
def test_a_cpu_pool_the_cluster_cannot_hold_is_refused(nodes, concurrency, threads, message):
    with pytest.raises(ValueError, match=message):
        distributed.plan_cpu_pool(nodes, GIB, concurrency=concurrency, threads=threads)


# --- clusters of their own, in child processes (before the module's cluster starts) --------

def run_child(script, *args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")])}
    proc = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=240)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


GPU_CLUSTER_SCRIPT = """
import json, pathlib, sys, warnings
import ray, ray_hooks
from tarnwell.distributed import upscale_dataset

log, model, *paths = sys.argv[1:]
ray.cloudpickle.register_pickle_by_value(ray_hooks)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    ray.init(address="local", num_cpus=4, num_gpus=2, include_dashboard=False, log_to_driver=False,
             logging_level="ERROR", runtime_env={"env_vars": {ray_hooks.CONSTRUCTION_LOG: log},
                                                 "worker_process_setup_hook": ray_hooks.pretend_gpu_worker})
jobs = []
for share in (1, 0.5):
    rows = upscale_dataset(ray.data.from_items([{"path": path} for path in paths * 32]), model,
                           num_gpus_per_worker=share).take_all()
    jobs.append({"rows": len(rows), "errors": [row["error"] for row in rows if row["error"]],
                 "workers": sorted(pathlib.Path(log).read_text().splitlines())})
    pathlib.Path(log).write_text("")
print(json.dumps(jobs))
"""


def test_a_cluster_with_gpus_gets_one_worker_per_gpu_or_share_with_capped_memory(tmp_path, folder):
    # Its own cluster that claims two GPUs; the workers pretend. A share of 0.5 puts two workers
    # on each device, each capping ONNX Runtime's arena and CuPy's pool at a quarter of it.
    from tarnwell.host import cuda as host_cuda

    (tmp_path / "model.onnx").write_bytes(models.nearest_upscale_model(2))
    whole, shared = run_child(GPU_CLUSTER_SCRIPT, tmp_path / "constructions", tmp_path / "model.onnx",
                              folder / "bgr8.png", folder / "bgra8.png")

    assert (whole["rows"], whole["errors"], whole["workers"]) == (64, [], ["0 - 0", "1 - 0"])
    share = int(host_cuda.Device(0).mem_info[1] * 0.5)
    arena = share // 2
    assert (shared["rows"], shared["errors"]) == (64, [])
    # up to two workers per device, each capped for its device (the job may end before the last
    # have started, on a loaded machine even all those of one device)
    assert set(shared["workers"]) <= {f"{gpu} {arena} {share - arena}" for gpu in (0, 1)}
    assert 1 <= len(shared["workers"]) <= 4
    assert all(shared["workers"].count(line) <= 2 for line in shared["workers"])


TWO_NODE_SCRIPT = """
import json, os, pathlib, sys, warnings
import ray, ray_hooks
from ray.cluster_utils import Cluster
from tarnwell.distributed import upscale_dataset

log, model, *paths = sys.argv[1:]
cluster = Cluster()
cluster.add_node(num_cpus=0)  # the head, where the driver runs: no workers there
for _ in range(2):
    cluster.add_node(num_cpus=2)
ray.cloudpickle.register_pickle_by_value(ray_hooks)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    ray.init(address=cluster.address, log_to_driver=False, logging_level="ERROR",
             runtime_env={"env_vars": {ray_hooks.CONSTRUCTION_LOG: log},
                          "worker_process_setup_hook": ray_hooks.count_upscaler_constructions})
    ray.data.DataContext.get_current().enable_progress_bars = False
rows = upscale_dataset(ray.data.from_items([{"path": path} for path in paths * 3]), model, concurrency=2,
                      spare_cpus=0).take_all()
print(json.dumps({"data": {os.path.basename(row["name"]): row["data"].hex() for row in rows},
                  "errors": [row["error"] for row in rows if row["error"]],
                  "workers": [line.split()[1:] for line in pathlib.Path(log).read_text().splitlines()]}))
ray.shutdown()
cluster.shutdown()
"""


def test_a_two_node_cluster_gets_a_worker_per_node_with_its_cpus(tmp_path, folder, model, single_process):
    (tmp_path / "model.onnx").write_bytes(model)
    names = ["bgr8.png", "bgr16.png"]
    result = run_child(TWO_NODE_SCRIPT, tmp_path / "constructions", tmp_path / "model.onnx",
                       *(folder / name for name in names))

    assert result["errors"] == []
    assert {name: bytes.fromhex(data) for name, data in result["data"].items()} == {
        name: single_process[name] for name in names}
    workers = result["workers"]  # threads, CPUs, memory, node, decoders, encoders of each
    assert [(threads, cpus, *stages) for threads, cpus, _, _, *stages in workers] == [("2", "2", "1", "1")] * 2
    assert len({node for _, _, _, node, *_ in workers}) == 2
    assert all(int(memory) > 0 for _, _, memory, *_ in workers)


def test_the_scaling_benchmark_runs_and_checks_the_bytes(tmp_path):
    # A smoke run (its own clusters, in child processes): the figures are the benchmark's business.
    script = os.path.join(os.path.dirname(__file__), os.pardir, "bench", "ray_scaling.py")
    proc = subprocess.run([sys.executable, script, "--frames", "6", "--size", "64", "--workers", "2",
                           "--rounds", "1", "--out", tmp_path], capture_output=True, text=True, timeout=240)

    assert proc.returncode == 0, proc.stderr
    assert [case["case"] for case in json.loads((tmp_path / "ray_scaling.json").read_text())["cases"]] == [
        "single-process command", "Ray, 2 workers"]


# --- the module's cluster -------------------------------------------------------------------

def test_a_batch_through_the_engine_gives_the_single_process_bytes_by_key_and_an_error_row(
        cluster, folder, model, single_process):
    # Twice each file, broken ones too, in one batch of the one worker's engine.
    names = [*IMAGES, *IMAGES]
    runs = len(cluster.runs())
    dataset = ray.data.from_items([{"path": str(folder / name), "key": f"row {index}"}
                                   for index, name in enumerate(names)])

    rows = distributed.upscale_dataset(dataset, model, concurrency=1).take_all()

    assert cluster.runs()[runs:] == [len(names)]
    assert sorted(row["key"] for row in rows) == sorted(f"row {index}" for index in range(len(names)))
    for row in rows:
        name = names[int(row["key"].split()[1])]
        assert row["name"] == str(folder / name)
        if name == "broken.png":
            assert (row["data"], row["error"], row["losses"]) == (b"", "not an image OpenCV can read", [])
        else:
            assert (row["data"], row["error"]) == (single_process[name], None), name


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
    dataset = path_rows(folder, ["bgr8.png", "bgra8.png"], repeat=6)  # a batch for each worker

    rows = distributed.upscale_dataset(dataset, model, concurrency=WORKERS).take_all()

    assert len(rows) == 12 and all(row["error"] is None for row in rows)
    assert cluster.constructions() - before == WORKERS
    # the CPUs shared out: one ONNX Runtime thread, and one CPU asked of Ray, each; the engine's
    # decoder and encoder threads sized from that CPU, not from the machine's
    assert [(threads, cpus, *stages) for _, threads, cpus, _, *stages in cluster.workers()[before:]] == [
        (1, 1, 1, 1)] * WORKERS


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


def test_a_cpu_worker_takes_the_cluster_cpus_and_asks_for_its_memory(cluster, folder, model):
    before = len(cluster.workers())

    rows = distributed.upscale_dataset(path_rows(folder, ["bgr8.png"], repeat=4), model).take_all()

    assert [row["error"] for row in rows] == [None] * 4
    [(_, threads, cpus, memory, _, _)] = cluster.workers()[before:]  # one worker per 4 CPUs, at least one
    assert threads == cpus == WORKERS
    # the probe's peak: a worker process with the model loaded and one frame run
    assert 50 * 2**20 < memory < 4 * 2**30


def test_a_row_that_kills_its_worker_twice_becomes_an_error_row(cluster, tmp_path, folder, model, single_process):
    poison = tmp_path / "poison.png"
    poison.write_bytes(ray_hooks.POISON)
    before, runs = cluster.deaths(), len(cluster.runs())
    paths = (folder / "bgr8.png", poison, folder / "bgr16.png", folder / "bgra8.png")
    dataset = ray.data.from_items([{"path": str(path)} for path in paths])

    results = by_name(distributed.upscale_dataset(dataset, model, concurrency=1).take_all())

    assert cluster.deaths() - before == distributed.WORKER_DEATHS == 2
    # The batch dies whole; then its rows go one at a time, and the poison kills alone. Then it is
    # an error row and the others go one at a time once more.
    assert cluster.runs()[runs:] == [4, 1, 1, 1, 1, 1]
    assert results["poison.png"]["error"] == ("its worker died 2 times while upscaling it "
                                              "(killed, out of memory or crashed)")
    assert results["poison.png"]["data"] == b""
    for name in ("bgr8.png", "bgr16.png", "bgra8.png"):
        assert (results[name]["error"], results[name]["data"]) == (None, single_process[name])


# --- tarnwell upscale --ray ----------------------------------------------------------------

# A real convolution upscaled in tiles whose overlaps matter, on a model made for white 1.
COMMAND_OPTIONS = ["--tile", "12", "--overlap", "4", "--white", "1"]


def command(*args, cwd, env=None):
    env = {**os.environ, **(env or {})}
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


@pytest.mark.parametrize("debug", [[], ["--debug"]], ids=["quiet", "debug"])
def test_command_on_ray_prints_only_its_summary_on_stdout_while_a_poison_kills_workers(cluster, photos, debug):
    # The command's workers get the module's hooks through Ray's runtime-env hook, so a poisoned
    # file kills two of them: Ray then has worker deaths to tell of, on stderr at most.
    root, _ = photos
    (root / "poisoned").mkdir(exist_ok=True)
    shutil.copy(root / "photos/bgr8.png", root / "poisoned/good.png")
    (root / "poisoned/poison.png").write_bytes(ray_hooks.POISON)
    before = cluster.deaths()
    env = {"RAY_RUNTIME_ENV_HOOK": "ray_hooks.test_runtime_env",
           "PYTHONPATH": os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]),
           ray_hooks.CONSTRUCTION_LOG: str(cluster.construction_log), ray_hooks.DEATH_LOG: str(cluster.death_log)}

    proc = command("upscale", "model.onnx", "poisoned", "-o", f"poisoned-out{len(debug)}", *COMMAND_OPTIONS,
                   "--ray-address", cluster.address, *debug, cwd=root, env=env)

    assert (proc.returncode, proc.stdout) == (1, "1 written, 0 skipped, 1 failed\n"), proc.stderr
    assert ("tarnwell: poisoned/poison.png: its worker died 2 times while upscaling it "
            "(killed, out of memory or crashed)") in proc.lines
    assert cluster.deaths() - before == 2
    if not debug:  # Ray's lines about the deaths and retries are dropped
        assert "(raylet)" not in proc.stderr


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
