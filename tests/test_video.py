"""tarnwell.video: video files upscaled frame by frame, checked on the decoded output.

Clips are made here with PyAV. Every output frame is compared with what the image path
(tiled.upscale) makes of the decoded input frame: exactly where both ends are lossless.
"""

import json
import pathlib
import subprocess
import sys
import threading
from fractions import Fraction

import numpy
import pytest

av = pytest.importorskip("av")

from clips import cut_clip, decoded, packets, write_clip  # noqa: E402
from tarnwell import video  # noqa: E402
from tarnwell.io import files  # noqa: E402
from tarnwell.io.files import OutputExistsError  # noqa: E402
from tarnwell.testing import models  # noqa: E402


def image_path(enlarger, frame, **kwargs):
    """What the image path makes of one decoded frame, on the host at the frame's depth."""
    import cupy as cp

    from tarnwell.upscale import tiled
    from tarnwell.utils import dtypes

    result = tiled.upscale(enlarger, cp.asarray(frame), **kwargs)
    return cp.asnumpy(dtypes.to_dtype(result, frame.dtype))


def psnr(first, second):
    peak = 65535.0 if first.dtype == numpy.uint16 else 255.0
    error = numpy.mean((first.astype(numpy.float64) - second.astype(numpy.float64)) ** 2)
    return float("inf") if error == 0 else 10 * numpy.log10(peak * peak / error)


def leftovers(folder, *inputs):
    return sorted(path.name for path in folder.iterdir() if path not in inputs)


@pytest.fixture
def x3_upscaler(upscaler_module):
    return upscaler_module.ModelEnlarger(model_bytes=models.nearest_upscale_model(3))


# --- what the output keeps --------------------------------------------------------------------

@pytest.mark.slow
def test_h264_with_sound_keeps_frames_timestamps_audio_and_metadata(tmp_path, x2_upscaler):
    chapters = [{"id": 1, "start": 0, "end": 250, "time_base": Fraction(1, 1000), "metadata": {"title": "one"}},
                {"id": 2, "start": 250, "end": 500, "time_base": Fraction(1, 1000), "metadata": {"title": "two"}}]
    source = write_clip(tmp_path / "clip.mp4", audio=True, rotation=90, colour=(2, 1, 1, 1),
                        metadata={"title": "bars", "comment": "made in a test",
                                  "creation_time": "2024-05-01T12:00:00.000000Z"}, chapters=chapters)
    seen = []
    result = video.upscale_video(x2_upscaler, source, tmp_path / "clip.x2.mp4", progress=seen.append)

    target = tmp_path / "clip.x2.mp4"
    given, given_times, given_first = decoded(source)
    made, made_times, made_first = decoded(target)
    assert (result.frames, result.width, result.height) == (12, 128, 96)
    assert made_times == given_times
    for frame, output in zip(given, made):
        assert psnr(image_path(x2_upscaler, frame), output) > 38
    assert packets(target, "audio") == packets(source, "audio")
    with av.open(str(source)) as inp, av.open(str(target)) as out:
        assert out.duration == inp.duration
        assert out.streams.video[0].average_rate == inp.streams.video[0].average_rate
        kept = ("title", "comment", "creation_time")
        assert {key: out.metadata.get(key) for key in kept} == {key: inp.metadata[key] for key in kept}
        assert inp.metadata["title"] == "bars"
        assert out.streams.audio[0].metadata["language"] == "fra"
        strip = [{key: chapter[key] for key in ("start", "end", "time_base", "metadata")} for chapter in
                 inp.chapters()]
        assert [{key: chapter[key] for key in ("start", "end", "time_base", "metadata")}
                for chapter in out.chapters()] == strip
    assert made_first.rotation == given_first.rotation == 90
    assert [(int(f.color_range), int(f.color_primaries), int(f.color_trc), int(f.colorspace))
            for f in (given_first, made_first)] == [(2, 1, 1, 1)] * 2  # full range, BT.709
    assert [state.done for state in seen] == list(range(1, 13))
    assert seen[-1].total == 12 and seen[-1].seconds_left == 0 and seen[-1].fps > 0
    assert leftovers(tmp_path, source, target) == []


@pytest.mark.slow
def test_ffv1_output_is_the_image_path_exactly_at_a_variable_rate(tmp_path, x2_upscaler):
    times = [Fraction(0), Fraction(1, 25), Fraction(3, 25), Fraction(7, 50), Fraction(1, 2), Fraction(13, 25)]
    source = write_clip(tmp_path / "vfr.mkv", codec="ffv1", pix_fmt="bgr0", times=times,
                        time_base=Fraction(1, 1000), audio=True, subtitles=True)
    target = tmp_path / "vfr.x2.mkv"
    video.upscale_video(x2_upscaler, source, target, codec="ffv1", tile=32, overlap=4)

    given, given_times, _ = decoded(source)
    made, made_times, made_first = decoded(target)
    assert given_times == made_times == times
    assert made_first.format.name == "bgr0"
    for frame, output in zip(given, made, strict=True):
        numpy.testing.assert_array_equal(output, image_path(x2_upscaler, frame, tile=32, overlap=4))
    assert packets(target, "audio") == packets(source, "audio")
    assert packets(target, "subtitles") == packets(source, "subtitles")
    assert len(packets(source, "subtitles")) == 2


@pytest.mark.slow
# The lowest PSNRs: 4:2:0 chroma at the saturated bars' edges, decoded, upscaled and subsampled
# again, is most of the loss (a frame off by one is near 11 dB).
@pytest.mark.parametrize("source_codec, codec, suffix, pix_fmt, note, least_psnr", [
    ("ffv1", "ffv1", ".mkv", "yuv420p10le", None, 50),
    ("libx264", "h264", ".mp4", "yuv420p10le", None, 27),
    ("libx264", "vp9", ".webm", "yuv420p", "stores 8 bits per sample only", 27),
])
def test_ten_bits_stay_ten_bits_where_the_codec_stores_them(tmp_path, x2_upscaler, source_codec, codec, suffix,
                                                            pix_fmt, note, least_psnr):
    # The source is of the output's family, so that both decode with the same chroma siting.
    source = write_clip(tmp_path / "deep.mkv", codec=source_codec, pix_fmt="yuv420p10le", frames=4)
    target = tmp_path / f"deep.x2{suffix}"
    if note:
        with pytest.warns(video.VideoWarning, match=note):
            result = video.upscale_video(x2_upscaler, source, target, codec=codec)
        assert any(note in text for text in result.notes)
    else:
        result = video.upscale_video(x2_upscaler, source, target, codec=codec)
        assert result.notes == ()
    assert result.pix_fmt == pix_fmt
    given, _, _ = decoded(source, "bgr48le")
    made, _, made_first = decoded(target, "bgr48le")
    assert made_first.format.name == pix_fmt
    if note is None:
        luma = made_first.to_ndarray(format="gray10le")
        assert numpy.count_nonzero(luma % 4) > luma.size // 4  # not 8-bit samples shifted up
    for frame, output in zip(given, made, strict=True):
        assert psnr(image_path(x2_upscaler, frame), output) > least_psnr


def test_each_frame_is_uploaded_once_and_downloaded_once(tmp_path, x2_upscaler, monkeypatch):
    import cupy as cp

    source = write_clip(tmp_path / "clip.mkv", codec="ffv1", frames=5)
    moves = []

    def counted(name, real):
        def move(array, *args, **kwargs):
            if numpy.size(array) > 1:  # not a scalar read back, as a count of bad samples is
                moves.append((name, threading.current_thread().name.rstrip("0123456789")))
            return real(array, *args, **kwargs)
        return move

    monkeypatch.setattr(cp, "asarray", counted("upload", cp.asarray))
    monkeypatch.setattr(cp, "asnumpy", counted("download", cp.asnumpy))
    monkeypatch.setattr(cp.ndarray, "get", counted("download", cp.ndarray.get))
    video.upscale_video(x2_upscaler, source, tmp_path / "clip.x2.mkv", codec="ffv1", tile=32, overlap=4)
    assert sorted(moves) == [("download", "tarnwell-engine-download")] * 5 + [
        ("upload", "tarnwell-engine-decode-")] * 5


# --- odd sizes ----------------------------------------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("codec, suffix", [("av1", ".mp4"), ("vp9", ".webm"), ("ffv1", ".mkv")])
def test_odd_sizes_are_kept_by_codecs_that_store_them(tmp_path, x3_upscaler, codec, suffix):
    source = write_clip(tmp_path / "odd.mkv", codec="ffv1", size=(33, 17), frames=3)
    target = tmp_path / f"odd.x3{suffix}"
    result = video.upscale_video(x3_upscaler, source, target, codec=codec)
    made, _, first = decoded(target)
    assert (result.width, result.height) == (first.width, first.height) == (99, 51)
    given, _, _ = decoded(source)
    for frame, output in zip(given, made, strict=True):
        assert psnr(image_path(x3_upscaler, frame), output) > 26  # mostly 4:2:0 chroma at the bars' edges


@pytest.mark.parametrize("codec", ["h264", "h265"])
def test_odd_sizes_that_the_codec_cannot_hold_are_refused_before_anything_is_written(tmp_path, x3_upscaler, codec):
    source = write_clip(tmp_path / "odd.mkv", codec="ffv1", size=(33, 17), frames=2)
    with pytest.raises(video.VideoError, match=r"99x51, which .* cannot hold .*never stretched"):
        video.upscale_video(x3_upscaler, source, tmp_path / "odd.x3.mp4", codec=codec)
    assert leftovers(tmp_path, source) == []


def test_odd_input_sizes_with_an_even_output(tmp_path, x2_upscaler):
    source = write_clip(tmp_path / "odd.mkv", codec="ffv1", pix_fmt="yuv444p", size=(33, 17), frames=2)
    result = video.upscale_video(x2_upscaler, source, tmp_path / "odd.x2.mp4")
    assert (result.width, result.height, result.pix_fmt) == (66, 34, "yuv444p")


# --- failures leave nothing -------------------------------------------------------------------

@pytest.mark.parametrize("suffix, options, message", [
    (".mp4", {"movflags": "faststart"}, r"broken frame at \d+\.\d{3} s \(after \d+ good frames\)"),
    (".mkv", None, r"ends at \d+\.\d{3} s, before the 2\.000 s its container declares"),
])
def test_a_truncated_file_fails_with_the_time_and_leaves_nothing(tmp_path, x2_upscaler, suffix, options, message):
    source = cut_clip(tmp_path, suffix, options)
    with pytest.raises(video.VideoError, match=message):
        video.upscale_video(x2_upscaler, source, tmp_path / f"cut.x2{suffix}")
    assert leftovers(tmp_path, source) == []


def test_an_interrupt_leaves_nothing_and_stops_every_thread(tmp_path, x2_upscaler):
    source = write_clip(tmp_path / "clip.mkv", codec="ffv1", frames=20)
    before = threading.active_count()
    writing = []

    def interrupt(state):
        if state.done == 3:
            # Listed where the command's SIGTERM and SIGHUP handlers remove it.
            writing.extend(pathlib.Path(name) for name in files.live_temporaries())
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        video.upscale_video(x2_upscaler, source, tmp_path / "clip.x2.mkv", codec="ffv1", progress=interrupt)
    assert [(path.parent, path.suffix) for path in writing] == [(tmp_path, ".mkv")]
    assert leftovers(tmp_path, source) == [] and files.live_temporaries() == []
    assert threading.active_count() == before


def test_an_existing_output_is_kept_unless_forced(tmp_path, x2_upscaler):
    source = write_clip(tmp_path / "clip.mkv", codec="ffv1", frames=2)
    target = tmp_path / "clip.x2.mkv"
    target.write_bytes(b"earlier")
    with pytest.raises(OutputExistsError):
        video.upscale_video(x2_upscaler, source, target, codec="ffv1")
    assert target.read_bytes() == b"earlier"
    video.upscale_video(x2_upscaler, source, target, codec="ffv1", force=True)
    assert len(decoded(target)[0]) == 2
    assert leftovers(tmp_path, source, target) == []


@pytest.mark.parametrize("kwargs, error, message", [
    ({"codec": "mpeg2"}, ValueError, "unknown codec 'mpeg2'"),
    ({"codec": "ffv1", "crf": 10}, ValueError, "ffv1 is lossless"),
    ({"codec": "h264", "crf": 52}, ValueError, r"0\.\.51, got 52"),
    ({"crf": 20.0}, TypeError, "crf must be an int"),
    ({"progress": 3}, TypeError, "progress must be callable"),
])
def test_arguments_are_refused_before_any_work(tmp_path, x2_upscaler, kwargs, error, message):
    with pytest.raises(error, match=message):
        video.upscale_video(x2_upscaler, tmp_path / "missing.mp4", tmp_path / "out.mp4", **kwargs)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("codec, audio, message", [
    ("h264", False, r"h264 cannot go into webm \(\.webm\)"),
    ("vp9", True, r"the audio stream #1 cannot be copied into webm \(\.webm\)"),
])
def test_a_container_that_cannot_take_a_stream_is_refused_and_leaves_nothing(tmp_path, x2_upscaler, codec, audio,
                                                                            message):
    source = write_clip(tmp_path / "clip.mkv", codec="ffv1", frames=2, audio=audio)  # FLAC sound
    with pytest.raises(video.VideoError, match=message):
        video.upscale_video(x2_upscaler, source, tmp_path / "clip.x2.webm", codec=codec)
    assert leftovers(tmp_path, source) == []


@pytest.mark.slow
def test_the_video_benchmark_runs_in_its_quick_mode(tmp_path):
    script = pathlib.Path(__file__).resolve().parents[1] / "bench" / "video.py"
    proc = subprocess.run([sys.executable, str(script), "--quick", "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"bench/video.py failed:\n{proc.stdout}\n{proc.stderr}"
    report = json.loads((tmp_path / "video.json").read_text())
    assert report["frames"] == 50
    assert len(report["video_fps"]) == len(report["model_alone_fps"]) == len(report["model_beside_rest_fps"]) == 1
    assert "upscale_video" in proc.stdout and "model beside" in proc.stdout and "resident set" in proc.stdout
