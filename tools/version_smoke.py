"""Imports both native modules on the running interpreter with pure-Python stand-ins and drives
the main path and a few error paths of each, so they are shown to work where the suite cannot run
for lack of a dependency: usage `python version_smoke.py [BUILT_PACKAGE_ROOT]` (default: the
installed package)."""
import sys, types, traceback, warnings
warnings.simplefilter("error")
sys.path[:0] = sys.argv[1:2]

class Arr:
    def __init__(self, shape, dtype="float32"):
        self.shape, self.dtype, self.ndim = tuple(shape), dtype, len(shape)
        self.data = types.SimpleNamespace(ptr=1234)
    def __getitem__(self, k): return self
    def __setitem__(self, k, v): pass

cp = types.ModuleType("cupy")
for n in ("float32", "float16", "float64", "int32", "int64", "uint8"): setattr(cp, n, n)
cp.empty = lambda shape, dtype=None: Arr(shape, dtype)
cp.ndarray = lambda shape, dtype, memptr: Arr(shape, dtype)
class Device:
    def __init__(self, device_id): pass
    def __enter__(self): return self
    def __exit__(self, *exc): pass
stream = types.SimpleNamespace(synchronize=lambda: None)
runtime = types.SimpleNamespace(getDevice=lambda: 0, setDevice=lambda device_id: None)
cp.cuda = types.SimpleNamespace(UnownedMemory=lambda p, s, o: p, MemoryPointer=lambda m, o: m, Device=Device,
                                get_current_stream=lambda: stream, runtime=runtime)
cp.asnumpy = lambda a: a
sys.modules["cupy"] = cp

class Out:
    def shape(self): return [1, 3, 8, 8]
    def data_type(self): return "tensor(float)"
    def data_ptr(self): return 99
class IO:
    def clear_binding_inputs(self): pass
    def clear_binding_outputs(self): pass
    def bind_input(self, **kw): pass
    def bind_output(self, **kw): pass
    def get_outputs(self): return [Out()]
class Session:
    def __init__(self, model, sess_options, providers, provider_options): pass
    def get_inputs(self): return [types.SimpleNamespace(name="input")]
    def get_outputs(self): return [types.SimpleNamespace(name="output")]
    def io_binding(self): return IO()
    def get_providers(self): return ["CUDAExecutionProvider", "CPUExecutionProvider"]
    def run_with_iobinding(self, io): pass
class Opts:
    def add_session_config_entry(self, k, v): pass
ort = types.ModuleType("onnxruntime")
ort.SessionOptions = Opts; ort.InferenceSession = Session
ort.GraphOptimizationLevel = types.SimpleNamespace(ORT_ENABLE_ALL=99, ORT_DISABLE_ALL=0)
sys.modules["onnxruntime"] = ort

cv2 = types.ModuleType("cv2")
cv2.IMWRITE_JPEG_QUALITY, cv2.IMWRITE_PNG_COMPRESSION, cv2.IMWRITE_TIFF_COMPRESSION = 1, 16, 259
cv2.imencode = lambda ext, img, opts: (True, types.SimpleNamespace(tobytes=lambda: b"ok" + ext.encode()))
sys.modules["cv2"] = cv2
np = types.ModuleType("numpy"); np.uint8 = "uint8"; sys.modules["numpy"] = np
for name, attrs in {"tarnwell.color.bgr": {"rgb_to_bgr": lambda a: a},
                    "tarnwell.utils.dtypes": {"to_uint8": lambda a: a, "to_uint16": lambda a: a}}.items():
    m = types.ModuleType(name); m.__dict__.update(attrs); sys.modules[name] = m

from tarnwell.upscale.model_enlarger import ModelEnlarger
from tarnwell.io.rasterpack import rasterpack
import inspect
e = ModelEnlarger(model_bytes=b"x")
for _ in range(3):
    out = e.get(Arr((4, 4, 3), "uint8"))
assert out.shape == (8, 8, 3), out.shape
assert rasterpack(out, ".PNG") == b"ok..png"
for call, kind, line in [(lambda: ModelEnlarger(device_id=True), TypeError, 12),
                         (lambda: ModelEnlarger(), ValueError, 46),
                         (lambda: rasterpack(out, "bmp"), ValueError, 45),
                         (lambda: e.get(), TypeError, 197)]:
    try:
        call()
    except kind as error:
        last = traceback.extract_tb(error.__traceback__)[-1]
        assert last.lineno == line, (last, line)
    else:
        raise AssertionError("no error")
print(sys.version.split()[0], "ok", inspect.signature(rasterpack), inspect.signature(ModelEnlarger.get))
