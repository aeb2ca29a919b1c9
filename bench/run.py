"""Per-call cost of tarnwell's native modules against their Python peers.

Runs the native ModelEnlarger and rasterpack, the plain-Python peers of
bench/peer.py and the same peers compiled with Cython (bench/compiled.py) side by
side in one process, on the host model of tarnwell.host (no GPU needed).
Every round times one batch per scenario and implementation, the implementations
taking turns at going first. Prints a table, and writes the figures (bench.json)
and a chart of the ratios (ratios.png) to the output folder.

A row passes when the native median is at most each peer's median times
(1 + noise), the noise being the larger relative interquartile range over the
rounds, (q3 - q1) / median, of the two implementations compared.

    python bench/run.py [--rounds N] [--quick] [--out DIR] [--wait-cost]

--wait-cost times the peers with and without the wait for CuPy's stream before
each run and the provider check (bench/peer.py's STREAM_WAIT_AND_PROVIDER_CHECK)
instead, and prints what they add per call.
"""

import argparse
import contextlib
import dataclasses
import datetime
import functools
import gc
import itertools
import json
import os
import pathlib
import platform
import statistics
import sys
import time
import tracemalloc
import warnings
from typing import Callable, Optional

HERE = pathlib.Path(__file__).resolve().parent
ENCODER = "tarnwell.io.rasterpack"

# Wall time that one timed batch aims at, and the slices it is timed in.
BATCH_SECONDS, SLICES = 0.15, 5
QUICK_BATCH_SECONDS, QUICK_SLICES = 0.002, 1
MAX_CALLS = 200_000
# Memory: calls measured, after calls that fill caches and pools first.
MEMORY_CALLS, MEMORY_WARMUP = 10_000, 500
QUICK_MEMORY_CALLS, QUICK_MEMORY_WARMUP = 300, 30
# Growth allowed over the measured calls: well under one object a call (traced),
# and allocator slack (resident set).
TRACED_SLACK_BYTES = 16 * 1024
RSS_SLACK_BYTES = 1024 * 1024

MODEL_STUB = b"no model: the runtime is a stand-in"


@dataclasses.dataclass
class Impl:
    name: str
    enlarger_module: object
    encoder_module: Optional[object]
    settings: dict = dataclasses.field(default_factory=dict)  # module globals while it is measured
    enlarger_class: Optional[type] = None  # in place of the module's ModelEnlarger

    @property
    def ModelEnlarger(self):
        return self.enlarger_class or self.enlarger_module.ModelEnlarger

    @property
    def rasterpack(self):
        return self.encoder_module.rasterpack


@dataclasses.dataclass
class Scenario:
    key: str
    title: str
    measure: Callable[[Impl, int], float]  # ns per call over a batch of n calls
    encoder: bool = False
    max_calls: int = MAX_CALLS
    real_runtime: bool = False


# ---- timed loops ---------------------------------------------------------------------------
# The same loop serves both implementations, so its own cost is on both sides.


def call_over(fn, items):
    for item in items:
        fn(item)


def call_over_with(fn, items, arg):
    for item in items:
        fn(item, arg)


def call_each(fn, receivers, arg):
    for receiver in receivers:
        fn(receiver, arg)


def construct(cls, n):
    for _ in itertools.repeat(None, n):
        cls(model_bytes=MODEL_STUB)


def construct_refused(cls, n):
    for _ in itertools.repeat(None, n):
        try:
            cls(device_id="0")
        except TypeError:
            pass


def encode_refused(fn, image, n):
    for _ in itertools.repeat(None, n):
        try:
            fn(image, ext=None)
        except TypeError:
            pass


def timed(loop, *args):
    """Nanoseconds that ``loop(*args)`` takes, with the cyclic collector off."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        loop(*args)
        return time.perf_counter_ns() - start
    finally:
        if enabled:
            gc.enable()


# ---- scenarios -----------------------------------------------------------------------------


@contextlib.contextmanager
def swapped_globals(module, values):
    """Module globals replaced for the duration of a batch, then put back."""
    saved = {name: module.__dict__[name] for name in values}
    module.__dict__.update(values)
    try:
        yield
    finally:
        module.__dict__.update(saved)


def no_op_upscaler(impl, make_binding):
    return swapped_globals(
        impl.enlarger_module, {"cp": fakes.cupy(), "onnxruntime": fakes.onnxruntime(make_binding)}
    )


def doubled(shape):
    h, w, c = shape
    return (1, c, 2 * h, 2 * w)


SMALL, OTHER = (64, 64, 3), (48, 80, 3)


def get_steady(impl, n):
    with no_op_upscaler(impl, lambda: fakes.fixed_binding(doubled(SMALL))):
        frame = fakes.device_image(SMALL)
        enlarger = impl.ModelEnlarger(model_bytes=MODEL_STUB)
        enlarger.get(frame)  # allocates and binds
        return timed(call_over, enlarger.get, [frame] * n) / n


def get_first_call(impl, n):
    with no_op_upscaler(impl, lambda: fakes.fixed_binding(doubled(SMALL))):
        frame = fakes.device_image(SMALL)
        enlargers = [impl.ModelEnlarger(model_bytes=MODEL_STUB) for _ in range(n)]
        return timed(call_each, impl.ModelEnlarger.get, enlargers, frame) / n


def get_alternating(impl, n):
    with no_op_upscaler(impl, lambda: fakes.scaled_binding(2)):
        frames = [fakes.device_image(SMALL), fakes.device_image(OTHER)]
        enlarger = impl.ModelEnlarger(model_bytes=MODEL_STUB)
        call_over(enlarger.get, frames)
        pairs = max(1, n // 2)
        return timed(call_over, enlarger.get, frames * pairs) / (2 * pairs)


def constructor_no_op(impl, n):
    with no_op_upscaler(impl, lambda: fakes.fixed_binding(doubled(SMALL))):
        return timed(construct, impl.ModelEnlarger, n) / n


@functools.lru_cache(maxsize=None)
def upscale_model():
    return models.nearest_upscale_model(scale=2)


@functools.lru_cache(maxsize=None)
def host_image(size):
    """A smooth BGR picture with some grain, as a "device" (host stand-in) array."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / max(size - 1, 1)
    grain = np.random.default_rng(size).normal(0.0, 6.0, (size, size, 3))
    planes = np.stack([255 * x, 255 * y, 255 * (1 - x) * (1 - y)], axis=-1) + grain
    return cp.asarray(np.clip(planes, 0, 255).astype(np.uint8))


def single_threaded_onnxruntime():
    """ONNX Runtime whose sessions run on one thread: the two implementations' sessions
    would otherwise have a thread pool each, spinning against the other's batches."""
    import onnxruntime

    class SessionOptions(onnxruntime.SessionOptions):
        def __init__(self):
            super().__init__()
            self.intra_op_num_threads = 1
            self.inter_op_num_threads = 1

    return fakes.Namespace(
        SessionOptions=SessionOptions,
        GraphOptimizationLevel=onnxruntime.GraphOptimizationLevel,
        InferenceSession=onnxruntime.InferenceSession,
    )


_real_enlargers = {}


def real_enlarger(impl):
    """One instance per implementation over the real runtime, kept for every batch."""
    if impl.name not in _real_enlargers:
        with swapped_globals(impl.enlarger_module, {"onnxruntime": single_threaded_onnxruntime()}):
            _real_enlargers[impl.name] = impl.ModelEnlarger(model_bytes=upscale_model())
    return _real_enlargers[impl.name]


def device_idle():
    """Carries out all queued device work. The host stand-in queues copies on streams as
    CuPy does, so a batch is timed from an idle device until its own work is done, and no
    implementation's queued work lands in another's batch."""
    device = getattr(cp.cuda, "Device", None)
    if device is not None:  # an older stand-in without a queue
        device().synchronize()


def call_over_until_idle(fn, items):
    call_over(fn, items)
    device_idle()


def get_onnxruntime(size):
    def measure(impl, n):
        enlarger = real_enlarger(impl)
        frame = host_image(size)
        call_over_until_idle(enlarger.get, [frame] * 2)
        return timed(call_over_until_idle, enlarger.get, [frame] * n) / n

    return measure


def encode_no_op(ext):
    def measure(impl, n):
        image, values = fakes.encoder_globals()
        with swapped_globals(impl.encoder_module, values):
            impl.rasterpack(image, ext)
            return timed(call_over_with, impl.rasterpack, [image] * n, ext) / n

    return measure


def encode_opencv(ext, size=512):
    def measure(impl, n):
        image = host_image(size)
        return timed(call_over_with, impl.rasterpack, [image] * n, ext) / n

    return measure


def constructor_refused(impl, n):
    return timed(construct_refused, impl.ModelEnlarger, n) / n


def rasterpack_refused(impl, n):
    return timed(encode_refused, impl.rasterpack, host_image(8), n) / n


SCENARIOS = [
    Scenario("1a", "get: steady state, no-op runtime", get_steady),
    Scenario("1b", "get: first call of a new instance, no-op runtime", get_first_call, max_calls=20_000),
    Scenario("1c", "get: shape alternating every call, no-op runtime", get_alternating),
    Scenario("1d", "ModelEnlarger(model_bytes=...), no-op runtime", constructor_no_op, max_calls=20_000),
    Scenario("2a", "get: ONNX Runtime CPU, x2, 64x64", get_onnxruntime(64), real_runtime=True),
    Scenario("2b", "get: ONNX Runtime CPU, x2, 512x512", get_onnxruntime(512), real_runtime=True),
    Scenario("3a", "rasterpack: png, no-op OpenCV", encode_no_op(".png"), encoder=True),
    Scenario("3b", "rasterpack: jpg, no-op OpenCV", encode_no_op(".jpg"), encoder=True),
    Scenario("3c", "rasterpack: tiff, no-op OpenCV", encode_no_op(".tiff"), encoder=True),
    Scenario("4a", "rasterpack: OpenCV, 512x512 PNG", encode_opencv(".png"), encoder=True),
    Scenario("4b", "rasterpack: OpenCV, 512x512 JPEG", encode_opencv(".jpg"), encoder=True),
    Scenario("5a", "ModelEnlarger(device_id='0') refused", constructor_refused),
    Scenario("5b", "rasterpack(image, ext=None) refused", rasterpack_refused, encoder=True),
]
# The rows that the wait and the provider check can reach.
WAIT_COST_KEYS = ("1a", "1b", "1c", "1d", "2a", "2b")


@dataclasses.dataclass
class MemoryScenario:
    key: str
    title: str
    call: Callable[[Impl], tuple]  # the function and its one argument
    encoder: bool = False


MEMORY_SCENARIOS = [
    MemoryScenario("6a", "memory: get, ONNX Runtime CPU, 64x64", lambda impl: (real_enlarger(impl).get, host_image(64))),
    MemoryScenario("6b", "memory: rasterpack, OpenCV, 64x64 PNG", lambda impl: (impl.rasterpack, host_image(64)), encoder=True),
]


# ---- running -------------------------------------------------------------------------------


def measured(scenario, impl, n):
    with swapped_globals(impl.enlarger_module, impl.settings):
        return scenario.measure(impl, n)


def calibrate(scenario, impls, batch_ns):
    """Calls per batch: enough for the slowest implementation to fill ``batch_ns``."""
    n = 1
    while True:
        per_call = max(measured(scenario, impl, n) for impl in impls)
        if per_call * n * 8 >= batch_ns or n >= scenario.max_calls:
            break
        n = min(n * 8, scenario.max_calls)
    return max(1, min(scenario.max_calls, int(batch_ns / max(per_call, 1.0))))


def summary(samples):
    ordered = sorted(samples)
    q1, _, q3 = statistics.quantiles(ordered, n=4, method="inclusive") if len(ordered) > 1 else ordered * 3
    median = statistics.median(ordered)
    return {
        "samples_ns": samples,
        "median_ns": median,
        "q1_ns": q1,
        "q3_ns": q3,
        "min_ns": ordered[0],
        "max_ns": ordered[-1],
        "relative_iqr": (q3 - q1) / median,
    }


def timed_round(scenario, impls, n, slices):
    """One batch per implementation, timed as ``slices`` slices taken in turns, so
    that every implementation meets the same load from the rest of the machine."""
    n_slice = max(1, n // slices)
    totals = dict.fromkeys((impl.name for impl in impls), 0.0)
    for _ in range(slices):
        for impl in impls:
            totals[impl.name] += measured(scenario, impl, n_slice)
    return {name: total / slices for name, total in totals.items()}


def run_timings(scenarios, impls, rounds, batch_ns, slices, skips):
    """One batch per scenario and implementation in every round, the implementation
    that goes first rotating from scenario to scenario and from round to round.
    ``skips`` maps the keys of scenarios left out to the reason."""
    plan = [(s, calibrate(s, impls, batch_ns)) for s in scenarios if s.key not in skips]
    samples = {(s.key, impl.name): [] for s, _ in plan for impl in impls}
    for round_index in range(rounds):
        for position, (scenario, n) in enumerate(plan):
            first = (round_index + position) % len(impls)
            for name, per_call in timed_round(scenario, impls[first:] + impls[:first], n, slices).items():
                samples[scenario.key, name].append(per_call)
    calls = {s.key: n for s, n in plan}
    rows = []
    for scenario in scenarios:
        row = {"key": scenario.key, "title": scenario.title}
        if scenario.key in skips:
            row.update(verdict="SKIP", skip_reason=skips[scenario.key])
        else:
            row["calls_per_batch"] = calls[scenario.key]
            row.update({impl.name: summary(samples[scenario.key, impl.name]) for impl in impls})
        rows.append(row)
    return rows


def comparison(figures, baseline):
    """``figures`` against ``baseline``: the ratio of medians, and the bound it must stay under."""
    noise = max(figures["relative_iqr"], baseline["relative_iqr"])
    ratio = figures["median_ns"] / baseline["median_ns"]
    return {"ratio": ratio, "noise": noise, "bound": 1 + noise, "passed": ratio <= 1 + noise}


def judge(rows, peers):
    """Each row's native figures against every peer in ``peers`` (None for a peer that did not build)."""
    for row in rows:
        if row.get("verdict") == "SKIP":
            continue
        for name in peers:
            row.setdefault(name, None)
            row[f"vs_{name}"] = row[name] and comparison(row["native"], row[name])
        passed = all(row[f"vs_{name}"]["passed"] for name in peers if row[name])
        row["verdict"] = "PASS" if passed else "MISS"
    return rows


def wait_costs(rows, pairs):
    """For each (with, without) pair of implementations: what the wait and the check add per call."""
    for row in rows:
        if row.get("verdict") == "SKIP":
            continue
        for with_name, without_name in pairs:
            with_, without = row[with_name], row[without_name]
            added = with_["median_ns"] - without["median_ns"]
            row[f"added_{with_name}"] = {
                "added_ns": added,
                "relative": added / without["median_ns"],
                "noise": max(with_["relative_iqr"], without["relative_iqr"]),
            }
    return rows


def memory_growth(fn, arg, calls, warmup):
    """Growth of traced Python memory and of the resident set over ``calls`` calls."""
    import psutil

    process = psutil.Process()
    call_over(fn, [arg] * warmup)
    items = [arg] * calls
    gc.collect()
    tracemalloc.start()
    try:
        call_over(fn, items[:warmup])
        gc.collect()
        traced_before, rss_before = tracemalloc.get_traced_memory()[0], process.memory_info().rss
        call_over(fn, items)
        gc.collect()
        traced_after, rss_after = tracemalloc.get_traced_memory()[0], process.memory_info().rss
    finally:
        tracemalloc.stop()
    return {"traced_growth_bytes": traced_after - traced_before, "rss_growth_bytes": rss_after - rss_before}


def run_memory(impls, calls, warmup, skip_reason):
    results = []
    for scenario in MEMORY_SCENARIOS:
        entry = {"key": scenario.key, "title": scenario.title, "calls": calls,
                 "target": f"traced growth <= {TRACED_SLACK_BYTES} B, RSS growth <= {RSS_SLACK_BYTES} B"}
        if scenario.encoder and skip_reason:
            entry.update(verdict="SKIP", skip_reason=skip_reason)
        else:
            for impl in impls:
                with swapped_globals(impl.enlarger_module, impl.settings):
                    entry[impl.name] = memory_growth(*scenario.call(impl), calls, warmup)
            native = entry["native"]
            grew = native["traced_growth_bytes"] > TRACED_SLACK_BYTES or native["rss_growth_bytes"] > RSS_SLACK_BYTES
            entry["verdict"] = "MISS" if grew else "PASS"
        results.append(entry)
    return results


# ---- reporting -----------------------------------------------------------------------------


UNITS = (("s", 1e9), ("ms", 1e6), ("µs", 1e3), ("ns", 1.0))
LEGEND = (
    "Each cell: median per call over the rounds, interquartile range in brackets. A row passes when\n"
    "native/peer and native/compiled are at most the bound in brackets, 1 + noise, the noise being the\n"
    "larger relative interquartile range, (q3 - q1) / median, of the two columns compared: native not\n"
    "slower than either peer, within noise. n/a: the compiled peer did not build."
)


def unit_for(ns):
    return next((u for u in UNITS if abs(ns) >= u[1]), UNITS[-1])


def in_unit(ns, unit):
    value = ns / unit[1]
    return f"{value:.0f}" if abs(value) >= 100 else f"{value:.1f}" if abs(value) >= 10 else f"{value:.2f}"


def timing_cell(figures):
    """Median and interquartile range, in the median's unit."""
    if figures is None:
        return "n/a"
    unit = unit_for(figures["median_ns"])
    median, q1, q3 = (in_unit(figures[k], unit) for k in ("median_ns", "q1_ns", "q3_ns"))
    return f"{median} {unit[0]} ({q1}–{q3})"


def ratio_cell(compared):
    return "n/a" if compared is None else f"{compared['ratio']:.2f} (<= {compared['bound']:.2f})"


def size(nbytes):
    sign = "+" if nbytes >= 0 else "-"
    nbytes = abs(nbytes)
    for name, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if nbytes >= scale:
            return f"{sign}{nbytes / scale:.1f} {name}"
    return f"{sign}{nbytes} B"


def table(rows, header):
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    line = lambda row: "  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip()
    return "\n".join([line(header), line(["-" * w for w in widths]), *map(line, rows)])


def timing_table(results):
    rows = []
    for r in results:
        if r["verdict"] == "SKIP":
            rows.append([r["key"], r["title"], "skipped", "", "", "", "", "SKIP"])
            continue
        rows.append([r["key"], r["title"], *(timing_cell(r[name]) for name in ("native", "peer", "compiled")),
                     ratio_cell(r["vs_peer"]), ratio_cell(r["vs_compiled"]), r["verdict"]])
    return table(rows, ["", "scenario", "native (IQR)", "peer (IQR)", "compiled (IQR)",
                        "native/peer (bound)", "native/compiled (bound)", "result"])


def added_cell(added):
    if added is None:
        return "n/a"
    unit = unit_for(added["added_ns"])
    return (f"{'+' if added['added_ns'] >= 0 else ''}{in_unit(added['added_ns'], unit)} {unit[0]} "
            f"({added['relative']:+.1%}, noise {added['noise']:.1%})")


def wait_cost_table(results, pairs):
    rows = []
    for r in results:
        if r.get("verdict") == "SKIP":
            rows.append([r["key"], r["title"], f"skipped: {r['skip_reason']}", *[""] * (3 * len(pairs) - 1)])
            continue
        cells = []
        for with_name, without_name in pairs:
            cells += [timing_cell(r[with_name]), timing_cell(r[without_name]), added_cell(r[f"added_{with_name}"])]
        rows.append([r["key"], r["title"], *cells])
    header = ["", "scenario"]
    for with_name, _ in pairs:
        header += [f"{with_name} with", f"{with_name} without", "added per call"]
    return table(rows, header)


def memory_table(results, names):
    rows = []
    for r in results:
        if r["verdict"] == "SKIP":
            rows.append([r["key"], r["title"], "skipped", *[""] * (len(names) - 1), "SKIP"])
            continue
        cells = [f"traced {size(r[n]['traced_growth_bytes'])}, RSS {size(r[n]['rss_growth_bytes'])}" for n in names]
        rows.append([r["key"], f"{r['title']}, {r['calls']:,} calls", *cells, r["verdict"]])
    return table(rows, ["", "scenario", *(f"{n} growth" for n in names), "result"])


def chart(results, path, subtitle):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    timed_rows = [r for r in results if r["verdict"] != "SKIP"]
    labels = [f"{r['key']} {r['title']}" for r in timed_rows]
    figure, axes = pyplot.subplots(figsize=(9, 0.6 * len(timed_rows) + 2.0))
    height = 0.38
    largest = 1.1
    for offset, name, colour in ((-height / 2, "peer", "#3a7d44"), (height / 2, "compiled", "#2e86c1")):
        positions = [y + offset for y in range(len(timed_rows))]
        compared = [r[f"vs_{name}"] for r in timed_rows]
        ratios = [c["ratio"] if c else 0.0 for c in compared]
        axes.barh(positions, ratios, height=height, color=colour, label=f"native / {name}")
        bounds = [(c["bound"], y) for c, y in zip(compared, positions) if c]
        if bounds:
            axes.scatter(*zip(*bounds), marker="|", s=120, color="black", zorder=3)
        for y, c in zip(positions, compared):
            axes.text(c["ratio"] if c else 0.0, y, f" {c['ratio']:.2f}" if c else " n/a", va="center", fontsize=7)
        largest = max([largest, *ratios])
    axes.scatter([], [], marker="|", s=120, color="black", label="bound: 1 + noise")
    axes.axvline(1.0, color="grey", linestyle="--", linewidth=1)
    axes.set_yticks(list(range(len(timed_rows))), labels, fontsize=8)
    axes.invert_yaxis()
    axes.set_xlabel("native time / peer time per call (lower is better)")
    axes.set_title(f"tarnwell native modules against Python and Cython-compiled peers\n{subtitle}", fontsize=9)
    axes.set_xlim(0, largest * 1.15)
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.09), ncol=3, fontsize=8, frameon=False)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    pyplot.close(figure)


# ---- entry point ----------------------------------------------------------------------------


SWITCH = "STREAM_WAIT_AND_PROVIDER_CHECK"


def load_modules():
    """The host stand-ins, then the native modules and the peers; the encoder and the
    compiled peer may be absent. The modules that bind ``cupy`` at import come after
    the stand-ins, hence the imports in here."""
    global cp, np, fakes, models

    from tarnwell import host

    host.install()
    warnings.filterwarnings("ignore", message="Specified provider 'CUDAExecutionProvider'")
    import cupy as cp
    import numpy as np
    import onnxruntime

    onnxruntime.set_default_logger_severity(3)  # the absent CUDA provider is expected here

    import compiled
    import fakes
    import peer
    from tarnwell.testing import models
    from tarnwell.upscale import model_enlarger

    try:
        from tarnwell.io import rasterpack as encoder
        skip_reason = None
    except ImportError as error:
        encoder = None
        skip_reason = f"{ENCODER} is not built ({type(error).__name__}: {error})"
    compiled_peer, compiled_reason = compiled.load()
    return model_enlarger, encoder, skip_reason, peer, compiled_peer, compiled_reason


def native_waits_for_the_stream(native):
    """Whether this native build has the wait before the run and the provider check
    (their sign: the ``binding_device`` attribute)."""
    with no_op_upscaler(native, lambda: fakes.fixed_binding(doubled(SMALL))):
        return hasattr(native.ModelEnlarger(model_bytes=MODEL_STUB), "binding_device")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7, help="timed rounds (default 7)")
    parser.add_argument("--quick", action="store_true", help="one short round: a smoke test, not figures")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results", help="folder for bench.json and ratios.png")
    parser.add_argument("--wait-cost", action="store_true",
                        help="time the peers with and without the stream wait and the provider check instead")
    args = parser.parse_args(argv)
    rounds = 1 if args.quick else args.rounds
    if rounds < 1:
        parser.error("--rounds must be at least 1")

    enlarger, encoder, skip_reason, peer, compiled_peer, compiled_reason = load_modules()
    native = Impl("native", enlarger, encoder)
    if skip_reason:
        print(f"Encoder scenarios skipped: {skip_reason}")
    if compiled_reason:
        print(f"Compiled peer: n/a, {compiled_reason}")
    peers = [("peer", peer)] + ([("compiled", compiled_peer)] if compiled_peer else [])
    batch_ns = (QUICK_BATCH_SECONDS if args.quick else BATCH_SECONDS) * 1e9
    slices = QUICK_SLICES if args.quick else SLICES
    calls, warmup = (QUICK_MEMORY_CALLS, QUICK_MEMORY_WARMUP) if args.quick else (MEMORY_CALLS, MEMORY_WARMUP)

    started = time.perf_counter()
    if args.wait_cost:
        impls = []
        for name, module in peers:
            # A class of its own for each: instances of one class with different attributes
            # would cost each other the interpreter's shared-key instance dicts.
            for label, on in ((name, True), (f"{name}-", False)):
                cls = type("ModelEnlarger", (module.ModelEnlarger,), {})
                impls.append(Impl(label, module, module, {SWITCH: on}, cls))
        pairs = [(name, f"{name}-") for name, _ in peers]
        streams = hasattr(cp.cuda, "get_current_stream")
        scenarios = [s for s in SCENARIOS if s.key in WAIT_COST_KEYS]
        skips = {s.key: "the host stand-in has no streams" for s in scenarios if s.real_runtime and not streams}
        timings = wait_costs(run_timings(scenarios, impls, rounds, batch_ns, slices, skips), pairs)
        memory = []
        waits = None
    else:
        waits = native_waits_for_the_stream(native)
        impls = [native] + [Impl(name, module, module, {SWITCH: waits}) for name, module in peers]
        skips = {s.key: skip_reason for s in SCENARIOS if s.encoder and skip_reason}
        timings = judge(run_timings(SCENARIOS, impls, rounds, batch_ns, slices, skips), ["peer", "compiled"])
        memory = run_memory(impls, calls, warmup, skip_reason)
    elapsed = time.perf_counter() - started

    import cv2
    import onnxruntime

    try:
        import Cython
        cython_version = Cython.__version__
    except ImportError:
        cython_version = None
    meta = {
        "command": " ".join(["python bench/run.py", *(sys.argv[1:] if argv is None else argv)]),
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "rounds": rounds,
        "quick": args.quick,
        "wait_cost": args.wait_cost,
        "batch_seconds": batch_ns / 1e9,
        "slices_per_batch": slices,
        "elapsed_seconds": round(elapsed, 1),
        "python": platform.python_version(),
        "machine": f"{platform.system()} {platform.machine()}, {os.cpu_count()} CPUs",
        "numpy": np.__version__,
        "onnxruntime": onnxruntime.__version__,
        "opencv": cv2.__version__,
        "cython": cython_version,
        "compiled_peer": compiled_reason or "built",
        "native_waits_for_the_stream": waits,
    }
    subtitle = f"Python {meta['python']}, {meta['machine']}, {rounds} round(s), median of rounds"
    print(f"\n{subtitle}")
    if args.wait_cost:
        print("The peers with and without the wait for CuPy's stream before each run and the provider check:\n")
        print(wait_cost_table(timings, pairs))
    else:
        if not waits:
            print("This native build has no wait for the stream and no provider check; the peers leave them out too.")
        print()
        print(timing_table(timings))
        print()
        print(LEGEND)
        print()
        print(memory_table(memory, [impl.name for impl in impls]))

    args.out.mkdir(parents=True, exist_ok=True)
    json_path, png_path = args.out / "bench.json", args.out / "ratios.png"
    json_path.write_text(json.dumps({"meta": meta, "timings": timings, "memory": memory}, indent=2) + "\n")
    if args.wait_cost:
        print(f"\nWrote {json_path} ({elapsed:.0f} s)")
    else:
        chart(timings, png_path, subtitle)
        print(f"\nWrote {json_path} and {png_path} ({elapsed:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
