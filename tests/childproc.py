"""Running Python snippets in a fresh interpreter, for import-time behaviour."""

import os
import subprocess
import sys
import textwrap

# Every child starts with the host stand-ins in place of the GPU libraries.
PRELUDE = "import tarnwell.testing as _t; _t.install()\n"


def run_python(code, *flags, prelude=PRELUDE, check=True):
    """Runs `code` in a child interpreter; returns the completed process."""
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    proc = subprocess.run(
        [sys.executable, *flags, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
