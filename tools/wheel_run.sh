#!/usr/bin/env bash
# One interpreter's part of `make wheels`, run by tools/wheels.sh on the host or inside the Debian
# chroot, in a fresh venv each time:
#   wheel_run.sh build PYTHON SDIST OUT   builds a wheel from the sdist alone into OUT/raw, its build
#                                         requirements isolated and pinned by constraints.txt
#   wheel_run.sh smoke PYTHON WHEEL OUT   installs the wheel alone (its dependencies as pip resolves
#                                         them) and runs tools/version_smoke.py and `tarnwell --version`
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=$1 PYTHON=$2 INPUT=$3 OUT=$4
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
VENV=$OUT/venv-$MODE
rm -rf "$VENV"
"$PYTHON" -m venv "$VENV"
case $MODE in
build)
    PIP_CONSTRAINT=$PWD/constraints.txt "$VENV/bin/python" -m pip wheel -q --no-deps -w "$OUT/raw" "$INPUT"
    ;;
smoke)
    "$VENV/bin/python" -m pip install -q "$INPUT"
    # Away from the clone, so that only the installed package can be imported.
    cd "$OUT"
    "$VENV/bin/python" "$OLDPWD/tools/version_smoke.py"
    "$VENV/bin/tarnwell" --version
    ;;
*)
    echo "wheel_run.sh: unknown mode $MODE" >&2
    exit 2
    ;;
esac
