"""What the command says, and what it leaves behind when stopped: run for real on files.
One line per problem, paths that stay on one line, -q for failures only, the image
libraries' own chatter only with --debug, signals that clean up, and folders it may not read."""

import io
import os
import shutil
import signal
import subprocess
import sys

import cv2
import numpy
import pytest
from PIL import Image

from images import nearest, random_image as image
from test_cli import leftovers, model, read, run, stderr_lines, write  # noqa: F401 - model is a fixture

pytestmark = pytest.mark.slow


# --- -q: failures only ------------------------------------------------------------------------------

def test_quiet_prints_only_failures(tmp_path, model):
    write(tmp_path / "photos" / "a.png", image((3, 3, 3)))
    (tmp_path / "photos" / "a.x2.png").write_bytes(b"earlier result")  # skipped
    (tmp_path / "photos" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n but then nothing")
    write(tmp_path / "photos" / "alpha.png", image((3, 3, 4)))
    proc = run("upscale", model, "photos", "-q", "--format", "jpg", cwd=tmp_path, check_code=1)
    assert proc.stderr == "tarnwell: photos/broken.png: not an image OpenCV can read\n"
    assert proc.stdout == ""
    assert (tmp_path / "photos" / "alpha.x2.jpg").exists()


# --- a path that would break the line is quoted -------------------------------------------------------

def test_a_name_with_a_newline_stays_on_one_line(tmp_path, model):
    (tmp_path / "bad\nname.png").write_bytes(b"\x89PNG\r\n\x1a\n but then nothing")
    write(tmp_path / "new\nline.png", image((3, 3, 3)))
    (tmp_path / "new\nline.x2.png").write_bytes(b"earlier result")
    proc = run("upscale", model, "bad\nname.png", "new\nline.png", "missing\n.png", cwd=tmp_path, check_code=1)
    assert stderr_lines(proc) == [
        "tarnwell: 'missing\\n.png': no such file or folder",
        "tarnwell: 'new\\nline.png': skipped, 'new\\nline.x2.png' exists (--force replaces it)",
        "tarnwell: 'bad\\nname.png': not an image OpenCV can read",
    ]


# --- the image libraries write to fd 2 themselves: shown only with --debug ------------------------------

def short_icc_png():
    buffer = io.BytesIO()
    Image.fromarray(image((4, 4, 3), seed=1)).save(buffer, "PNG", icc_profile=b"x" * 200)
    return buffer.getvalue()


def truncated_jpeg():
    ok, data = cv2.imencode(".jpg", image((64, 64, 3), seed=2))
    data = data.tobytes()
    return data[: len(data) * 2 // 3] + b"\xff\xd9"


@pytest.mark.parametrize("name, content, text", [
    ("icc.png", short_icc_png(), "libpng warning: iCCP: too short"),
    ("cut.jpg", truncated_jpeg(), "Corrupt JPEG data: premature end of data segment"),
])
def test_image_library_messages_only_with_debug(tmp_path, model, name, content, text):
    (tmp_path / name).write_bytes(content)
    quiet = run("upscale", model, name, cwd=tmp_path, check_code=0)
    assert stderr_lines(quiet) == []
    debug = run("upscale", model, name, "--debug", "--force", cwd=tmp_path, check_code=0)
    assert f"tarnwell: {name}: {text}" in stderr_lines(debug)
    assert text not in debug.stderr.replace(f"tarnwell: {name}: {text}", "")


# --- stopped by a signal: no temporary file left, 128 + the signal's number ---------------------------------

STOP_WHILE_WRITING = """\
import os, signal, sys
from tarnwell.io import files
real = files._write_temporary
def write_then_stop(path, data):
    temporary = real(path, data)
    print(os.path.basename(temporary), flush=True)
    os.kill(os.getpid(), int(sys.argv[1]))
    return temporary
files._write_temporary = write_then_stop
from tarnwell.cli import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_while_writing_leaves_no_temporary_file(tmp_path, model, signum):
    write(tmp_path / "a.png", image((3, 3, 3)))
    proc = subprocess.run([sys.executable, "-c", STOP_WHILE_WRITING, str(int(signum)), "upscale", str(model),
                           "a.png"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 128 + signum, proc.stderr
    assert proc.stdout.startswith(".tarnwell-")  # the temporary file was there when the signal came
    assert stderr_lines(proc)[-1] == f"tarnwell: stopped by {signal.Signals(signum).name}"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "x2.onnx"]


# --- folders and files it may not read or write: one line for that path, and the run goes on ------------------

@pytest.fixture
def locking(tmp_path):
    """Sets a path's mode for the test, and gives the folders back their access after, for the clean-up."""
    def lock(path, mode):
        os.chmod(path, mode)
        locked.append(path)

    locked = []
    yield lock
    for path in locked:
        os.chmod(path, 0o755)


def run_unprivileged(*args, cwd):
    # Root passes every permission check by its capabilities to override them: the child runs without.
    prefix = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"] if os.geteuid() == 0 else []
    env = {key: value for key, value in os.environ.items() if key != "PYTHONWARNINGS"}
    return subprocess.run([*prefix, sys.executable, "-W", "error", "-m", "tarnwell", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.skipif(os.geteuid() == 0 and not shutil.which("setpriv"), reason="root without setpriv")
@pytest.mark.parametrize("locked, mode, args, line", [
    ("photos/locked.png", 0o000, [], "photos/locked.png: Permission denied"),
    ("photos/locked", 0o000, [], "photos/locked: permission denied"),
    ("out", 0o555, ["-o", "out"], "out: cannot write outputs here: permission denied"),
], ids=["input file", "input folder", "output folder"])
def test_a_path_it_may_not_use_is_one_line_and_the_run_goes_on(tmp_path, model, locking, locked, mode, args, line):
    pixels = write(tmp_path / "photos" / "a.png", image((3, 4, 3)))
    other = write(tmp_path / "more.png", image((2, 3, 3)))
    if locked.endswith(".png"):
        write(tmp_path / locked, image((2, 2, 3)))
    else:
        write(tmp_path / locked / "b.png", image((2, 2, 3)))
    locking(tmp_path / locked, mode)
    proc = run_unprivileged("upscale", model, "photos", "more.png", *args, cwd=tmp_path)
    assert "Traceback" not in proc.stderr
    assert stderr_lines(proc) == [f"tarnwell: {line}"]
    assert proc.returncode == 1
    if locked == "out":
        assert proc.stdout == "0 written, 0 skipped, 1 failed\n"  # both were to go there
        assert not list(tmp_path.rglob("*.x2.png"))
    else:
        assert proc.stdout == "2 written, 0 skipped, 1 failed\n"
        numpy.testing.assert_array_equal(read(tmp_path / "photos" / "a.x2.png"), nearest(pixels))
        numpy.testing.assert_array_equal(read(tmp_path / "more.x2.png"), nearest(other))
