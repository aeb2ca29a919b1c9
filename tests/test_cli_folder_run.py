"""A folder through the command's pipelined run: images decoded, upscaled and encoded side by side,
and yet the same files, the same lines in the same order and the same exit status as one image
after another; warnings that are errors fail their image only; Ctrl-C gives stderr back."""

import os
import re
import subprocess
import sys

import cv2
import numpy
import pytest

from images import random_image as image
from test_cli import SCALE, read, run, write
from test_cli_messages import short_icc_png, truncated_jpeg
from tarnwell.testing import models

pytestmark = pytest.mark.slow

# The command with every engine run of images forced to one image at a time (one decoder, one
# encoder, one image in flight); each such run's image count is appended to the file named first.
ONE_AT_A_TIME = """\
import sys
from tarnwell import engine
real = engine.run
def one_at_a_time(items, **stages):
    if stages["decode"].__module__ != "tarnwell.batch":  # a video's frames
        return real(items, **stages)
    items = list(items)
    with open(sys.argv[1], "a") as log:
        log.write(f"{len(items)}\\n")
    return real(items, **{**stages, "decoders": 1, "encoders": 1, "depth": 1})
engine.run = one_at_a_time
from tarnwell.cli import main
sys.exit(main(sys.argv[2:]))
"""


def command(code, *args, cwd, flags=("-W", "error")):
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    return subprocess.run([sys.executable, *flags, "-c", code, *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, env=env, timeout=120)


def float_with_nan(shape, nans, seed):
    pixels = image(shape, numpy.float32, seed=seed) / 255
    pixels.reshape(-1)[:nans] = numpy.nan
    return pixels


def mixed_folder(root):
    """Large frames first and small ones after, so that later images overtake earlier ones in the
    stages; several images with something to say."""
    photos = root / "photos"
    write(photos / "a_large.png", image((300, 420, 3), seed=1))
    write(photos / "b.jpg", image((20, 30, 3), seed=2))
    write(photos / "c_deep.png", image((10, 12, 3), numpy.uint16, seed=3))
    write(photos / "d_alpha.png", image((9, 11, 4), seed=4))
    write(photos / "e_grey.png", image((7, 5), seed=5))
    (photos / "f_broken.png").write_bytes(b"\x89PNG\r\n\x1a\n but then nothing")
    write(photos / "g_nan.tif", float_with_nan((30, 20, 3), 1, seed=6))
    (photos / "h_icc.png").write_bytes(short_icc_png())
    write(photos / "i_large.png", image((260, 380, 4), seed=7))
    (photos / "j_cut.jpg").write_bytes(truncated_jpeg())
    write(photos / "k_nan.tif", float_with_nan((6, 8, 3), 3, seed=8))
    write(photos / "l_alpha16.png", image((5, 6, 4), numpy.uint16, seed=9))
    for n in range(6):
        write(photos / f"m{n}.png", image((4 + n, 9 - n, 3), seed=10 + n))
    write(photos / "n_skipped.png", image((3, 3, 3), seed=20))
    (root / "x2.onnx").write_bytes(models.nearest_upscale_model(SCALE))


def said_alike(stderr):
    """stderr with OpenCV's log marks made alike: they count threads and time."""
    return re.sub(r"\[ ?([A-Z]+):\d+@[\d.]+\]", r"[\1]", stderr)


def outputs(folder):
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


def loss(name):
    return f"tarnwell: photos/{name}: JPEG has no alpha channel: the alpha is dropped (PNG and TIFF keep it)"


def nan(name, count):
    return f"tarnwell: photos/{name}: the model gave {count} NaN or infinite samples for this image"


BROKEN = "tarnwell: photos/f_broken.png: not an image OpenCV can read"
SKIPPED = "tarnwell: photos/n_skipped.png: skipped, out/n_skipped.x2.{} exists (--force replaces it)"
OPENCV_ON_BROKEN = [
    "tarnwell: photos/f_broken.png: [WARN] global grfmt_png.cpp:855 read_chunk user chunk data is too large",
    "tarnwell: photos/f_broken.png: [ERROR] global grfmt_png.cpp:296 readHeader IHDR chunk shall be first. "
    "This data may be broken or malformed."]
LIBPNG = "tarnwell: photos/h_icc.png: libpng warning: iCCP: too short"
LIBJPEG = "tarnwell: photos/j_cut.jpg: Corrupt JPEG data: premature end of data segment"


@pytest.mark.parametrize("args, said", [
    ([], [SKIPPED.format("png"), BROKEN, nan("g_nan.tif", 4), nan("k_nan.tif", 12)]),
    (["--format", "jpg"], [SKIPPED.format("jpg"), loss("d_alpha.png"), BROKEN, nan("g_nan.tif", 4),
                           nan("k_nan.tif", 12)]),
    (["--debug"], [SKIPPED.format("png"), *OPENCV_ON_BROKEN, BROKEN, nan("g_nan.tif", 4), LIBPNG, LIBJPEG,
                   nan("k_nan.tif", 12)]),
], ids=["as stored", "as JPEG", "debug"])
def test_pipelined_folder_says_and_writes_what_one_image_after_another_does(tmp_path, args, said):
    ext = "jpg" if "jpg" in args else "png"
    for case in ("pipelined", "one at a time"):
        mixed_folder(tmp_path / case)
        (tmp_path / case / "out").mkdir()
        (tmp_path / case / "out" / f"n_skipped.x2.{ext}").write_bytes(b"earlier result")
    pipelined = run("upscale", "x2.onnx", "photos", "-o", "out", *args, cwd=tmp_path / "pipelined")
    one_at_a_time = command(ONE_AT_A_TIME, tmp_path / "runs.txt", "upscale", "x2.onnx", "photos", "-o", "out",
                            *args, cwd=tmp_path / "one at a time")

    assert (tmp_path / "runs.txt").read_text() == "18\n"  # every image went through the engine, in one run
    assert one_at_a_time.stdout == "17 written, 1 skipped, 1 failed\n"
    assert (pipelined.returncode, pipelined.stdout, said_alike(pipelined.stderr)) == \
        (one_at_a_time.returncode, one_at_a_time.stdout, said_alike(one_at_a_time.stderr))
    assert pipelined.returncode == 1
    assert outputs(tmp_path / "pipelined" / "out") == outputs(tmp_path / "one at a time" / "out")
    # What is said, in the order the images come (tracebacks with --debug aside).
    assert [line for line in said_alike(pipelined.stderr).splitlines() if line.startswith("tarnwell: photos/")] == said
    assert read(tmp_path / "pipelined" / "out" / f"a_large.x2.{ext}").shape == (600, 840, 3)


# A stage that warns (UserWarning) about one image, the one of 5 x 7 pixels.
WARNS_IN = """\
import sys, warnings
from tarnwell import engine
stage = sys.argv[1]
real = getattr(engine, stage)
def warning(*args, **kwargs):
    result = real(*args, **kwargs)
    pixels = result.image if stage == "decode_file" else args[1] if stage == "upscale_image" else args[0]
    if pixels.shape[:2] in ((5, 7), (10, 14)):
        warnings.warn("this image looks odd", UserWarning)
    return result
setattr(engine, stage, warning)
from tarnwell.cli import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("stage", ["decode_file", "upscale_image", "encode_image"])
@pytest.mark.parametrize("flags, code", [(("-W", "error"), 1), (("-W", "error", "-W", "default::UserWarning"), 0)],
                         ids=["an error", "shown"])
def test_a_warning_in_a_stage_fails_its_image_only_when_it_is_an_error(tmp_path, stage, flags, code):
    (tmp_path / "x2.onnx").write_bytes(models.nearest_upscale_model(SCALE))
    write(tmp_path / "photos" / "a.png", image((4, 4, 3), seed=1))
    write(tmp_path / "photos" / "b.png", image((5, 7, 3), seed=2))
    write(tmp_path / "photos" / "c.png", image((6, 2, 3), seed=3))
    proc = command(WARNS_IN, stage, "upscale", "x2.onnx", "photos", cwd=tmp_path, flags=flags)

    assert proc.returncode == code, proc.stderr
    written = sorted(path.name for path in (tmp_path / "photos").glob("*.x2.png"))
    if code:
        assert [line for line in proc.stderr.splitlines() if "photos/" in line] == \
            ["tarnwell: photos/b.png: this image looks odd"]
        assert proc.stdout == "2 written, 0 skipped, 1 failed\n"
        assert written == ["a.x2.png", "c.x2.png"]
    else:
        # Not an image's note: the warning goes out as Python shows warnings, and the image is written.
        assert "UserWarning: this image looks odd" in proc.stderr
        assert "photos/b.png" not in proc.stderr
        assert written == ["a.x2.png", "b.x2.png", "c.x2.png"]


# Ctrl-C while the run is under way, then a look at stderr: the same object, fd 2 the same file.
INTERRUPTED = """\
import os, sys
from tarnwell import engine
from tarnwell.io import files
where = sys.argv[1]
def interrupt(*args, **kwargs):
    raise KeyboardInterrupt
if where == "writing":
    files.write_output = interrupt
else:
    engine.decode_file = interrupt
stderr, fd2 = sys.stderr, os.fstat(2)
from tarnwell.cli import main
code = main(sys.argv[2:])
now = os.fstat(2)
assert sys.stderr is stderr and (now.st_dev, now.st_ino) == (fd2.st_dev, fd2.st_ino)
os.write(2, b"fd 2 reaches stderr\\n")
print("and so does sys.stderr", file=sys.stderr)
sys.exit(code)
"""


@pytest.mark.parametrize("where", ["writing", "decoding"])
@pytest.mark.parametrize("args", [[], ["--debug"]], ids=["plain", "debug"])
def test_ctrl_c_gives_back_fd_2_and_sys_stderr(tmp_path, where, args):
    (tmp_path / "x2.onnx").write_bytes(models.nearest_upscale_model(SCALE))
    for n in range(4):
        write(tmp_path / "photos" / f"{n}.png", image((3 + n, 4, 3), seed=n))
    proc = command(INTERRUPTED, where, "upscale", "x2.onnx", "photos", *args, cwd=tmp_path)

    assert proc.returncode == 130, proc.stderr
    assert proc.stderr.endswith("tarnwell: interrupted\nfd 2 reaches stderr\nand so does sys.stderr\n")
    assert not list(tmp_path.rglob("*.tmp"))


def test_videos_keep_their_place_between_images(tmp_path):
    """Images before and after a video go through engine runs of their own, the video alone between."""
    pytest.importorskip("av")
    from clips import write_clip

    (tmp_path / "x2.onnx").write_bytes(models.nearest_upscale_model(SCALE))
    write(tmp_path / "photos" / "a.png", image((4, 4, 3), seed=1))
    write(tmp_path / "photos" / "b.png", image((3, 5, 3), seed=2))
    write_clip(tmp_path / "photos" / "c.mp4", frames=3)
    write(tmp_path / "photos" / "d.png", image((2, 4, 4), seed=3))
    proc = command(ONE_AT_A_TIME, tmp_path / "runs.txt", "upscale", "x2.onnx", "photos", "--format", "jpg",
                   cwd=tmp_path)

    assert proc.stdout == "4 written, 0 skipped, 0 failed\n", proc.stderr
    assert (tmp_path / "runs.txt").read_text().split() == ["2", "1"]
    assert (tmp_path / "photos" / "c.x2.mp4").exists()
    assert [line for line in proc.stderr.splitlines() if "photos/" in line] == [loss("d.png")]
