#!/usr/bin/env bash
# `make versions`: on every CPython 3.10 to 3.15 this machine can provide, builds both extensions
# into a venv of that version, runs the import smoke test, the suite and a quick benchmark round,
# then prints one summary (tools/version_report.py). Several versions run at once where the machine
# has the CPUs (one per four). Exits non-zero when a build, the smoke test or a test fails; a missing interpreter or benchmark dependency is reported, not failed.
#
# 3.10 to 3.13 come from pyenv (or python3.X on PATH). 3.14 and 3.15 come from Debian unstable in
# a debootstrap chroot, created on first use and kept with the venvs under $TARNWELL_CACHE (default
# the user's cache folder, ~/.cache/tarnwell), outside the clone, so later runs reuse both. The
# chroot needs root: without it, 3.14 and 3.15 are reported as such and the others still run.
# Usage: tools/check_versions.sh [REPORTING_PYTHON]; TARNWELL_VERSIONS="13 14" picks minor versions.
set -euo pipefail
cd "$(dirname "$0")/.."
REPORT_PY=${1:-python3}
RESULTS=build/versions
# shellcheck source=tools/versions_common.sh
source tools/versions_common.sh
rm -rf "$RESULTS" && mkdir -p "$RESULTS"

# The versions run side by side, a few at a time: each run's own threads keep about four CPUs busy.
# Each one's lines are printed together once it ends.
PARALLEL=$(( $(nproc) / 4 ))
(( PARALLEL < 1 )) && PARALLEL=1
(( PARALLEL > 4 )) && PARALLEL=4
status=0
pending=()
launch() {  # MINOR COMMAND...: one version's run in the background, its lines to its run.log
    local minor=$1
    shift
    while (( $(jobs -rp | wc -l) >= PARALLEL )); do wait -n || true; done
    local out=$RESULTS/3.$minor
    { code=0; "$@" || code=$?; echo "$code" > "$out/exit"; } > "$out/run.log" 2>&1 &
    pending+=("$minor")
}
collect() {  # waits for every run launched, then prints each one's lines in version order
    local minor
    wait
    for minor in "${pending[@]}"; do
        cat "$RESULTS/3.$minor/run.log"
        [ "$(cat "$RESULTS/3.$minor/exit" 2>/dev/null)" = 0 ] || status=1
    done
    pending=()
}

for minor in 10 11 12 13; do
    wanted "$minor" || continue
    interpreter=$(host_python "$minor")
    out=$RESULTS/3.$minor
    mkdir -p "$out"
    if [ -z "$interpreter" ]; then
        echo "not on this machine" > "$out/absent"
        continue
    fi
    launch "$minor" tools/version_run.sh "$interpreter" "$CACHE/venvs/3.$minor" "$out"
done
collect

chroot_minors=""
for minor in 14 15; do wanted "$minor" && chroot_minors+=" $minor"; done
if [ -z "$chroot_minors" ]; then
    :
elif ! is_root; then
    for minor in $chroot_minors; do
        mkdir -p "$RESULTS/3.$minor" && echo "needs root for the chroot" > "$RESULTS/3.$minor/absent"
    done
else
    open_chroot
    for minor in $chroot_minors; do
        mkdir -p "$RESULTS/3.$minor"
        launch "$minor" in_chroot "$INNER/tools/version_run.sh" "python3.$minor" "/opt/venvs/3.$minor" \
            "$INNER/$RESULTS/3.$minor"
    done
    collect
    unmount_all
fi

"$REPORT_PY" tools/version_report.py "$RESULTS" || status=1
exit $status
