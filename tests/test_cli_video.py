"""Videos through the `tarnwell` command, run for real in child processes on small clips made with
PyAV, with the nearest-neighbour x2 model of the image tests."""

import signal
import subprocess
import sys

import numpy
import pytest

av = pytest.importorskip("av")

from clips import cut_clip, decoded, packets, write_clip  # noqa: E402
from images import nearest, random_image as image  # noqa: E402
from test_cli import model, read, run, run_on_terminal, stderr_lines, write  # noqa: E402,F401 - model: a fixture

pytestmark = pytest.mark.slow


def temporaries(folder):
    return sorted(path.name for path in folder.rglob(".tarnwell-*"))


def psnr(first, second):
    error = numpy.mean((first.astype(numpy.float64) - second.astype(numpy.float64)) ** 2)
    return float("inf") if error == 0 else 10 * numpy.log10(255.0 ** 2 / error)


def test_a_folder_of_images_and_videos(tmp_path, model):
    folder = tmp_path / "shoot"
    pixels = write(folder / "still.png", image((6, 5, 3)))
    clip = write_clip(folder / "clip.mp4", audio=True)
    (folder / "raw").mkdir()
    lossless = write_clip(folder / "raw" / "take.mkv", codec="ffv1", pix_fmt="bgr0", frames=5)

    proc = run("upscale", model, "shoot", cwd=tmp_path, check_code=0)
    assert proc.stdout == "3 written, 0 skipped, 0 failed\n"
    assert stderr_lines(proc) == []
    numpy.testing.assert_array_equal(read(folder / "still.x2.png"), nearest(pixels, 2))
    for source, target in ((clip, folder / "clip.x2.mp4"), (lossless, folder / "raw" / "take.x2.mkv")):
        given, given_times, _ = decoded(source)
        made, made_times, _ = decoded(target)
        assert made_times == given_times
        for frame, output in zip(given, made, strict=True):
            assert psnr(nearest(frame, 2), output) > 30  # h264 by default, 4:2:0 at the bars' edges
    assert packets(folder / "clip.x2.mp4", "audio") == packets(clip, "audio")
    assert temporaries(tmp_path) == []

    # A second run takes neither the outputs as inputs nor replaces them; --force does.
    again = run("upscale", model, "shoot", cwd=tmp_path, check_code=0)
    assert again.stdout == "0 written, 3 skipped, 0 failed\n"
    assert "tarnwell: shoot/clip.mp4: skipped, shoot/clip.x2.mp4 exists (--force replaces it)" in again.stderr
    forced = run("upscale", model, "shoot", "--force", "--codec", "ffv1", "-o", "big", cwd=tmp_path, check_code=0)
    assert forced.stdout == "3 written, 0 skipped, 0 failed\n"
    made, _, _ = decoded(tmp_path / "big" / "raw" / "take.x2.mkv")
    given, _, _ = decoded(lossless)
    for frame, output in zip(given, made, strict=True):
        numpy.testing.assert_array_equal(output, nearest(frame, 2))


@pytest.mark.parametrize("name, source_codec, args, codec", [
    ("clip.mp4", "libx264", [], "h264"),
    ("clip.webm", "libvpx-vp9", [], "vp9"),  # WebM holds no H.264
    ("clip.mkv", "ffv1", ["--codec", "h265", "--crf", "30"], "hevc"),
    ("clip.mkv", "ffv1", ["--codec", "av1"], "av1"),
])
def test_the_codec_by_container_or_as_asked(tmp_path, model, name, source_codec, args, codec):
    write_clip(tmp_path / name, codec=source_codec, frames=3)
    run("upscale", model, name, *args, cwd=tmp_path, check_code=0)
    target = tmp_path / name.replace(".", ".x2.")
    with av.open(str(target)) as out:
        assert out.streams.video[0].codec_context.codec.canonical_name == codec
        assert (out.streams.video[0].width, out.streams.video[0].height) == (128, 96)


def test_a_broken_frame_is_one_line_with_its_time_and_leaves_no_output(tmp_path, model):
    cut_clip(tmp_path, ".mp4", {"movflags": "faststart"})
    pixels = write(tmp_path / "still.png", image((4, 4, 3)))
    proc = run("upscale", model, "cut.mp4", "still.png", cwd=tmp_path, check_code=1)
    assert proc.stdout == "1 written, 0 skipped, 1 failed\n"
    [line] = stderr_lines(proc)
    assert line.startswith("tarnwell: cut.mp4: broken frame at ") and " s (after " in line, line
    assert not (tmp_path / "cut.x2.mp4").exists()
    numpy.testing.assert_array_equal(read(tmp_path / "still.x2.png"), nearest(pixels, 2))
    assert temporaries(tmp_path) == []


def test_without_the_video_extra_a_video_is_one_line(tmp_path, model):
    # `python -m` puts the working folder first on the path: this PyAV is not installed.
    (tmp_path / "av.py").write_text("raise ModuleNotFoundError(\"No module named 'av'\", name='av')\n")
    write_clip(tmp_path / "clip.mp4", frames=2)
    write(tmp_path / "still.png", image((4, 4, 3)))
    proc = run("upscale", model, ".", cwd=tmp_path, check_code=1)
    assert stderr_lines(proc) == ["tarnwell: clip.mp4: videos need the video extra (PyAV): "
                                  "pip install 'tarnwell[video]'"]
    assert proc.stdout == "1 written, 0 skipped, 1 failed\n"
    assert sorted(path.name for path in tmp_path.glob("*.x2.*")) == ["still.x2.png"]


STOP_AT_THE_THIRD_FRAME = """\
import os, sys
from tarnwell import batch
from tarnwell.io import files
def stop(self, state):
    if state.done == 3:
        print(*(os.path.basename(name) for name in files.live_temporaries()), flush=True)
        os.kill(os.getpid(), int(sys.argv[1]))
batch._FrameBar.__call__ = stop
from tarnwell.cli import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_while_encoding_leaves_nothing(tmp_path, model, signum):
    write_clip(tmp_path / "clip.mkv", codec="ffv1", frames=24)
    proc = subprocess.run([sys.executable, "-c", STOP_AT_THE_THIRD_FRAME, str(int(signum)), "upscale", str(model),
                           "clip.mkv"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 128 + signum, proc.stderr
    assert proc.stdout.startswith(".tarnwell-") and proc.stdout.strip().endswith(".mkv")  # it was being written
    assert stderr_lines(proc)[-1] == f"tarnwell: stopped by {signal.Signals(signum).name}"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["clip.mkv", "x2.onnx"]


@pytest.mark.parametrize("quiet", [False, True])
def test_frames_are_counted_on_a_terminal_only(tmp_path, model, quiet):
    write_clip(tmp_path / "clip.mkv", codec="ffv1", frames=12)
    code, output = run_on_terminal("upscale", model, "clip.mkv", *(["-q"] if quiet else []), cwd=tmp_path)
    assert code == 0
    assert ("/12 [" in output and "frame/s" in output) is not quiet  # frames, their rate and the time left
    assert "frame/s" not in run("upscale", model, "clip.mkv", "--force", cwd=tmp_path, check_code=0).stderr


@pytest.mark.parametrize("args, message", [
    (["--codec", "mpeg2"], "invalid choice: 'mpeg2'"),
    (["--crf", "52"], "--crf: crf for h264 must be in 0..51, got 52"),
    (["--codec", "ffv1", "--crf", "10"], "--crf: ffv1 is lossless and takes no crf"),
])
def test_video_usage_errors_exit_2(tmp_path, args, message):
    proc = run("upscale", "m.onnx", "clip.mp4", *args, cwd=tmp_path, check_code=2)
    assert message in proc.stderr
