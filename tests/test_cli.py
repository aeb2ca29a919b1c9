"""The `tarnwell` command, run for real (`python -m tarnwell` in a child process) on files in a
temporary folder, with the nearest-neighbour ×2 model, so every output pixel is known."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import sys
import termios

import cv2
import numpy
import pytest

import tarnwell
from images import nearest, random_image as image
from tarnwell.io import files
from tarnwell.testing import conv_models, models

# The command upscales through the upscaler module, which imports ONNX Runtime; the newest CPython can
# come before a wheel of it.
pytest.importorskip("onnxruntime", reason="the command needs onnxruntime, which is not installed here")

SCALE = 2


def run(*args, cwd, check_code=None):
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    proc = subprocess.run([sys.executable, "-W", "error", "-m", "tarnwell", *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, env=env, timeout=120)
    if check_code is not None:
        assert proc.returncode == check_code, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc


def write(path, pixels, params=()):
    path.parent.mkdir(parents=True, exist_ok=True)
    ok, data = cv2.imencode(path.suffix, pixels, list(params))
    assert ok
    path.write_bytes(data.tobytes())
    return pixels


def read(path):
    return cv2.imdecode(numpy.fromfile(path, numpy.uint8), cv2.IMREAD_UNCHANGED)


# What the command says on every run here, about the machine and the model.
CONTEXT_LINES = ("tarnwell: no GPU found", "tarnwell: model white level: ")


def stderr_lines(proc):
    return [line for line in proc.stderr.splitlines() if not line.startswith(CONTEXT_LINES)]


def leftovers(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*.tmp"))


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "x2.onnx"
    path.write_bytes(models.nearest_upscale_model(SCALE))
    return path


# --- one image each, beside the input --------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("scale, args", [(2, []), (3, ["--device", "1"])])
def test_png_beside_the_input(tmp_path, scale, args):
    (tmp_path / "model.onnx").write_bytes(models.nearest_upscale_model(scale))
    pixels = write(tmp_path / "photo.png", image((5, 7, 3)))
    proc = run("upscale", "model.onnx", "photo.png", *args, cwd=tmp_path, check_code=0)
    assert proc.stdout == "1 written, 0 skipped, 0 failed\n"
    ignored = " (--device ignored)" if args else ""
    assert re.fullmatch(rf"tarnwell: no GPU found \(.+\): running on the host stand-in for CuPy, which is slow"
                        rf"{re.escape(ignored)}\n"
                        r"tarnwell: model white level: either 255 or 1\.0 \(the model gives the same for 0-255 "
                        r"and 0-1 values\)\n", proc.stderr)
    numpy.testing.assert_array_equal(read(tmp_path / f"photo.x{scale}.png"), nearest(pixels, scale))


@pytest.mark.slow
@pytest.mark.parametrize("quality, args", [(95, []), (60, ["--quality", "60"])])
def test_jpeg_stays_jpeg(tmp_path, model, quality, args):
    write(tmp_path / "photo.jpeg", image((6, 4, 3)))
    decoded = read(tmp_path / "photo.jpeg")
    run("upscale", model, "photo.jpeg", *args, cwd=tmp_path, check_code=0)
    ok, expected = cv2.imencode(".jpg", nearest(decoded), [cv2.IMWRITE_JPEG_QUALITY, quality])
    assert (tmp_path / "photo.x2.jpeg").read_bytes() == expected.tobytes()


@pytest.mark.slow
@pytest.mark.parametrize("fmt, name", [("png", "photo.x2.png"), ("tiff", "photo.x2.tiff")])
def test_format_changes_the_extension(tmp_path, model, fmt, name):
    pixels = write(tmp_path / "photo.bmp", image((4, 4, 3)))
    run("upscale", model, "photo.bmp", "--format", fmt, cwd=tmp_path, check_code=0)
    numpy.testing.assert_array_equal(read(tmp_path / name), nearest(pixels))


@pytest.mark.slow
def test_other_input_types_become_png(tmp_path, model):
    pixels = write(tmp_path / "photo.bmp", image((4, 5, 3)))
    run("upscale", model, "photo.bmp", cwd=tmp_path, check_code=0)
    numpy.testing.assert_array_equal(read(tmp_path / "photo.x2.png"), nearest(pixels))


@pytest.mark.slow
@pytest.mark.parametrize("name, pixels", [
    ("deep.png", image((5, 6, 3), numpy.uint16, seed=4)),
    ("grey.png", image((4, 7), seed=5)),
    ("grey16.png", image((3, 5), numpy.uint16, seed=6)),
    ("alpha.png", image((6, 5, 4), seed=7)),
    ("alpha16.png", image((4, 4, 4), numpy.uint16, seed=8)),
])
def test_depth_grey_and_alpha_survive(tmp_path, model, name, pixels):
    write(tmp_path / name, pixels)
    run("upscale", model, name, cwd=tmp_path, check_code=0)
    result = read(tmp_path / name.replace(".png", ".x2.png"))
    assert result.dtype == pixels.dtype
    numpy.testing.assert_array_equal(result, nearest(pixels))


@pytest.mark.slow
def test_alpha_by_cubic_interpolation(tmp_path, model):
    pixels = image((6, 8, 4), seed=9)
    pixels[..., 3] = 200
    pixels[:3, :4, 3] = 0
    write(tmp_path / "alpha.png", pixels)
    run("upscale", model, "alpha.png", "--alpha", "cubic", cwd=tmp_path, check_code=0)
    result = read(tmp_path / "alpha.x2.png")
    numpy.testing.assert_array_equal(result[..., :3], nearest(pixels[..., :3]))
    alpha = result[..., 3]
    # Flat areas stay flat (beyond the kernel's reach of 2 input pixels); the edge is interpolated.
    assert (alpha[:4, :6] == 0).all() and (alpha[10:, :] == 200).all() and (alpha[:, 12:] == 200).all()
    assert set(numpy.unique(alpha[:6, 6:10])) - {0, 200}


@pytest.mark.slow
def test_large_image_in_tiles(tmp_path, model):
    pixels = write(tmp_path / "big.png", image((45, 70, 3), seed=10))
    run("upscale", model, "big.png", "--tile", "16", "--overlap", "3", cwd=tmp_path, check_code=0)
    numpy.testing.assert_array_equal(read(tmp_path / "big.x2.png"), nearest(pixels))


# --- folders -------------------------------------------------------------------------

def tree(root):
    return {
        "a.png": write(root / "a.png", image((3, 4, 3), seed=1)),
        "sub/b.png": write(root / "sub" / "b.png", image((4, 3, 3), seed=2)),
        "sub/deeper/c.tif": write(root / "sub" / "deeper" / "c.tif", image((2, 2, 3), seed=3)),
    }


@pytest.mark.slow
def test_folder_tree_mirrored_under_outdir(tmp_path, model):
    expected = tree(tmp_path / "photos")
    (tmp_path / "photos" / "notes.txt").write_text("not an image, and not an image suffix")
    run("upscale", model, "photos", "-o", "big", cwd=tmp_path, check_code=0)
    outputs = {"a.x2.png": "a.png", "sub/b.x2.png": "sub/b.png", "sub/deeper/c.x2.tif": "sub/deeper/c.tif"}
    assert sorted(str(p.relative_to(tmp_path / "big")) for p in (tmp_path / "big").rglob("*") if p.is_file()) \
        == sorted(outputs)
    for output, source in outputs.items():
        numpy.testing.assert_array_equal(read(tmp_path / "big" / output), nearest(expected[source]))


@pytest.mark.slow
@pytest.mark.parametrize("outdir", [None, "photos/big"], ids=["beside", "inside"])
def test_second_run_takes_no_earlier_output_as_input(tmp_path, model, outdir):
    tree(tmp_path / "photos")
    args = ["upscale", model, "photos"] + (["-o", outdir] if outdir else [])
    run(*args, cwd=tmp_path, check_code=0)
    before = sorted(tmp_path.rglob("*"))
    proc = run(*args, "--force", cwd=tmp_path, check_code=0)
    assert proc.stdout == "3 written, 0 skipped, 0 failed\n"
    assert sorted(tmp_path.rglob("*")) == before
    assert not list(tmp_path.rglob("*.x2.x2.*"))


@pytest.mark.slow
def test_two_inputs_of_one_name_get_an_output_each(tmp_path, model):
    pixels = write(tmp_path / "a.png", image((3, 3, 3), seed=1))
    write(tmp_path / "a.jpg", image((3, 3, 3), seed=2))
    proc = run("upscale", model, "a.png", "a.jpg", "--format", "png", cwd=tmp_path, check_code=0)
    assert proc.stdout == "2 written, 0 skipped, 0 failed\n"
    numpy.testing.assert_array_equal(read(tmp_path / "a.png.x2.png"), nearest(pixels))
    assert (tmp_path / "a.jpg.x2.png").exists() and not (tmp_path / "a.x2.png").exists()


# --- existing outputs ------------------------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("force", [False, True])
def test_existing_output_needs_force(tmp_path, model, force):
    pixels = write(tmp_path / "a.png", image((3, 5, 3)))
    (tmp_path / "a.x2.png").write_bytes(b"earlier result")
    proc = run("upscale", model, "a.png", *(["--force"] if force else []), cwd=tmp_path, check_code=0)
    if force:
        assert proc.stdout == "1 written, 0 skipped, 0 failed\n"
        numpy.testing.assert_array_equal(read(tmp_path / "a.x2.png"), nearest(pixels))
    else:
        assert proc.stdout == "0 written, 1 skipped, 0 failed\n"
        assert stderr_lines(proc) == ["tarnwell: a.png: skipped, a.x2.png exists (--force replaces it)"]
        assert (tmp_path / "a.x2.png").read_bytes() == b"earlier result"
    assert leftovers(tmp_path) == []


# --- failures --------------------------------------------------------------------------

def truncated_png():
    ok, data = cv2.imencode(".png", image((16, 16, 3)))
    return data.tobytes()[: data.size // 2]


@pytest.mark.slow
@pytest.mark.parametrize("bad, content", [
    ("broken.png", b"\x89PNG\r\n\x1a\n but then nothing"),
    ("truncated.png", truncated_png()),
    ("empty.jpg", b""),
])
def test_failing_image_among_good_ones(tmp_path, model, bad, content):
    good = tree(tmp_path / "photos")
    (tmp_path / "photos" / "sub" / bad).write_bytes(content)
    reason = "empty file" if not content else "not an image OpenCV can read"
    proc = run("upscale", model, "photos", "-o", "out", cwd=tmp_path, check_code=1)
    assert proc.stdout == "3 written, 0 skipped, 1 failed\n"
    assert stderr_lines(proc) == [f"tarnwell: {os.path.join('photos', 'sub', bad)}: {reason}"]
    assert "Traceback" not in proc.stderr
    for name, pixels in good.items():
        stem, suffix = os.path.splitext(name)
        numpy.testing.assert_array_equal(read(tmp_path / "out" / f"{stem}.x2{suffix}"), nearest(pixels))
    assert not list((tmp_path / "out").rglob(os.path.splitext(bad)[0] + "*"))
    assert leftovers(tmp_path) == []


@pytest.mark.slow
def test_missing_input_is_reported_and_the_rest_done(tmp_path, model):
    pixels = write(tmp_path / "a.png", image((2, 3, 3)))
    (tmp_path / "empty_folder").mkdir()
    proc = run("upscale", model, "gone.png", "a.png", "empty_folder", cwd=tmp_path, check_code=1)
    assert stderr_lines(proc) == ["tarnwell: gone.png: no such file or folder",
                                  "tarnwell: empty_folder: no images found in this folder"]
    assert proc.stdout == "1 written, 0 skipped, 2 failed\n"
    numpy.testing.assert_array_equal(read(tmp_path / "a.x2.png"), nearest(pixels))


@pytest.mark.slow
@pytest.mark.parametrize("model_name, content, reason", [
    ("missing.onnx", None, "No such file or directory"),
    ("garbage.onnx", b"this is not a model", None),
])
def test_model_problem_is_one_line(tmp_path, model_name, content, reason):
    write(tmp_path / "a.png", image((2, 2, 3)))
    if content is not None:
        (tmp_path / model_name).write_bytes(content)
    proc = run("upscale", model_name, "a.png", cwd=tmp_path, check_code=1)
    [line] = stderr_lines(proc)
    assert line.startswith(f"tarnwell: cannot load model {model_name}: ")
    assert reason is None or line.endswith(reason)
    assert proc.stdout == ""
    assert not (tmp_path / "a.x2.png").exists()

    debug = run("upscale", model_name, "a.png", "--debug", cwd=tmp_path, check_code=1)
    assert "Traceback (most recent call last)" in debug.stderr
    assert debug.stderr.rstrip().endswith(line)


@pytest.mark.slow
@pytest.mark.parametrize("white, args", [(1.0, ["--white", "1"]), (255.0, ["--white", "255"])])
def test_white_prepares_the_model(tmp_path, white, args):
    """A model on a 0-1 (or 0-255) scale, prepared, gives what its 0-255 twin gives unprepared."""
    write(tmp_path / "a.png", image((12, 10, 3), seed=11))
    (tmp_path / "twin.onnx").write_bytes(conv_models.conv_upscaler(white=255.0))
    (tmp_path / "scaled.onnx").write_bytes(conv_models.conv_upscaler(white=white))
    run("upscale", "twin.onnx", "a.png", "-o", "twin", "--white", "255", cwd=tmp_path, check_code=0)
    run("upscale", "scaled.onnx", "a.png", "-o", "scaled", *args, cwd=tmp_path, check_code=0)
    expected = read(tmp_path / "twin" / "a.x2.png").astype(int)
    got = read(tmp_path / "scaled" / "a.x2.png").astype(int)
    assert numpy.abs(got - expected).max() <= 1
    assert expected.std() > 10  # the model computes something, so the comparison means something


@pytest.mark.slow
def test_tensorrt_and_half_give_the_cuda_providers_image(tmp_path):
    """On the host model every provider computes on the CPU: the flags change what the runtime is
    asked for, not the image beyond float16 rounding; TensorRT's cache folder is made. The frame
    is one tile, since TensorRT gets tile x tile windows filled past smaller frames."""
    write(tmp_path / "a.png", image((32, 32, 3), seed=5))
    (tmp_path / "conv.onnx").write_bytes(conv_models.conv_upscaler())
    tiling = ("--tile", "32", "--overlap", "4", "--white", "255")  # random weights: no white level to find
    run("upscale", "conv.onnx", "a.png", "-o", "cuda", *tiling, cwd=tmp_path, check_code=0)
    run("upscale", "conv.onnx", "a.png", "-o", "trt", "--provider", "tensorrt", "--half", "--cache-dir", "engines",
        *tiling, cwd=tmp_path, check_code=0)
    expected = read(tmp_path / "cuda" / "a.x2.png").astype(int)
    assert numpy.abs(read(tmp_path / "trt" / "a.x2.png").astype(int) - expected).max() <= 1
    assert (tmp_path / "engines").is_dir()


@pytest.mark.slow
def test_white_refused_model_is_one_line(tmp_path):
    write(tmp_path / "a.png", image((2, 2, 3)))
    (tmp_path / "nhwc.onnx").write_bytes(conv_models.conv_upscaler(layout="NHWC"))
    proc = run("upscale", "nhwc.onnx", "a.png", "--white", "1", cwd=tmp_path, check_code=1)
    [line] = stderr_lines(proc)
    assert line.startswith("tarnwell: cannot load model nhwc.onnx: the model takes NHWC input")


@pytest.mark.slow
def test_describe(tmp_path, model):
    proc = run("describe", model, cwd=tmp_path, check_code=0)
    assert proc.stdout == ("scale:  x2\ninput:  3 channels, NCHW, float32\nsize:   any height and width\n"
                           "white:  either 255 or 1.0 (the model gives the same for 0-255 and 0-1 values)\n")
    assert proc.stderr == ""
    missing = run("describe", "missing.onnx", cwd=tmp_path, check_code=1)
    [line] = missing.stderr.splitlines()
    assert line.startswith("tarnwell: cannot describe model missing.onnx: cannot read the model file")


def run_without_onnx(*args, cwd):
    code = "import sys; sys.modules['onnx'] = None; from tarnwell.cli import main; sys.exit(main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-W", "error", "-c", code, *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, timeout=120)


@pytest.mark.slow
def test_only_describe_and_white_need_onnx(tmp_path, model):
    pixels = write(tmp_path / "a.png", image((3, 4, 3)))
    upscaled = run_without_onnx("upscale", model, "a.png", cwd=tmp_path)
    assert upscaled.returncode == 0, upscaled.stderr
    numpy.testing.assert_array_equal(read(tmp_path / "a.x2.png"), nearest(pixels))
    hint = "this needs the onnx package: pip install 'tarnwell[models]'"
    for args in (["describe", model], ["upscale", model, "a.png", "--white", "1", "--force"]):
        proc = run_without_onnx(*args, cwd=tmp_path)
        assert proc.returncode == 1
        assert stderr_lines(proc)[-1].endswith(hint)


# --- usage -----------------------------------------------------------------------------

@pytest.mark.slow
def test_help(tmp_path):
    script = subprocess.run([os.path.join(os.path.dirname(sys.executable), "tarnwell"), "--version"],
                            capture_output=True, text=True, timeout=60)
    assert (script.returncode, script.stdout) == (0, f"tarnwell {tarnwell.__version__}\n")
    main = run("--help", cwd=tmp_path, check_code=0)
    assert "upscale" in main.stdout and "describe" in main.stdout
    upscale = run("upscale", "--help", cwd=tmp_path, check_code=0)
    for flag in ["-o OUTDIR", "--tile N", "--overlap N", "--format {png,jpg,tiff}", "--quality N",
                 "--device N", "--white auto|W", "--max-pixels N", "--force", "--quiet", "--debug", "NAME.xS.EXT"]:
        assert flag in upscale.stdout


@pytest.mark.slow
@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: MODEL, INPUT"),
    (["m.onnx"], "the following arguments are required: INPUT"),
    (["m.onnx", "a.png", "--tile", "32", "--overlap", "16"], "--tile (32) must be larger than twice --overlap (16)"),
    (["m.onnx", "a.png", "--quality", "101"], "expected a quality from 0 to 100"),
    (["m.onnx", "a.png", "--format", "gif"], "invalid choice: 'gif'"),
    (["m.onnx", "a.png", "--white", "0"], "expected a positive number"),
    (["m.onnx", "a.png", "--device", "-1"], "expected a whole number of 0 or more"),
    # --ray takes no value, so MODEL after it stays the model
    (["--ray", "m.onnx", "a.png", "--device", "0"], "--device cannot be used with --ray"),
    (["m.onnx", "a.png", "--ray-address", "10.0.0.1:6379", "--device", "0"], "--device cannot be used with --ray"),
    (["m.onnx", "a.png", "--provider", "rocm"], "invalid choice: 'rocm'"),
    (["--ray", "m.onnx", "a.png", "--half"], "--provider, --half and --cache-dir cannot be used with --ray yet"),
])
def test_usage_errors_exit_2(tmp_path, args, message):
    proc = run("upscale", *args, cwd=tmp_path, check_code=2)
    assert message in proc.stderr
    assert proc.stderr.startswith("usage: tarnwell upscale")


@pytest.mark.slow
def test_no_command_exits_2(tmp_path):
    proc = run(cwd=tmp_path, check_code=2)
    assert proc.stderr.startswith("usage: tarnwell")


# --- progress bars ---------------------------------------------------------------------

def run_on_terminal(*args, cwd):
    """Runs the command with stdout and stderr on a pseudo-terminal; returns (code, output)."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    proc = subprocess.Popen([sys.executable, "-m", "tarnwell", *map(str, args)], cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal)
    os.close(terminal)
    chunks = []
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(controller)
    return proc.wait(timeout=120), b"".join(chunks).decode(errors="replace")


@pytest.mark.slow
@pytest.mark.parametrize("quiet", [False, True])
def test_progress_only_on_a_terminal_and_not_quiet(tmp_path, model, quiet):
    tree(tmp_path / "photos")
    code, output = run_on_terminal("upscale", model, "photos", *(["--quiet"] if quiet else []), cwd=tmp_path)
    assert code == 0
    assert ("3/3" in output) is not quiet
    assert ("3 written" in output) is not quiet
    if not quiet:
        write(tmp_path / "big.png", image((40, 40, 3)))
        code, output = run_on_terminal("upscale", model, "big.png", "--tile", "16", "--overlap", "2", cwd=tmp_path)
        assert code == 0 and "tile" in output
    # Without a terminal the bars stay away even when not quiet.
    assert "3/3" not in run("upscale", model, "photos", "--force", cwd=tmp_path, check_code=0).stderr


# --- the output writer, in process ----------------------------------------------------------

def test_writer_never_replaces_a_file_that_appears_meanwhile(tmp_path, monkeypatch):
    target = tmp_path / "out" / "a.x2.png"
    real_write = files._write_temporary

    def write_then_race(path, data):
        temporary = real_write(path, data)
        path.write_bytes(b"someone else's")
        return temporary

    monkeypatch.setattr(files, "_write_temporary", write_then_race)
    with pytest.raises(files.OutputExistsError):
        files.write_output(target, b"ours")
    assert target.read_bytes() == b"someone else's"
    assert leftovers(tmp_path) == []


def test_writer_leaves_nothing_when_writing_fails(tmp_path):
    with pytest.raises(TypeError):
        files.write_output(tmp_path / "a.png", "text, not bytes")
    assert list(tmp_path.iterdir()) == []


def test_writer_makes_folders_and_replaces_with_force(tmp_path):
    target = tmp_path / "deep" / "er" / "a.png"
    files.write_output(target, b"one")
    files.write_output(target, b"two", force=True)
    assert target.read_bytes() == b"two"
    assert oct(target.stat().st_mode & 0o777) == oct(0o666 & ~_umask())
    assert sorted(p.name for p in target.parent.iterdir()) == ["a.png"]


def _umask():
    current = os.umask(0)
    os.umask(current)
    return current


# --- one image from bytes to bytes, in process (what other front ends reuse) -----------------

@pytest.mark.parametrize("source_type, ext, written_type", [
    (numpy.uint8, ".png", numpy.uint8),
    (numpy.uint16, ".tiff", numpy.uint16),
    (numpy.uint16, ".jpg", numpy.uint8),
    (numpy.float32, ".tiff", numpy.float32),   # samples 0-1 stay 0-1
    (numpy.float64, ".tif", numpy.float32),
    (numpy.float32, ".png", numpy.uint16),
    (numpy.float32, ".jpg", numpy.uint8),
])
def test_upscale_to_bytes_writes_each_sample_type_in_its_own_depth(host_runtime, source_type, ext, written_type):
    from tarnwell import pipeline

    eight = image((12, 10, 3), numpy.uint8, seed=3).astype(numpy.float64)
    white = {numpy.uint8: 255, numpy.uint16: 65535}.get(source_type, 1.0)
    source = (eight * white / 255).astype(source_type)
    ok, encoded = cv2.imencode(".tiff" if source_type != numpy.uint8 else ".png", source)
    enlarger = pipeline.make_enlarger(models.nearest_upscale_model(SCALE))

    result = pipeline.upscale_to_bytes(enlarger, encoded.tobytes(), ext=ext, tile=8, overlap=2)

    decoded = cv2.imdecode(numpy.frombuffer(result, numpy.uint8), cv2.IMREAD_UNCHANGED)
    assert decoded.dtype == written_type and decoded.shape == (24, 20, 3)
    written_white = {numpy.uint8: 255, numpy.uint16: 65535}.get(written_type, 1.0)
    expected = nearest(eight * written_white / 255)
    if ext == ".jpg":  # the same 8-bit samples, through the same encoder at the default quality
        from tarnwell.io.encode import DEFAULT_JPEG_QUALITY

        ok, jpeg = cv2.imencode(".jpg", expected.astype(numpy.uint8), [cv2.IMWRITE_JPEG_QUALITY, DEFAULT_JPEG_QUALITY])
        expected = cv2.imdecode(jpeg, cv2.IMREAD_UNCHANGED)
    numpy.testing.assert_allclose(decoded, expected, atol=1e-6 if written_type == numpy.float32 else 0, rtol=0)


@pytest.mark.parametrize("dtype", [numpy.int16, numpy.int32])
def test_upscale_to_bytes_refuses_samples_it_cannot_write_before_any_work(host_runtime, dtype):
    from tarnwell import pipeline

    class Untouched:
        device_id = 0

        def get(self, image):
            raise AssertionError("get was called")

    with pytest.raises(ValueError, match=f"cannot upscale {numpy.dtype(dtype)} samples"):
        pipeline.upscale_to_bytes(Untouched(), numpy.zeros((4, 4, 3), dtype), ext=".png")


@pytest.mark.parametrize("given", ["file bytes", "host array", "device array"])
def test_upscale_to_bytes_takes_bytes_or_arrays(host_runtime, given):
    from tarnwell import pipeline

    pixels = image((11, 9, 4), numpy.uint16, seed=12)
    ok, encoded = cv2.imencode(".png", pixels)
    source = {"file bytes": encoded.tobytes(), "host array": pixels,
              "device array": host_runtime.asarray(pixels)}[given]
    model = models.nearest_upscale_model(SCALE)
    assert pipeline.model_scale(model) == SCALE
    enlarger = pipeline.make_enlarger(model)
    result = pipeline.upscale_to_bytes(enlarger, source, ext=".png", tile=8, overlap=2)
    decoded = cv2.imdecode(numpy.frombuffer(result, numpy.uint8), cv2.IMREAD_UNCHANGED)
    numpy.testing.assert_array_equal(decoded, nearest(pixels))
