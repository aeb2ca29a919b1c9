"""The native function objects as Python code meets them: weak references, pickling and copying
by qualified name, and the recursion limit on cycles through them."""

import copy
import gc
import pickle
import re
import weakref

import pytest

from childproc import run_python


@pytest.fixture(scope="module")
def functions(upscaler_module, rasterpack_module):
    """Each native function, as the module that pickle resolves it in offers it."""
    cls = upscaler_module.ModelEnlarger
    return {
        "rasterpack": rasterpack_module.rasterpack,
        "ModelEnlarger.get": cls.get,
        "ModelEnlarger.__init__": cls.__init__,
        "ModelEnlarger._ensure_buffers": cls._ensure_buffers,
    }


@pytest.mark.parametrize("qualname", ["rasterpack", "ModelEnlarger.get", "ModelEnlarger.__init__",
                                      "ModelEnlarger._ensure_buffers"])
def test_pickled_and_copied_by_reference(functions, qualname):
    function = functions[qualname]
    assert function.__reduce__() == qualname
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


def test_weak_references(functions):
    for function in functions.values():
        ref = weakref.ref(function)
        assert ref() is function
        assert function in weakref.WeakSet([function])


def test_weak_method_of_an_instance_follows_the_instance(upscaler_module, x2_model_bytes):
    upscaler = upscaler_module.ModelEnlarger(model_bytes=x2_model_bytes)
    method = weakref.WeakMethod(upscaler.get)
    assert method() == upscaler.get
    del upscaler
    gc.collect()
    assert method() is None


def test_weak_reference_dies_with_the_function():
    proc = run_python("""
        import gc, weakref
        from tarnwell.io import rasterpack as module
        ref = weakref.ref(module.rasterpack)
        del module.rasterpack
        gc.collect()
        print(ref() is None)
        """)
    assert proc.stdout.split() == ["True"]


def test_a_call_cycle_through_native_methods_raises_recursion_error():
    # get -> self.pre_process, which is get again: each level goes through the native entry.
    proc = run_python("""
        import numpy as np
        import cupy as cp
        from tarnwell.testing import models
        from tarnwell.upscale.model_enlarger import ModelEnlarger

        class Sub(ModelEnlarger):
            pre_process = ModelEnlarger.get

        up = Sub(model_bytes=models.nearest_upscale_model(2))
        try:
            up.get(cp.asarray(np.zeros((4, 4, 3), np.uint8)))
        except RecursionError as error:
            print("RecursionError", error)
        """, check=False)
    assert proc.returncode == 0, proc.stderr
    # From 3.14 on, CPython bounds C recursion by the stack used and says so. The limit is met in
    # our entry or in Python code that get runs (the device switch of the CuPy stand-in), where 3.10
    # names the operation it was in.
    assert re.match(r"RecursionError (maximum recursion depth exceeded|Stack overflow \(used \d+ kB\))"
                    r"( while calling a Python object| in comparison)?$", proc.stdout.strip()), proc.stdout


def test_code_run_by_a_collection_at_import_meets_only_whole_functions():
    # A collection while a function is made runs the hook, which calls every function it can see
    # with no arguments: a function seen before its fields are set would crash here.
    proc = run_python("""
        import gc
        import cupy, onnxruntime, cv2, numpy

        seen = set()

        def call_functions(phase, info):
            if phase != "start":
                return
            for found in gc.get_objects(0):
                if type(found).__name__ == "native_function":
                    seen.add(found.__qualname__)
                    try:
                        found()
                    except TypeError:
                        pass

        gc.callbacks.append(call_functions)
        threshold = gc.get_threshold()
        gc.set_threshold(1)
        try:
            from tarnwell.upscale import model_enlarger
            from tarnwell.io import rasterpack
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(call_functions)
        print(sorted(seen))
        """, check=False)
    assert proc.returncode == 0, proc.stderr
    assert "ModelEnlarger.get" in proc.stdout and "rasterpack" in proc.stdout


def test_each_module_names_its_own_function_type(upscaler_module, rasterpack_module):
    method_type, function_type = type(upscaler_module.ModelEnlarger.get), type(rasterpack_module.rasterpack)
    assert (method_type.__module__, method_type.__qualname__) == ("tarnwell.upscale.model_enlarger", "native_function")
    assert (function_type.__module__, function_type.__qualname__) == ("tarnwell.io.rasterpack", "native_function")
    assert all(type(method) is method_type for method in vars(upscaler_module.ModelEnlarger).values()
               if callable(method) and not isinstance(method, type))
    with pytest.raises(TypeError, match=r"'tarnwell\.upscale\.model_enlarger\.native_function' objects doesn't "
                                        r"apply to a 'tarnwell\.io\.rasterpack\.native_function' object"):
        method_type.__reduce__(rasterpack_module.rasterpack)
