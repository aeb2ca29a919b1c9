"""Running Python snippets in a fresh interpreter, for import-time behaviour."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Every child starts with the host stand-ins in place of the GPU libraries.
PRELUDE = "import tarnwell.host as _h; _h.install()\n"

# Defines run_in_subinterpreter(code) for a child. The interpreter shares the GIL ("legacy"): into
# an isolated one, CPython 3.12 and later refuse our modules before their own check can run.
SUBINTERPRETER = """
def run_in_subinterpreter(code):
    try:
        import _interpreters as interpreters  # 3.13 and later
        sub = interpreters.create("legacy")
    except ImportError:
        import _xxsubinterpreters as interpreters
        sub = interpreters.create(isolated=False)
    try:
        interpreters.run_string(sub, code)
    finally:
        interpreters.destroy(sub)
"""


def run_python(code, *flags, prelude=PRELUDE, check=True):
    """Runs `code` in a child interpreter; returns the completed process."""
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    proc = subprocess.run(
        [sys.executable, *flags, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def build_claiming_310(target, folder):
    """Builds the extension `target` of this checkout in `folder`, claiming CPython 3.10, and
    returns the folder `folder/target` that holds the library alone (for a package __path__)."""
    if sys.version_info[:2] == (3, 10):
        pytest.skip("the running interpreter is 3.10 itself")
    cmake = shutil.which("cmake", path=os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")]))
    if cmake is None:
        pytest.skip("cmake is not available")
    build = pathlib.Path(folder)
    subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
         "-DTARNWELL_CLAIMED_PYTHON=3.10"],
        check=True, capture_output=True,
    )
    subprocess.run([cmake, "--build", str(build), "--target", target, "-j4"], check=True, capture_output=True)
    package = build / target
    package.mkdir()
    for so in build.glob(f"{target}*.so"):
        shutil.copy(so, package)
    return package
