"""Set-up hooks for the Ray workers of the distributed tests (shipped to them by value)."""

import os

CONSTRUCTION_LOG = "TARNWELL_TEST_CONSTRUCTION_LOG"
DEATH_LOG = "TARNWELL_TEST_DEATH_LOG"
RUN_LOG = "TARNWELL_TEST_RUN_LOG"
# An input file that starts with these bytes kills the worker process that upscales it.
POISON = b"POISON"


def count_upscaler_constructions():
    """Each ImageUpscaler built in this worker appends a line to the file the driver named:
    its process id, its ONNX Runtime intra-op threads, the CPUs and memory Ray gave it, its
    node and its engine's decoder and encoder threads, so a test counts constructions across
    the cluster and sees each worker's set-up."""
    import ray

    from tarnwell import distributed

    original = distributed.ImageUpscaler.__init__
    log = os.environ[CONSTRUCTION_LOG]

    def counted(self, *args, **kwargs):
        original(self, *args, **kwargs)
        threads = self._enlarger.session.get_session_options().intra_op_num_threads
        context = ray.get_runtime_context()
        assigned = context.get_assigned_resources()
        with open(log, "a") as file:
            file.write(f"{os.getpid()} {threads} {assigned.get('CPU', 0):g} {assigned.get('memory', 0):.0f} "
                       f"{context.get_node_id()} {self._stages[0]} {self._stages[1]}\n")

    distributed.ImageUpscaler.__init__ = counted


def die_on_poison():
    """The worker's process ends at once (as when the kernel kills it) on a file whose bytes
    start with POISON, after appending a line to the file that DEATH_LOG names."""
    from tarnwell import engine

    original = engine.decode_file
    log = os.environ.get(DEATH_LOG)

    def poisoned(data, **kwargs):
        if data.startswith(POISON):
            with open(log, "a") as file:
                file.write(f"{os.getpid()}\n")
            os._exit(1)
        return original(data, **kwargs)

    engine.decode_file = poisoned


def log_engine_runs():
    """Each engine run in this worker appends the number of its items to the file that
    RUN_LOG names, before it starts."""
    from tarnwell import engine

    original = engine.run
    log = os.environ.get(RUN_LOG)

    def logged(items, **kwargs):
        items = list(items)
        with open(log, "a") as file:
            file.write(f"{len(items)}\n")
        return original(items, **kwargs)

    engine.run = logged


def test_worker():
    """The module cluster's workers: constructions counted, poison deadly, engine runs logged."""
    count_upscaler_constructions()
    die_on_poison()
    if RUN_LOG in os.environ:
        log_engine_runs()


def pretend_gpu_worker():
    """For a cluster that claims GPUs it does not have: the worker runs on the host stand-in
    (which the upscaler's GPU path then uses as CuPy), and each ImageUpscaler built here
    appends the GPU ids that Ray gave it and the memory limits it set: ONNX Runtime's
    arena (from its provider options) and CuPy's pool."""
    import ray

    from tarnwell import distributed, pipeline

    pipeline.use_host_standin()
    original = distributed.ImageUpscaler.__init__
    log = os.environ[CONSTRUCTION_LOG]

    def recorded(self, *args, **kwargs):
        import cupy

        original(self, *args, **kwargs)
        options = self._enlarger.provider_options
        arena = options[0].get("gpu_mem_limit", "-") if options else "-"
        with open(log, "a") as file:
            file.write(f"{','.join(map(str, ray.get_gpu_ids()))} {arena} "
                       f"{cupy.get_default_memory_pool().get_limit()}\n")

    distributed.ImageUpscaler.__init__ = recorded


def test_runtime_env(runtime_env):
    """RAY_RUNTIME_ENV_HOOK for a driver that the test does not start itself (the command):
    its workers get the module cluster's hooks and the test's log files."""
    import sys

    import ray

    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    env_vars = {name: os.environ[name] for name in (CONSTRUCTION_LOG, DEATH_LOG, RUN_LOG) if name in os.environ}
    return {**(runtime_env or {}), "env_vars": env_vars, "worker_process_setup_hook": test_worker}
