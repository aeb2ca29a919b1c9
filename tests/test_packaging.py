"""What a user's pip makes of the package's extras, and what an installed copy carries for type
checkers.

The resolution cases ask the package index, as `pip install --dry-run` does for a user, for a
given CPython on x86_64 Linux (wheels only, as a GPU machine gets them): they are slow, and skip
where the index cannot be reached.
"""

import ast
import importlib
import importlib.resources
import json
import subprocess
import sys

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name

from childproc import ROOT

# Every manylinux tag a current x86_64 Linux accepts, for resolving as that interpreter would.
PLATFORMS = [f"manylinux_2_{minor}_x86_64" for minor in range(17, 29)] + ["manylinux2014_x86_64"]


@pytest.fixture(scope="module")
def index():
    probe = subprocess.run([sys.executable, "-m", "pip", "index", "versions", "onnxruntime-gpu"],
                           capture_output=True, text=True, timeout=120)
    if probe.returncode != 0:
        pytest.skip(f"the package index cannot be reached: {probe.stderr.strip()[-200:]}")


def resolve(extra, python, folder, pins=(), deps=True):
    """What pip would install for tarnwell[extras] on CPython `python`: ({name: version}, the
    requirements tarnwell declares for those extras there). `pins` become a constraints file;
    without `deps`, only the declared requirements are read."""
    constraints = folder / "pins.txt"
    constraints.write_text("".join(f"{pin}\n" for pin in pins))
    command = [sys.executable, "-m", "pip", "install", "--dry-run", "--quiet", "--report", "-",
               "--ignore-installed", "--no-build-isolation", "--only-binary", ":all:", "-c", str(constraints),
               "--target", str(folder / "unused"), "--python-version", python, "--implementation", "cp",
               "--abi", "cp" + python.replace(".", ""), *(f"--platform={tag}" for tag in PLATFORMS),
               *([] if deps else ["--no-deps"]), f"{ROOT}[{extra}]"]
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    installed = {canonicalize_name(item["metadata"]["name"]): item for item in json.loads(run.stdout)["install"]}
    declared = [Requirement(line) for line in installed["tarnwell"]["metadata"]["requires_dist"]]
    wanted = [r for r in declared if "extra" in str(r.marker) and any(
        r.marker.evaluate({"extra": one, "python_version": python, "python_full_version": f"{python}.0"})
        for one in extra.split(","))]
    for item in installed.values():
        assert item["download_info"]["url"].endswith(".whl") or item["metadata"]["name"] == "tarnwell", item
    return {name: item["metadata"]["version"] for name, item in installed.items()}, wanted


CUDA13 = {"cuda-toolkit": "==13.*", "nvidia-cudnn-cu13": "==9.*"}
CUDA12 = {"cuda-toolkit": "==12.*", "nvidia-cudnn-cu12": "==9.*"}


@pytest.mark.slow
@pytest.mark.parametrize("extra, python, floor, expected, refused", [
    # The newest set pip picks, or the oldest the extra allows (each of its lower bounds pinned).
    ("gpu", "3.11", False, CUDA13, "onnxruntime"),
    ("gpu", "3.11", True, CUDA13, "onnxruntime"),
    # 1.23.2 is the last onnxruntime-gpu for 3.10.
    ("gpu-cu12", "3.10", False, {**CUDA12, "onnxruntime-gpu": "==1.23.2"}, "onnxruntime"),
    ("gpu-cu12", "3.11", True, CUDA12, "onnxruntime"),
    # What `make test` installs, on the oldest CPython it supports.
    ("cpu,test,bench,models,ray,video", "3.10", False, {}, "onnxruntime-gpu"),
])
def test_each_extra_resolves_to_wheels_within_its_ranges(index, tmp_path, extra, python, floor, expected, refused):
    pins = []
    if floor:
        _, wanted = resolve(extra, python, tmp_path, deps=False)
        pins = [f"{r.name}=={spec.version}" for r in wanted for spec in r.specifier if spec.operator == ">="]
        assert pins, wanted
    versions, wanted = resolve(extra, python, tmp_path, pins)
    assert wanted, f"tarnwell declares nothing for [{extra}]"
    for name, specifier in [(r.name, r.specifier) for r in wanted] + list(expected.items()):
        name = canonicalize_name(name)
        assert name in versions, (name, sorted(versions))
        assert SpecifierSet(str(specifier)).contains(versions[name], prereleases=True), (name, versions[name], specifier)
    # Both ONNX Runtimes install the package onnxruntime, one over the other's files.
    assert refused not in versions


@pytest.mark.parametrize("module, stub", [
    ("tarnwell.upscale.model_enlarger", "upscale/model_enlarger.pyi"),
    ("tarnwell.io.rasterpack", "io/rasterpack.pyi"),
])
def test_installed_package_carries_stubs_of_what_each_module_defines(host_runtime, module, stub):
    package = importlib.resources.files("tarnwell")
    assert (package / "py.typed").is_file()
    tree = ast.parse((package / stub).read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    defined = {name for name in vars(importlib.import_module(module)) if not name.startswith("_")}
    assert stubbed and stubbed <= defined, (stubbed, defined)


def test_the_version_smoke_test_passes_on_this_interpreter():
    # make versions and make wheels judge each build by it: its stand-ins must keep up with what the
    # modules call.
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "version_smoke.py")], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert " ok " in proc.stdout
