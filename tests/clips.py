"""Small video clips made with PyAV, and what a clip holds when decoded again."""

from fractions import Fraction

import numpy
import pytest

av = pytest.importorskip("av")

SIZE = (64, 48)  # width, height
BARS = numpy.array([[255, 255, 255], [0, 255, 255], [255, 255, 0], [0, 255, 0],
                    [255, 0, 255], [0, 0, 255], [255, 0, 0], [16, 16, 16]], numpy.uint8)  # BGR
SAMPLE_RATE = 48000


def bars(index, width, height, deep=False):
    """Colour bars moving two pixels a frame, over a vertical ramp (so 10-bit frames use their low bits)."""
    columns = (numpy.arange(width) + 2 * index) * len(BARS) // width % len(BARS)
    frame = numpy.broadcast_to(BARS[columns], (height, width, 3)).astype(numpy.float64)
    ramp = numpy.linspace(0.6, 1.0, height)[:, None, None]
    if deep:
        return numpy.rint(frame * ramp * 257).astype(numpy.uint16)
    return numpy.rint(frame * ramp).astype(numpy.uint8)


def write_clip(path, *, codec="libx264", pix_fmt="yuv420p", size=SIZE, frames=12, times=None,
               time_base=Fraction(1, 90000), rate=24, audio=False, rotation=None, colour=None, metadata=None,
               chapters=None, subtitles=False, options=None):
    """A clip of moving colour bars; ``times`` (seconds) gives each frame's timestamp (a variable
    rate), else frames follow ``rate``. ``audio`` adds a 440 Hz sine track (AAC, or FLAC in
    Matroska), ``subtitles`` an SRT track with a line every half second. ``colour`` sets
    (range, primaries, transfer, matrix) on the stream and frames."""
    width, height = size
    times = times if times is not None else [Fraction(index, rate) for index in range(frames)]
    deep = av.VideoFormat(pix_fmt).components[0].bits > 8
    with av.open(str(path), "w", options=options or {}) as out:
        out.metadata.update(metadata or {})
        stream = out.add_stream(codec, rate=rate)
        stream.width, stream.height, stream.pix_fmt = width, height, pix_fmt
        stream.codec_context.time_base = time_base
        stream.time_base = time_base
        if rotation is not None:
            stream.set_display_rotation(rotation)
        if colour is not None:
            for name, value in zip(("color_range", "color_primaries", "color_trc", "colorspace"), colour):
                setattr(stream.codec_context, name, value)
        sound = None
        if audio:
            sound = out.add_stream("flac" if path.suffix == ".mkv" else "aac", rate=SAMPLE_RATE)
            sound.layout = "mono"
            sound.metadata["language"] = "fra"
        if chapters:
            out.set_chapters(chapters)
        if subtitles:
            text = out.add_mux_stream("subrip")
            text.time_base = Fraction(1, 1000)
            for index in range(int(times[-1] * 2) + 1):
                line = av.Packet(f"line {index}".encode())
                line.pts = line.dts = index * 500
                line.duration, line.time_base, line.stream = 400, Fraction(1, 1000), text
                out.mux(line)
        for index, when in enumerate(times):
            frame = av.VideoFrame.from_ndarray(bars(index, width, height, deep), format="bgr48le" if deep else "bgr24")
            if colour is not None:
                frame = frame.reformat(format=pix_fmt, dst_color_range=colour[0] or None)
                for name, value in zip(("color_range", "color_primaries", "color_trc", "colorspace"), colour):
                    setattr(frame, name, value)
            frame.pts, frame.time_base = round(when / time_base), time_base
            if index + 1 < len(times):
                frame.duration = round((times[index + 1] - when) / time_base)
            else:
                frame.duration = round(Fraction(1, rate) / time_base)
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
        if sound is not None:
            seconds = float(times[-1]) + 1 / rate
            samples = (0.3 * numpy.sin(2 * numpy.pi * 440 * numpy.arange(round(seconds * SAMPLE_RATE)) / SAMPLE_RATE))
            for start in range(0, len(samples), 1024):
                part = samples[start:start + 1024]
                if sound.name == "aac":
                    part, layout = part.astype(numpy.float32), "flt"
                else:
                    part, layout = numpy.rint(part * 32767).astype(numpy.int16), "s16"
                piece = av.AudioFrame.from_ndarray(part[None], format=layout, layout="mono")
                piece.sample_rate, piece.pts = SAMPLE_RATE, start
                out.mux(sound.encode(piece))
            out.mux(sound.encode(None))
    return path


def decoded(path, layout="bgr24"):
    """(frames as host arrays, their times in seconds as Fractions, the first frame)."""
    with av.open(str(path)) as inp:
        frames = list(inp.decode(video=0))
        return ([frame.to_ndarray(format=layout) for frame in frames],
                [frame.pts * frame.time_base for frame in frames], frames[0])


def packets(path, kind):
    """The packets of the first stream of ``kind``: bytes and times."""
    with av.open(str(path)) as inp:
        stream = getattr(inp.streams, kind)[0]
        return [(bytes(packet), packet.pts * packet.time_base) for packet in inp.demux(stream) if packet.size]


def cut_clip(folder, suffix, options=None):
    """A clip of 48 frames cut at two thirds of its bytes, as ``folder/cut{suffix}``."""
    whole = write_clip(folder / f"whole{suffix}", frames=48, options=options)
    data = whole.read_bytes()
    whole.unlink()
    source = folder / f"cut{suffix}"
    source.write_bytes(data[:len(data) * 2 // 3])
    return source
