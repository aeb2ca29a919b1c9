"""Import-time behaviour of tarnwell.upscale.model_enlarger, each case in a fresh interpreter."""

import sys

import pytest

from childproc import PRELUDE, SUBINTERPRETER, build_claiming_310, run_python

pytestmark = pytest.mark.native

MISMATCH = "compile time Python version 3.10 of module 'tarnwell.upscale.model_enlarger' does not match runtime version {0}.{1}"


def test_reimport_gives_the_same_module_and_class():
    run_python(
        """
        import importlib, sys
        import tarnwell.upscale.model_enlarger as first
        cls = first.ModelEnlarger
        again = importlib.import_module("tarnwell.upscale.model_enlarger")
        assert again is first and again.ModelEnlarger is cls
        del sys.modules["tarnwell.upscale.model_enlarger"]
        fresh = importlib.import_module("tarnwell.upscale.model_enlarger")
        assert fresh is first and fresh.ModelEnlarger is cls
        """
    )


@pytest.mark.parametrize(
    "blocked, line",
    [("cupy", 1), ("onnxruntime", 2)],
)
def test_missing_dependency_fails_with_init_entry_and_a_later_import_succeeds(blocked, line):
    run_python(
        f"""
        import sys, traceback
        saved = sys.modules.get({blocked!r})
        if saved is None:
            import {blocked}
            saved = sys.modules[{blocked!r}]
        sys.modules[{blocked!r}] = None
        try:
            import tarnwell.upscale.model_enlarger
        except ImportError as error:
            last = traceback.extract_tb(error.__traceback__)[-1]
            assert (last.filename, last.name, last.lineno) == (
                "upscale/model_enlarger", "init tarnwell.upscale.model_enlarger", {line}), last
        else:
            raise AssertionError("import succeeded")
        assert "tarnwell.upscale.model_enlarger" not in sys.modules
        sys.modules[{blocked!r}] = saved
        import tarnwell.upscale.model_enlarger as m
        assert m.cp is sys.modules["cupy"] and m.onnxruntime is sys.modules["onnxruntime"]
        """
    )


def test_missing_builtin_fails_with_name_error_at_line_1():
    run_python(
        """
        import builtins, sys, traceback
        saved = builtins.AssertionError
        del builtins.AssertionError
        try:
            import tarnwell.upscale.model_enlarger
        except NameError as error:
            assert str(error) == "name 'AssertionError' is not defined"
            last = traceback.extract_tb(error.__traceback__)[-1]
            assert (last.name, last.lineno) == ("init tarnwell.upscale.model_enlarger", 1)
        else:
            raise AssertionError("import succeeded")
        builtins.AssertionError = saved
        import tarnwell.upscale.model_enlarger
        """
    )


def test_module_built_for_the_running_interpreter_never_warns():
    run_python("import tarnwell.upscale.model_enlarger", "-W", "error")


SUBINTERPRETER_IMPORT = """
try:
    import tarnwell.upscale.model_enlarger
except Exception as error:
    print(type(error).__name__, error, flush=True)
else:
    print("imported", flush=True)
"""


def test_second_interpreter_is_refused():
    proc = run_python(
        f"""
        import tarnwell.upscale.model_enlarger
        run_in_subinterpreter({SUBINTERPRETER_IMPORT!r})
        """,
        prelude=PRELUDE + SUBINTERPRETER,
    )
    assert "ImportError" in proc.stdout
    assert (
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
        in proc.stdout
    )


@pytest.fixture(scope="session")
def claiming_310_build(tmp_path_factory):
    """The package's extensions built to claim CPython 3.10, in a folder of their own."""
    return build_claiming_310("model_enlarger", tmp_path_factory.mktemp("claim310"))


def _import_claiming_build(package, *flags, check=True):
    return run_python(
        f"""
        import tarnwell.upscale
        tarnwell.upscale.__path__.insert(0, {str(package)!r})
        import tarnwell.upscale.model_enlarger as m
        assert m.__file__.startswith({str(package)!r}), m.__file__
        print("imported")
        """,
        *flags,
        check=check,
    )


@pytest.mark.slow
def test_version_mismatch_warns_once_and_imports(claiming_310_build):
    proc = _import_claiming_build(claiming_310_build, "-W", "always::RuntimeWarning")
    expected = MISMATCH.format(*sys.version_info[:2])
    assert proc.stderr.count(expected) == 1, proc.stderr
    assert "RuntimeWarning" in proc.stderr
    assert "imported" in proc.stdout


def test_version_mismatch_fails_the_import_under_w_error(claiming_310_build):
    proc = _import_claiming_build(claiming_310_build, "-W", "error::RuntimeWarning", check=False)
    assert proc.returncode != 0
    assert "RuntimeWarning: " + MISMATCH.format(*sys.version_info[:2]) in proc.stderr
