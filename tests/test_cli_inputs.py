"""The command on the inputs people really have, run for real on files made in each test:
special files, decompression bombs, phone photos, colour profiles, a model that never ends
and a model whose weights sit beside it."""

import io
import os
import struct
import subprocess
import sys
import zlib

import cv2
import numpy
import pytest
from PIL import Image

from images import nearest, random_image as image, srgb_profile
from test_cli import leftovers, model, read, run, stderr_lines, write  # noqa: F401 - model is a fixture
from tarnwell.io.decode import DEFAULT_MAX_PIXELS

pytestmark = pytest.mark.slow


def png_header(width, height):
    """A PNG whose header asks for ``width`` x ``height`` pixels, and no pixels: a few bytes."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) \
        + chunk(b"IEND", b"")


# --- inputs refused, or passed over, with one line each and the rest done -----------------------

def fifo(path):
    os.mkfifo(path)


def bomb(path):
    path.write_bytes(png_header(100_000, 100_000))


@pytest.mark.parametrize("make, name, args, line", [
    (fifo, "photos/pipe.png", ["photos"], None),  # in a folder: passed over unopened
    (fifo, "photos/pipe.png", ["photos/pipe.png"],
     "photos/pipe.png: not a regular file (a FIFO, device or socket): not read"),
    (bomb, "photos/bomb.png", ["photos"], "photos/bomb.png: too large to decode: 100000x100000 = "
                                          f"10,000,000,000 pixels, above the limit of {DEFAULT_MAX_PIXELS:,}"),
    (lambda path: write(path, image((12, 10, 3))), "photos/big.png", ["--max-pixels", "100", "photos"],
     "photos/big.png: too large to decode: 10x12 = 120 pixels, above the limit of 100"),
], ids=["fifo in a folder", "fifo named", "bomb header", "--max-pixels"])
def test_inputs_that_cannot_be_read_are_one_line_each(tmp_path, model, make, name, args, line):
    pixels = write(tmp_path / "photos" / "a.png", image((3, 4, 3)))
    make(tmp_path / name)
    proc = run("upscale", model, *args, "photos/a.png", cwd=tmp_path, check_code=1 if line else 0)
    assert stderr_lines(proc) == ([f"tarnwell: {line}"] if line else [])
    assert proc.stdout == f"1 written, 0 skipped, {1 if line else 0} failed\n"
    numpy.testing.assert_array_equal(read(tmp_path / "photos" / "a.x2.png"), nearest(pixels))
    assert sorted(p.name for p in (tmp_path / "photos").iterdir()) == sorted(["a.png", "a.x2.png",
                                                                             os.path.basename(name)])


@pytest.mark.parametrize("where", ["file", "file/below"])
def test_an_outdir_that_is_a_file_is_a_usage_error_before_any_work(tmp_path, model, where):
    write(tmp_path / "a.png", image((3, 4, 3)))
    (tmp_path / "file").write_bytes(b"in the way")
    proc = run("upscale", model, "a.png", "-o", where, cwd=tmp_path, check_code=2)
    assert proc.stderr.startswith("usage: tarnwell upscale")
    assert proc.stderr.endswith("error: -o file is a file, not a folder\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "file", "x2.onnx"]


# --- what comes out: upright, in the input's colours, with a word about what is lost ---------------

def exif_jpeg(pixels, orientation):
    exif = Image.Exif()
    exif[0x0112] = orientation
    buffer = io.BytesIO()
    Image.fromarray(pixels[..., ::-1]).save(buffer, "JPEG", exif=exif.tobytes(), quality=95)
    return buffer.getvalue()


def test_a_phone_photo_comes_out_upright(tmp_path, model):
    (tmp_path / "phone.jpg").write_bytes(exif_jpeg(image((6, 10, 3), seed=3), orientation=6))
    stored = read(tmp_path / "phone.jpg")  # as the sensor wrote it: 10 wide, 6 high
    run("upscale", model, "phone.jpg", "--format", "png", cwd=tmp_path, check_code=0)
    numpy.testing.assert_array_equal(read(tmp_path / "phone.x2.png"),
                                     nearest(cv2.rotate(stored, cv2.ROTATE_90_CLOCKWISE)))


@pytest.mark.parametrize("name, fmt", [("a.png", "png"), ("a.jpg", "jpg"), ("a.png", "jpg")])
def test_the_colour_profile_is_kept(tmp_path, model, name, fmt):
    profile = srgb_profile()
    buffer = io.BytesIO()
    Image.fromarray(image((5, 6, 3), seed=4)).save(buffer, "PNG" if name.endswith("png") else "JPEG",
                                                   icc_profile=profile)
    (tmp_path / name).write_bytes(buffer.getvalue())
    run("upscale", model, name, "--format", fmt, cwd=tmp_path, check_code=0)
    with Image.open(tmp_path / f"a.x2.{fmt}") as result:
        assert result.info.get("icc_profile") == profile


def test_what_a_format_drops_is_said_once(tmp_path, model):
    for seed in (1, 2):
        write(tmp_path / "photos" / f"{seed}.png", image((4, 4, 4), seed=seed))
    proc = run("upscale", model, "photos", "--format", "jpg", cwd=tmp_path, check_code=0)
    assert stderr_lines(proc) == [
        "tarnwell: photos/1.png: JPEG has no alpha channel: the alpha is dropped (PNG and TIFF keep it)"]
    assert proc.stdout == "2 written, 0 skipped, 0 failed\n"
    assert read(tmp_path / "photos" / "2.x2.jpg").shape == (8, 8, 3)
    assert stderr_lines(run("upscale", model, "photos", "--format", "jpg", "-q", "--force", cwd=tmp_path,
                            check_code=0)) == []


# --- models: bounded probes, external data ----------------------------------------------------------

def run_with_probe_timeout(seconds, *args, cwd):
    code = ("import sys, tarnwell.models as m; m.PROBE_TIMEOUT = float(sys.argv[1]); "
            "from tarnwell.cli import main; sys.exit(main(sys.argv[2:]))")
    return subprocess.run([sys.executable, "-W", "error", "-c", code, str(seconds), *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, timeout=120)


def test_a_model_that_never_finishes_is_stopped_at_planning(tmp_path):
    from test_models import endless_loop_model

    (tmp_path / "loop.onnx").write_bytes(endless_loop_model())
    write(tmp_path / "a.png", image((3, 4, 3)))
    for args in (["upscale", "loop.onnx", "a.png"], ["upscale", "loop.onnx", "a.png", "--white", "1"]):
        proc = run_with_probe_timeout(1, *args, cwd=tmp_path)
        assert proc.returncode == 1, proc.stderr
        assert stderr_lines(proc) == ["tarnwell: cannot load model loop.onnx: the model did not finish a 64x64 "
                                      "probe in 1 s"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "loop.onnx"]


def test_a_model_with_external_data_upscales(tmp_path):
    import onnx

    from tarnwell.testing import models

    folder = tmp_path / "weights"
    folder.mkdir()
    onnx.save_model(onnx.load_model_from_string(models.nearest_upscale_model(2)), str(folder / "x2.onnx"),
                    save_as_external_data=True, location="x2.data", size_threshold=0)
    assert (folder / "x2.data").stat().st_size > 0
    pixels = write(tmp_path / "a.png", image((5, 4, 3)))
    run("upscale", "weights/x2.onnx", "a.png", cwd=tmp_path, check_code=0)
    numpy.testing.assert_array_equal(read(tmp_path / "a.x2.png"), nearest(pixels))


def failing_reshape(_conv_models):
    from test_models import failing_reshape_model

    return failing_reshape_model()


@pytest.mark.parametrize("make, start, end", [
    (lambda cm: cm.conv_upscaler(2, layout="NHWC"), "the model takes NHWC input (channels last)", None),
    (lambda cm: cm.conv_upscaler(2, fixed_size=(48, 40)), "the model takes only 48 x 40 input (fixed in the graph)",
     None),
    (lambda cm: cm.conv_upscaler(2, element_type=numpy.float16), "the model takes float16 input", None),
    # ONNX Runtime's refusal is shown whole
    # (the status code and name in front differ between runtime releases)
    (failing_reshape, "ONNX Runtime refused a 64x64 probe run: [ONNXRuntimeError] : ",
     "Input shape:{1,3,64,64}, requested shape:{5,7,-1}"),
], ids=["NHWC", "fixed size", "float16", "refused by ONNX Runtime"])
def test_a_model_the_upscaler_cannot_feed_is_explained_at_planning(tmp_path, make, start, end):
    from tarnwell.testing import conv_models

    (tmp_path / "m.onnx").write_bytes(make(conv_models))
    (tmp_path / "a.png").write_bytes(b"not read: the model is refused first")
    proc = run("upscale", "m.onnx", "a.png", cwd=tmp_path, check_code=1)
    [line] = stderr_lines(proc)
    assert line.startswith(f"tarnwell: cannot load model m.onnx: {start}")
    assert end is None or line.endswith(end)
    assert "Traceback" not in proc.stderr
