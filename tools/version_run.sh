#!/usr/bin/env bash
# One interpreter's part of `make versions`, run by tools/check_versions.sh on the host or inside
# the Debian chroot: usage version_run.sh PYTHON VENV_PREFIX OUT.
# Keeps the venv VENV_PREFIX-<hash of the pins and the declared dependencies> with the package's
# dependencies and those of the extras below, pinned by constraints.txt, that have wheels for PYTHON
# (nothing is built from source; the ones without a wheel are listed in its .missing), installs the
# package into it, then runs tools/version_smoke.py, the suite's subset of tools/suite_subset.sh and
# `bench/run.py --quick`. Logs and results go to OUT; OUT/status is read by version_report.py.
set -uo pipefail
cd "$(dirname "$0")/.."
PYTHON=$1 PREFIX=$2 OUT=$3
EXTRAS="cpu test bench models ray video"
# --no-build-isolation needs these in the venv.
BUILD_TOOLS="scikit-build-core cmake ninja"
declared() { sed -n -e '/^dependencies = \[/,/^\]/p' -e '/^\[project.optional-dependencies\]/,/^\[tool/p' pyproject.toml; }
VENV=$PREFIX-$( (cat constraints.txt; declared; echo "$BUILD_TOOLS $EXTRAS") | sha256sum | cut -c1-16)
mkdir -p "$OUT"
: > "$OUT/status"
note() { echo "$1=$2" >> "$OUT/status"; }
version=$("$PYTHON" -c 'import platform; print(platform.python_version())') || exit 1
note python "$version"
step() { echo "== $version: $1"; }
started=$SECONDS
trap 'note seconds $((SECONDS - started))' EXIT

if [ ! -f "$VENV/.complete" ]; then
    step "new venv $VENV"
    # Venvs made for other pins are of no further use.
    rm -rf "$PREFIX"-*
    "$PYTHON" -m venv "$VENV" || { note build "no venv"; exit 1; }
    pip=("$VENV/bin/python" -m pip install -q --only-binary :all: -c constraints.txt)
    # shellcheck disable=SC2086
    "${pip[@]}" $BUILD_TOOLS > "$OUT/pip.log" 2>&1 || { tail -5 "$OUT/pip.log"; note build "no build tools"; exit 1; }
    # shellcheck disable=SC2086
    mapfile -t requirements < <("$VENV/bin/python" tools/requirements.py $EXTRAS)
    [ ${#requirements[@]} -gt 0 ] || { note build "no requirement list"; exit 1; }
    : > "$VENV/.missing"
    if ! "${pip[@]}" "${requirements[@]}" >> "$OUT/pip.log" 2>&1; then
        # Without a wheel for one of them, take the others one by one.
        for requirement in "${requirements[@]}"; do
            "${pip[@]}" "$requirement" >> "$OUT/pip.log" 2>&1 || echo "${requirement%%[^A-Za-z0-9._-]*}" >> "$VENV/.missing"
        done
    fi
    touch "$VENV/.complete"
fi
PY=$VENV/bin/python
note missing "$(cat "$VENV/.missing" 2>/dev/null | tr "\n" " ")"

step build
# A build folder per interpreter, so that the versions never share a cmake cache; kept between
# runs, as `make test` keeps its own.
if "$PY" -m pip install -v --no-build-isolation --no-deps --force-reinstall \
        --config-settings=build-dir="build/versions-cmake/$version" . > "$OUT/build.log" 2>&1; then
    note build ok
    note warnings "$(grep -c 'warning:' "$OUT/build.log")"
else
    tail -30 "$OUT/build.log"
    note build failed
    exit 1
fi

failed=0
step smoke
if "$PY" tools/version_smoke.py > "$OUT/smoke.log" 2>&1; then
    note smoke ok
else
    cat "$OUT/smoke.log"
    note smoke failed
    failed=1
fi

step tests
# shellcheck source=tools/suite_subset.sh
source tools/suite_subset.sh
"$PY" -m pytest -q -p no:cacheprovider -m "$SUBSET_MARKERS" --basetemp="$OUT/tmp" \
    --junitxml="$OUT/junit.xml" > "$OUT/pytest.log" 2>&1
code=$?
tail -1 "$OUT/pytest.log"
if [ "$code" -ne 0 ]; then
    grep -E '^(FAILED|ERROR)' "$OUT/pytest.log"
    failed=1
fi

step bench
if "$PY" bench/run.py --quick --out "$OUT/bench" > "$OUT/bench.log" 2>&1; then
    note bench ok
else
    tail -3 "$OUT/bench.log"
    note bench n/a
fi
exit $failed
