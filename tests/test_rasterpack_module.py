"""tarnwell.io.rasterpack at import: globals, the run-once guards, failed imports and the built
libraries. Each case runs in a child interpreter, since a module is imported once per process.
"""

import importlib.util
import json
import shutil
import subprocess
import sys

import pytest

from childproc import PRELUDE, SUBINTERPRETER, build_claiming_310, run_python

pytestmark = pytest.mark.native

HELPERS = """
import importlib, importlib.util, json, sys, traceback, types
import cv2, numpy
NAME = "tarnwell.io.rasterpack"

def init_entries(error):
    return [[e.name, e.lineno] for e in traceback.extract_tb(error.__traceback__) if e.filename == "io/rasterpack"]

def encodes():
    from tarnwell.io.rasterpack import rasterpack
    image = sys.modules["cupy"].asarray(numpy.zeros((2, 3, 3), numpy.uint8))
    return rasterpack(image, ".png", -1, True)[:4] == b"\\x89PNG"
"""


def run_child(body, *flags, helpers=HELPERS):
    """Runs `body` in a new interpreter over the stand-ins, warnings turned into errors unless
    `flags` say otherwise, and returns the last line it printed, read as JSON."""
    proc = run_python(body, "-W", "error", *flags, prelude=PRELUDE + helpers)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_globals_are_bound_in_order_without_warnings():
    found = run_child("""
        import builtins, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tarnwell.io.rasterpack as m
        from tarnwell.color import bgr
        from tarnwell.utils import dtypes
        spec = m.__spec__
        print(json.dumps({
            "warnings": [str(w.message) for w in caught],
            "names": list(vars(m)),
            "bound": [m.cp is sys.modules["cupy"], m.cv2 is cv2, m.np is numpy, m.rgb_to_bgr is bgr.rgb_to_bgr,
                      m.to_uint8 is dtypes.to_uint8, m.to_uint16 is dtypes.to_uint16, type(m.rasterpack).__name__,
                      m.__test__, m.__builtins__ is builtins],
            "spec": [m.__loader__ is spec.loader, m.__file__ == spec.origin, m.__package__, hasattr(m, "__path__"),
                     m.__doc__],
        }))
    """)
    assert found["warnings"] == []
    bound = ["cp", "cv2", "np", "rgb_to_bgr", "to_uint8", "to_uint16", "rasterpack", "__test__"]
    assert [name for name in found["names"] if name in bound] == bound
    assert found["bound"] == [True, True, True, True, True, True, "native_function", {}, True]
    assert found["spec"] == [True, True, "tarnwell.io", False, None]


def test_module_body_runs_once_per_process():
    found = run_child("""
        import tarnwell.io.rasterpack as first
        function = first.rasterpack
        first.__test__["seen"] = True
        again = importlib.import_module(NAME)
        del sys.modules[NAME]
        reimported = importlib.import_module(NAME)
        reloaded = importlib.reload(reimported)
        print(json.dumps([again is first, reimported is first, reloaded is first, first.rasterpack is function,
                          first.__test__, sys.modules[NAME] is first]))
    """)
    assert found == [True, True, True, True, {"seen": True}, True]


# (what is put into sys.modules under which name, then the ImportError that the import raises)
BROKEN_IMPORTS = [
    ("cupy", "None", "ModuleNotFoundError", "import of cupy halted; None in sys.modules", 1),
    ("cv2", "None", "ModuleNotFoundError", "import of cv2 halted; None in sys.modules", 2),
    ("numpy", "None", "ModuleNotFoundError", "import of numpy halted; None in sys.modules", 3),
    # "cannot import name %S": the name as str(), without quotes.
    ("tarnwell.color.bgr", "types.ModuleType('tarnwell.color.bgr')", "ImportError", "cannot import name rgb_to_bgr",
     5),
    ("tarnwell.utils.dtypes", "types.ModuleType('tarnwell.utils.dtypes')", "ImportError",
     "cannot import name to_uint8", 6),
]


@pytest.mark.parametrize("key, replacement, error_type, message, line", BROKEN_IMPORTS)
def test_failed_import_records_nothing_and_a_later_import_succeeds(key, replacement, error_type, message, line):
    found = run_child(f"""
        saved = sys.modules.get({key!r})
        sys.modules[{key!r}] = {replacement}
        try:
            import tarnwell.io.rasterpack
        except ImportError as error:
            failure = [type(error).__name__, str(error), init_entries(error), NAME in sys.modules]
        if saved is None:
            del sys.modules[{key!r}]
        else:
            sys.modules[{key!r}] = saved
        print(json.dumps(failure + [encodes()]))
    """)
    assert found == [error_type, message, [["init tarnwell.io.rasterpack", line]], False, True]


def test_second_name_of_a_from_import_is_read_after_the_first_is_bound():
    found = run_child("""
        fake = types.ModuleType("tarnwell.utils.dtypes")
        fake.to_uint8 = len
        sys.modules[fake.__name__] = fake
        spec = importlib.util.find_spec(NAME)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except ImportError as error:
            failure = [str(error), init_entries(error)]
        print(json.dumps(failure + [vars(module).get("to_uint8") is len, "to_uint16" in vars(module)]))
    """)
    assert found == ["cannot import name to_uint16", [["init tarnwell.io.rasterpack", 6]], True, False]


def test_failed_exec_outside_the_import_system_takes_its_module_out_of_sys_modules():
    # exec puts the module into sys.modules itself when a loader has not; a failure must not
    # leave the half-initialised module there for the next import to find.
    found = run_child("""
        spec = importlib.util.find_spec(NAME)
        module = importlib.util.module_from_spec(spec)
        saved, sys.modules["cv2"] = sys.modules["cv2"], None
        try:
            spec.loader.exec_module(module)
        except ImportError as error:
            failure = [init_entries(error), NAME in sys.modules]
        sys.modules["cv2"] = saved
        spec = importlib.util.find_spec(NAME)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(json.dumps(failure + [sys.modules.get(NAME) is module, encodes()]))
    """)
    assert found == [[["init tarnwell.io.rasterpack", 2]], False, True, True]


def test_a_second_module_object_is_refused():
    found = run_child("""
        spec = importlib.util.find_spec(NAME)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            refused = str(error)
        print(json.dumps([first is second, refused, importlib.util.module_from_spec(spec) is first,
                          hasattr(second, "rasterpack")]))
    """)
    assert found == [False, "Module 'rasterpack' has already been imported. Re-initialisation is not supported.",
                     True, False]


SUBINTERPRETER_IMPORT = """
import os
try:
    import tarnwell.io.rasterpack
    text = "imported"
except ImportError as error:
    text = str(error)
os.write(WRITE_END, text.encode())
"""


def test_a_second_interpreter_is_refused():
    found = run_child(f"""
        import os
        import tarnwell.io.rasterpack
        read_end, write_end = os.pipe()
        run_in_subinterpreter({SUBINTERPRETER_IMPORT!r}.replace("WRITE_END", str(write_end)))
        print(json.dumps(os.read(read_end, 1000).decode()))
    """, helpers=HELPERS + SUBINTERPRETER)
    assert found == "Interpreter change detected - this module can only be loaded into one interpreter per process."


MISMATCH = "compile time Python version 3.10 of module 'tarnwell.io.rasterpack' does not match runtime version {0}.{1}"


@pytest.fixture(scope="module")
def claiming_310_build(tmp_path_factory):
    return build_claiming_310("rasterpack", tmp_path_factory.mktemp("rasterpack310"))


def import_claiming_build(folder, *flags):
    return run_child(f"""
        import tarnwell.io, warnings
        tarnwell.io.__path__.insert(0, {str(folder)!r})
        try:
            import tarnwell.io.rasterpack as m
            failure = None
        except RuntimeWarning as error:
            failure = [str(error), init_entries(error), NAME in sys.modules]
            warnings.simplefilter("ignore")
            import tarnwell.io.rasterpack as m
        print(json.dumps([failure, m.__file__.startswith({str(folder)!r}), encodes()]))
    """, *flags)


@pytest.mark.slow
def test_version_mismatch_warns_and_imports(claiming_310_build):
    assert import_claiming_build(claiming_310_build, "-W", "always::RuntimeWarning") == [None, True, True]


def test_version_mismatch_as_an_error_fails_the_import_and_records_nothing(claiming_310_build):
    # The version test comes before any statement of the module, so no "init" entry is added.
    failure, *rest = import_claiming_build(claiming_310_build, "-W", "error::RuntimeWarning")
    assert failure == [MISMATCH.format(*sys.version_info[:2]), [], False]
    assert rest == [True, True]


# ---- the built libraries -----------------------------------------------------------------------------

LOADER_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
NATIVE_MODULES = ["tarnwell.upscale.model_enlarger", "tarnwell.io.rasterpack"]
needs_binutils = pytest.mark.skipif(not (shutil.which("nm") and shutil.which("readelf")), reason="needs binutils")


def library(name):
    return importlib.util.find_spec(name).origin


@needs_binutils
@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_extension_exports_only_its_init(name):
    defined = subprocess.run(["nm", "-D", "--defined-only", library(name)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in defined.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_" + name.rpartition(".")[2]]


@needs_binutils
@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_extension_links_only_the_c_runtime(name):
    dynamic = subprocess.run(["readelf", "-d", library(name)], capture_output=True, text=True, check=True)
    needed = {line.rpartition("[")[2].rstrip("]") for line in dynamic.stdout.splitlines() if "(NEEDED)" in line}
    if any(lib.startswith("libasan") for lib in needed):
        pytest.skip("a sanitizer build links the sanitizer runtimes and the shared C++ runtime")
    assert needed <= LOADER_LIBRARIES


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_an_error_while_taking_the_builtins_is_reported_as_it_is(name):
    # A key of the builtins dict that collides with "ValueError" and fails to compare: the
    # lookup raises, and that error, not a NameError, fails the import.
    found = run_child(f"""
        import builtins
        class Colliding:
            def __hash__(self):
                return hash("ValueError")
            def __eq__(self, other):
                raise MemoryError("compared")
        namespace = vars(builtins)
        value_error = namespace.pop("ValueError")
        namespace[Colliding()] = None
        try:
            importlib.import_module({name!r})
        except BaseException as error:
            failure = [type(error).__name__, str(error), [e.name for e in traceback.extract_tb(error.__traceback__)
                                                          if e.name.startswith("init ")]]
        for key in [key for key in namespace if type(key) is Colliding]:
            del namespace[key]
        namespace["ValueError"] = value_error
        importlib.import_module({name!r})
        print(json.dumps(failure))
    """)
    assert found == ["MemoryError", "compared", ["init " + name]]
