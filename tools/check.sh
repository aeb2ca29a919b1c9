#!/usr/bin/env bash
# `make check`: the extensions built with AddressSanitizer and UndefinedBehaviorSanitizer, installed
# apart from the normal build, and the suite's subset of tools/suite_subset.sh (every test of the
# extensions) run against them in development mode with warnings as errors. Any sanitizer report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${1:-.venv/bin/python}
SITE=$PWD/build/sanitized-site
LOGS=$PWD/build/sanitizer-logs
FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

runtime() {
    local path
    path=$(g++ -print-file-name="$1")
    [ -f "$path" ] || { echo "check: g++ has no $1" >&2; exit 1; }
    realpath "$path"
}
ASAN_LIB=$(runtime libasan.so)
UBSAN_LIB=$(runtime libubsan.so)

# ASan wants the shared C++ runtime, so the static one is off; RelWithDebInfo gives reports file:line.
rm -rf "$SITE" "$LOGS"
mkdir -p "$LOGS"
CXX=g++ "$PY" -m pip install -q -c constraints.txt --no-build-isolation --no-deps --target "$SITE" \
    -C "cmake.define.TARNWELL_EXTRA_FLAGS=$FLAGS" -C cmake.define.TARNWELL_STATIC_RUNTIME=OFF \
    -C cmake.build-type=RelWithDebInfo -C build-dir=build/sanitized .

for so in "$SITE"/tarnwell/upscale/model_enlarger*.so "$SITE"/tarnwell/io/rasterpack*.so; do
    ldd "$so" | grep -q libasan || { echo "check: $so is not linked with ASan" >&2; exit 1; }
done

export PYTHONPATH=$SITE
export LD_PRELOAD="$ASAN_LIB $UBSAN_LIB"
# Leak reports go to the logs without changing exit codes: every interpreter leaves some of its own
# objects at exit, and tools/sanitizer_logs.py keeps only the leaks with a frame of our modules.
# Memory errors abort at once. Large allocations fail as they would without ASan (MemoryError).
export ASAN_OPTIONS="detect_leaks=1:exitcode=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1\
:max_allocation_size_mb=8192:detect_stack_use_after_return=1:check_initialization_order=1\
:log_path=$LOGS/asan:log_exe_name=1"
export UBSAN_OPTIONS="print_stacktrace=1:report_error_type=1:halt_on_error=1:abort_on_error=1\
:log_path=$LOGS/ubsan:log_exe_name=1"

# The interpreter that runs the suite must load the sanitized modules, not the normal install.
PYTHONMALLOC=malloc "$PY" - "$SITE" <<'EOF'
import sys
import tarnwell.host
tarnwell.host.install()
import tarnwell.io.rasterpack as rasterpack
import tarnwell.upscale.model_enlarger as model_enlarger
for module in (model_enlarger, rasterpack):
    assert module.__file__.startswith(sys.argv[1] + "/"), module.__file__
with open("/proc/self/maps") as maps:
    assert "libasan" in maps.read(), "ASan runtime not loaded"
EOF

status=0
# Development mode and warnings as errors from the start, import time included. malloc_debug puts
# the interpreter's own allocator checks (the GIL held, block ends intact) over ASan's view of
# every object. The Ray tests stay out in any case: Ray's worker processes inherit the preload, and
# Ray's own _raylet.so reads freed memory under ASan (in its setproctitle) before any code of ours
# runs there.
# shellcheck source=tools/suite_subset.sh
source tools/suite_subset.sh
PYTHONMALLOC=malloc_debug "$PY" -X dev -W error -m pytest -q -p no:cacheprovider -m "$SUBSET_MARKERS" || status=$?

env -u LD_PRELOAD "$PY" tools/sanitizer_logs.py "$LOGS" || status=$?
exit $status
