"""bench/peer.py compiled to C with Cython, unchanged: the compiled peer of bench/run.py.

The C file and the extension go to build/bench-peer/, in a folder named after the
interpreter, the Cython version and a digest of peer.py and this file, so a build is made once and
reused until one of them changes. No setuptools: Cython writes the C file and the
interpreter's own C compiler and flags build it.
"""

import hashlib
import importlib.util
import os
import pathlib
import shlex
import subprocess
import sys
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "peer.py"
BUILD_ROOT = HERE.parent / "build" / "bench-peer"
MODULE = "compiled_peer"


def load():
    """The compiled peer module, building it if needed; or None and the reason why not."""
    if MODULE in sys.modules:  # an extension module is initialised once per process
        return sys.modules[MODULE], None
    try:
        import Cython
    except ImportError as error:
        return None, f"Cython is not installed ({error})"
    source = SOURCE.read_bytes()
    digest = hashlib.sha256(source + pathlib.Path(__file__).read_bytes()).hexdigest()[:12]
    folder = BUILD_ROOT / f"{sys.implementation.cache_tag}-cython{Cython.__version__}-{digest}"
    library = folder / (MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
    if not library.exists():
        try:
            _build(source, folder, library)
        except (OSError, subprocess.CalledProcessError) as error:
            output = getattr(error, "stderr", "") or ""
            return None, f"the Cython build failed ({error}){': ' + output[-400:] if output else ''}"
    spec = importlib.util.spec_from_file_location(MODULE, library)
    module = importlib.util.module_from_spec(spec)
    sys.modules[MODULE] = module
    spec.loader.exec_module(module)
    return module, None


def _build(source, folder, library):
    folder.mkdir(parents=True, exist_ok=True)
    python_file, c_file = folder / (MODULE + ".py"), folder / (MODULE + ".c")
    python_file.write_bytes(source)
    # Annotations stay annotations: typed from them, the arguments would admit what the
    # plain peer refuses.
    _run([sys.executable, "-m", "cython", "-3", "-X", "annotation_typing=False",
          "-o", str(c_file), str(python_file)])
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    flags = shlex.split(sysconfig.get_config_var("CCSHARED") or "-fPIC")
    # Built beside its final name and renamed, so that a run never loads a half-written file.
    partial = library.with_name(f"{library.name}.{os.getpid()}.partial")
    _run([*compiler, *flags, "-shared", "-O2", "-I", sysconfig.get_paths()["include"],
          str(c_file), "-o", str(partial)])
    os.replace(partial, library)


def _run(command):
    subprocess.run(command, check=True, capture_output=True, text=True)
