"""Set-up hook for the Ray workers of the distributed tests (shipped to them by value)."""

import os

CONSTRUCTION_LOG = "TARNWELL_TEST_CONSTRUCTION_LOG"


def count_upscaler_constructions():
    """Each ImageUpscaler built in this worker appends its process id to the file the
    driver named, so a test counts constructions across the cluster."""
    from tarnwell import distributed

    original = distributed.ImageUpscaler.__init__
    log = os.environ[CONSTRUCTION_LOG]

    def counted(self, *args, **kwargs):
        with open(log, "a") as file:
            file.write(f"{os.getpid()}\n")
        original(self, *args, **kwargs)

    distributed.ImageUpscaler.__init__ = counted


def pretend_gpu_worker():
    """For a cluster that claims GPUs it does not have: the worker runs on the host stand-in
    (which the upscaler's GPU path then uses as CuPy), and each ImageUpscaler built here
    appends the GPU ids that Ray gave it."""
    import ray

    from tarnwell import distributed, pipeline

    pipeline.use_host_standin()
    original = distributed.ImageUpscaler.__init__
    log = os.environ[CONSTRUCTION_LOG]

    def recorded(self, *args, **kwargs):
        with open(log, "a") as file:
            file.write(",".join(map(str, ray.get_gpu_ids())) + "\n")
        original(self, *args, **kwargs)

    distributed.ImageUpscaler.__init__ = recorded
