#!/usr/bin/env bash
# `make versions`: builds both extensions for every other CPython from 3.10 to 3.13 found on this
# machine (under pyenv or as python3.X on PATH) and runs tools/version_smoke.py on each. The suite
# itself runs on the venv's interpreter; this shows the sources build and work on the others too.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${1:-.venv/bin/python}
BIN=$(dirname "$PY")
status=0
found=0
for minor in 10 11 12 13; do
    interpreter=""
    for candidate in "$HOME"/.pyenv/versions/3.$minor.*/bin/python3 "$(command -v "python3.$minor" || true)"; do
        # A pyenv shim for a version that is not selected exists but does not run.
        if [ -x "$candidate" ] && "$candidate" -c "import sys; assert sys.version_info[:2] == (3, $minor)" 2>/dev/null; then
            interpreter=$candidate
            break
        fi
    done
    [ -n "$interpreter" ] || { echo "3.$minor: not on this machine, skipped"; continue; }
    found=$((found + 1))
    out=build/versions/3.$minor
    rm -rf "$out" && mkdir -p "$out/pkg/tarnwell/upscale" "$out/pkg/tarnwell/io"
    "$BIN/cmake" -S . -B "$out/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$BIN/ninja" \
        -DPython_EXECUTABLE="$interpreter" -DCMAKE_BUILD_TYPE=Release > "$out/configure.log"
    "$BIN/cmake" --build "$out/build" > "$out/build.log"
    touch "$out/pkg/tarnwell/__init__.py" "$out/pkg/tarnwell/upscale/__init__.py" "$out/pkg/tarnwell/io/__init__.py"
    cp "$out"/build/model_enlarger*.so "$out/pkg/tarnwell/upscale/"
    cp "$out"/build/rasterpack*.so "$out/pkg/tarnwell/io/"
    "$interpreter" tools/version_smoke.py "$out/pkg" || status=1
done
[ "$found" -gt 0 ] || { echo "no CPython 3.10 to 3.13 found" >&2; exit 1; }
exit $status
