"""Why the command finds no GPU, cause by cause, and its refusal to run a GPU through host memory
when ONNX Runtime is the CPU package. Each cause is a fake ``cupy`` (or a patched
``onnxruntime.get_available_providers``) put in place of the real one."""

import sys
import textwrap

import onnxruntime
import pytest

from childproc import run_python
from tarnwell import pipeline

# A fake CuPy, defined once as source: exec'd here, and run in the command's child process.
FAKE_CUPY = textwrap.dedent("""
    import types

    class CUDARuntimeError(RuntimeError):
        pass

    def fake_cupy(count=1, count_error=None, nvrtc_error=None):
        def raising(error, value):
            def call():
                if error is not None:
                    raise error
                return value
            return call
        cupy = types.ModuleType("cupy")
        runtime = types.SimpleNamespace(getDeviceCount=raising(count_error, count), CUDARuntimeError=CUDARuntimeError)
        nvrtc = types.SimpleNamespace(getVersion=raising(nvrtc_error, (13, 0)))
        cupy.cuda = types.SimpleNamespace(runtime=runtime, nvrtc=nvrtc)
        return cupy
""")
fakes = {}
exec(FAKE_CUPY, fakes)  # noqa: S102 - our own source, shared with the child
fake_cupy, CUDARuntimeError = fakes["fake_cupy"], fakes["CUDARuntimeError"]

EXTRAS = "pip install 'tarnwell[gpu]' (CUDA 13) or 'tarnwell[gpu-cu12]'"
NVRTC = ("CuPy failed to load libnvrtc.so.13: OSError: libnvrtc.so.13: cannot open shared object file: "
         "No such file or directory")
LIBRARIES = "install them with CuPy's ctk extra, as tarnwell's gpu extras do: " + EXTRAS
NO_CUDA_PROVIDER = (
    "ONNX Runtime has no CUDAExecutionProvider (available: AzureExecutionProvider, CPUExecutionProvider): "
    "the package onnxruntime, built for the CPU, is installed over or instead of onnxruntime-gpu (both install "
    "the same files). Fix it with: pip uninstall -y onnxruntime onnxruntime-gpu && pip install onnxruntime-gpu")


class FailingImport:
    """A finder that makes ``import cupy`` fail as CuPy does when a CUDA library it links is missing."""

    def find_spec(self, name, path=None, target=None):
        if name == "cupy":
            raise ImportError("libcudart.so.12: cannot open shared object file: No such file or directory")
        return None


@pytest.fixture
def cupy_as(monkeypatch):
    """cupy_as(module): ``import cupy`` gives ``module`` (None: CuPy is not installed; a finder: its
    import fails) for the test."""

    def install(module):
        monkeypatch.delitem(sys.modules, "cupy", raising=False)
        if isinstance(module, FailingImport):
            monkeypatch.setattr(sys, "meta_path", [module, *sys.meta_path])
        else:
            monkeypatch.setitem(sys.modules, "cupy", module)

    return install


@pytest.mark.parametrize("cupy, found", [
    (None, pipeline.GpuCheck(0, f"CuPy is not installed; for a GPU: {EXTRAS}")),
    (FailingImport(), pipeline.GpuCheck(0, "CuPy cannot load its CUDA libraries (libcudart.so.12: cannot open "
                                           f"shared object file: No such file or directory); {LIBRARIES}")),
    (fake_cupy(count_error=CUDARuntimeError("cudaErrorInsufficientDriver: CUDA driver version is insufficient "
                                            "for CUDA runtime version")),
     pipeline.GpuCheck(0, "CUDA finds no usable driver and device: cudaErrorInsufficientDriver: CUDA driver "
                          "version is insufficient for CUDA runtime version")),
    (fake_cupy(count_error=CUDARuntimeError("cudaErrorNoDevice: no CUDA-capable device is detected")),
     pipeline.GpuCheck(0, "CUDA finds no usable driver and device: cudaErrorNoDevice: no CUDA-capable device is "
                          "detected")),
    (fake_cupy(count=0), pipeline.GpuCheck(0, "CUDA finds no device")),
    (fake_cupy(count=2, nvrtc_error=RuntimeError(NVRTC)),
     pipeline.GpuCheck(0, f"CuPy cannot load its CUDA libraries ({NVRTC}); {LIBRARIES}")),
    (fake_cupy(count=2), pipeline.GpuCheck(2)),
], ids=["no CuPy", "CuPy's import fails", "no driver", "no device", "zero devices", "no NVRTC", "two GPUs"])
def test_each_cause_of_no_gpu_is_named(cupy_as, cupy, found):
    cupy_as(cupy)
    assert pipeline.find_gpus() == found
    assert pipeline.gpu_count() == found.count


@pytest.mark.parametrize("available, provider, problem", [
    (["TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"], "tensorrt", None),
    (["CUDAExecutionProvider", "CPUExecutionProvider"], "cuda", None),
    (["AzureExecutionProvider", "CPUExecutionProvider"], "cuda", NO_CUDA_PROVIDER),
    (["AzureExecutionProvider", "CPUExecutionProvider"], "tensorrt",
     NO_CUDA_PROVIDER.replace("no CUDAExecutionProvider", "no CUDAExecutionProvider or TensorrtExecutionProvider")),
    (["CUDAExecutionProvider", "CPUExecutionProvider"], "tensorrt",
     "ONNX Runtime has no TensorrtExecutionProvider (available: CUDAExecutionProvider, CPUExecutionProvider)"),
])
def test_missing_execution_providers_are_named_with_the_fix(monkeypatch, available, provider, problem):
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: list(available))
    found = pipeline.provider_problem(provider)
    assert found == problem or (problem is not None and found.startswith(problem + ": "))


# --- the command, in a child process with the fakes in place ----------------------------------------

COMMAND = FAKE_CUPY + textwrap.dedent("""
    import sys
    import onnxruntime
    from tarnwell.testing import models
    from tarnwell.cli import main

    open("x2.onnx", "wb").write(models.nearest_upscale_model(2))
    import cv2, numpy
    cv2.imwrite("a.png", numpy.zeros((4, 4, 3), numpy.uint8))
    sys.modules["cupy"] = fake_cupy(count=1, nvrtc_error={nvrtc})
    onnxruntime.get_available_providers = lambda: {available}
    sys.exit(main(["upscale", "x2.onnx", "a.png"]))
""")


@pytest.mark.slow
@pytest.mark.parametrize("nvrtc, available, code, line", [
    # A GPU and the CPU package of ONNX Runtime: refused, rather than every frame through host memory.
    ("None", ["AzureExecutionProvider", "CPUExecutionProvider"], 1, f"a GPU was found, but {NO_CUDA_PROVIDER}"),
    # CuPy without its CUDA libraries: the host stand-in, saying why.
    (f"RuntimeError({NVRTC!r})", ["CUDAExecutionProvider", "CPUExecutionProvider"], 0,
     f"no GPU found (CuPy cannot load its CUDA libraries ({NVRTC}); {LIBRARIES}): running on the host stand-in "
     "for CuPy, which is slow"),
], ids=["CPU onnxruntime", "no NVRTC"])
def test_the_command_says_why(tmp_path, monkeypatch, nvrtc, available, code, line):
    monkeypatch.chdir(tmp_path)
    proc = run_python(COMMAND.format(nvrtc=nvrtc, available=available), prelude="", check=False)
    assert proc.returncode == code, proc.stderr
    assert proc.stderr.splitlines()[0] == f"tarnwell: {line}"
    assert (tmp_path / "a.x2.png").exists() == (code == 0)
