"""get under a failed allocation: each allocation of a call of get on a new frame shape is made to
fail in turn. The call must then end in MemoryError or in the right result, and the instance must
give right results afterwards, for the new shape and for the one it had before.

The runtime and the array library are the benchmark's no-op stand-ins (bench/fakes.py), which
allocate next to nothing themselves, so that a failure lands in the module's own steps. The host
model's NumPy and ctypes report some failed allocations as SystemError, which says nothing about
the module. The stand-ins here check what a real runtime would trip over: the output follows the
shape that was bound, a host input copy goes into a buffer of the frame's shape, and the bound
host buffer is the one made for that shape.
"""

import pytest

from childproc import ROOT, run_python

pytestmark = [pytest.mark.slow, pytest.mark.native]

STAND_INS = """
import sys, warnings
import _testcapi
sys.path.insert(0, BENCH)
import fakes
from tarnwell.upscale import model_enlarger

warnings.simplefilter("ignore", RuntimeWarning)  # the CPU-only session's notice


class HostArray:
    # What cp.asnumpy and an output value's numpy() give: a shape and an address of its own.
    addresses = {}

    def __init__(self, shape):
        self.shape = shape
        self.ctypes = fakes.Namespace(data=0x50000 + 0x1000 * len(HostArray.addresses))
        HostArray.addresses[self.ctypes.data] = shape


def copy_to_host(device, out):
    if out.shape != device.shape:
        raise ValueError(f"Shape mismatch: out is {out.shape}, the array {device.shape}")


fakes.NoopArray.get = copy_to_host
made_value = fakes._output_value


def output_value(shape):
    value = made_value(shape)
    value.numpy = fakes.returning(HostArray(shape))
    return value


fakes._output_value = output_value


def checked_binding():
    binding = fakes.scaled_binding(2)
    bind = binding.bind_input

    def bind_input(name, device_type, device_id, element_type, shape, buffer_ptr):
        if device_type == "cpu" and HostArray.addresses.get(buffer_ptr) != shape:
            raise ValueError(f"bound {buffer_ptr:#x} of {HostArray.addresses.get(buffer_ptr)} as {shape}")
        bind(name, device_type, device_id, element_type, shape, buffer_ptr)

    binding.bind_input = bind_input
    return binding


class Device:
    # The benchmark's device block swallows errors (its __exit__ gives a true value); this one
    # lets them through, as CuPy's does.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


cp = fakes.cupy()
cp.cuda.Device = {0: Device()}.__getitem__
cp.asnumpy = lambda device: HostArray(device.shape)
cp.asarray = lambda host: fakes._array(host.shape, cp.float32)
runtime = fakes.onnxruntime(checked_binding)
if ON_HOST:
    make_session = runtime.InferenceSession

    def cpu_session(model, sess_options, providers, provider_options):
        session = make_session(model, sess_options, providers, provider_options)
        session.get_providers = fakes.returning(["CPUExecutionProvider"])
        return session

    runtime.InferenceSession = cpu_session
model_enlarger.__dict__.update(cp=cp, onnxruntime=runtime)

old, new = fakes.device_image((4, 5, 3)), fakes.device_image((6, 8, 3))


def right(frame, result):
    h, w, c = frame.shape
    return result.shape == (2 * h, 2 * w, c)
"""

SWEEP = """
faults, failed, index = [], 0, 0
clean = 0  # calls in a row that no failure reached: the sweep is past the last allocation
while clean < 20:
    enlarger = model_enlarger.ModelEnlarger(model_bytes=b"stub")
    enlarger.get(old)
    _testcapi.set_nomemory(index, index + 1)
    try:
        outcome = enlarger.get(new)
    except MemoryError:
        outcome = None
    except BaseException as error:
        outcome = error
    finally:
        _testcapi.remove_mem_hooks()
    if outcome is None:
        failed += 1
        clean = 0
    elif isinstance(outcome, BaseException):
        faults.append(f"{index}: {type(outcome).__name__}: {outcome}")
    else:
        clean += 1
        if not right(new, outcome):
            faults.append(f"{index}: wrong result {outcome.shape}")
    for frame in (new, old, new):
        try:
            if not right(frame, enlarger.get(frame)):
                faults.append(f"{index}: later call on {frame.shape} wrong")
        except Exception as error:
            faults.append(f"{index}: later call on {frame.shape}: {type(error).__name__}: {error}")
    index += 1
print(failed, index)
print("\\n".join(faults))
"""

# A device block that swallows errors, as a `with` block may: the failed allocation leaves nothing
# new, the call goes on, and the instance keeps its buffers.
SWALLOWED = """
class Swallowing(Device):
    def __exit__(self, *exc):
        return True


enlarger = model_enlarger.ModelEnlarger(model_bytes=b"stub")
enlarger.get(old)
allocate = cp.empty


def refuse(shape, dtype):
    raise MemoryError


cp.empty, cp.cuda.Device = refuse, {0: Swallowing()}.__getitem__
enlarger.get(new)
cp.empty, cp.cuda.Device = allocate, {0: Device()}.__getitem__
print(right(new, enlarger.get(new)), right(old, enlarger.get(old)))
"""


def child(on_host, code):
    return run_python(f"BENCH = {str(ROOT / 'bench')!r}\nON_HOST = {on_host}\n" + STAND_INS + code).stdout


PATHS = pytest.mark.parametrize("on_host", [False, True], ids=["cuda-binding", "cpu-binding"])


@PATHS
def test_get_on_a_new_shape_fails_only_with_memory_error_and_stays_right(on_host):
    out = child(on_host, SWEEP).splitlines()
    failed, swept = map(int, out[0].split())
    assert failed > 10, f"the sweep reached few allocations ({failed} of {swept})"
    assert out[1:] == [] or out[1:] == [""], "\n".join(out[1:])


@PATHS
def test_an_allocation_failure_that_the_device_block_swallows_leaves_the_buffers_whole(on_host):
    assert child(on_host, SWALLOWED).split() == ["True", "True"]
