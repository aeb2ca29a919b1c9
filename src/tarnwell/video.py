"""Video files through the tiled upscale: decode, upscale every frame, encode, in one process.

Frames are decoded and encoded with PyAV (the ``video`` extra) and never touch the disk; on a
GPU each frame is uploaded once and its result downloaded once. Frames go through the
pipelined engine of the image path (:mod:`tarnwell.engine`): demuxing and decoding, the
conversion to BGR and the upload, the model, the download, and the conversion to the
output's pixel format each run in threads of their own with bounded queues between them,
while the caller's thread encodes and muxes in order, so memory stays flat however long
the video is.

What the output keeps of the input: every frame's timestamp and duration (variable frame
rates too) and the nominal rate, the display matrix (rotation and flips), the sample aspect
ratio, colour range, primaries, transfer and matrix where the input has them, 8 or 10 bits
per sample, every audio, subtitle and data stream packet for packet, the chapters and the
container's and the video stream's metadata.
"""

import contextlib
import functools
import os
import struct
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

import numpy

# codec name -> (PyAV encoder, fixed options, crf range or None): x265 kept quiet on stderr, and
# VP9 with no bit rate, so that its crf alone sets the quality.
CODECS = {
    "h264": ("libx264", {}, (0, 51)),
    "h265": ("libx265", {"x265-params": "log-level=error"}, (0, 51)),
    "av1": ("libsvtav1", {}, (0, 63)),
    "vp9": ("libvpx-vp9", {"b": "0"}, (0, 63)),
    "ffv1": ("ffv1", {}, None),
}
# Codecs whose bitstream holds any width and height, odd ones included, in every pixel format
# they take (SVT-AV1 pads inside and records the picture's own size).
ODD_SIZES = frozenset({"av1", "vp9", "ffv1"})
# Streams copied packet for packet.
COPIED_TYPES = ("audio", "subtitle", "data")
# Metadata keys that the muxer and encoder write themselves (Matroska's per-stream DURATION too).
_GENERATED_KEYS = frozenset({"encoder", "major_brand", "minor_version", "compatible_brands", "duration"})
# How far, in frame durations, the decoded video may end before the length its container declares.
_END_SLACK_FRAMES = 1.5
# AVColorSpace values -> the swscale matrices that PyAV's reformat takes for them.
_SWS_MATRICES = {1: 1, 4: 4, 5: 5, 6: 5, 7: 7, 9: 9, 10: 9}


def codec_for(target):
    """The codec a front end uses for ``target`` when none is asked for: VP9 for WebM, whose
    container holds no H.264, else H.264."""
    return "vp9" if Path(target).suffix.lower() == ".webm" else "h264"


class VideoError(ValueError):
    """The video cannot be upscaled as asked: a broken input, or an output the codec cannot hold."""


class VideoWarning(UserWarning):
    """The output keeps less than the input had (say, fewer bits per sample), and why."""


class VideoProgress(NamedTuple):
    """What ``progress`` is given after each frame: frames done, the total (None when the
    container does not say), frames per second so far and the seconds left (None when unknown)."""

    done: int
    total: int | None
    fps: float
    seconds_left: float | None


class VideoResult(NamedTuple):
    frames: int
    width: int
    height: int
    codec: str
    pix_fmt: str
    notes: tuple


def upscale_video(enlarger, source, target, *, codec="h264", crf=None, tile=512, overlap=16, progress=None,
                  force=False):
    """Upscale every frame of the video file ``source`` with ``enlarger`` into the file ``target``.

    Frames go through :func:`tarnwell.upscale.tiled.upscale` (``tile``, ``overlap``) on the
    enlarger's device, and are encoded with ``codec`` (one of CODECS) at ``crf`` (None: the
    encoder's default; ffv1 is lossless and takes none) into the container that ``target``'s
    suffix names. ``progress(VideoProgress)`` is called after each frame.

    The output is written to a temporary file beside ``target`` and renamed when complete:
    a failure or an interrupt leaves nothing (and the command's handlers of SIGTERM and
    SIGHUP remove it too, through :func:`tarnwell.io.files.remove_temporaries`). An existing ``target`` is kept (OutputExistsError)
    unless ``force``. Raises VideoError for a broken input (with the time of the broken frame)
    and for an output the codec cannot hold. Returns a VideoResult; its ``notes`` (also given
    as VideoWarning) say what the output could not keep.
    """
    import av

    from . import engine
    from .io import files

    encoder, options = check_codec(codec, crf)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
    source, target = Path(source), Path(target)
    if not force and target.exists():
        raise files.OutputExistsError(f"{target} exists")
    target.parent.mkdir(parents=True, exist_ok=True)
    options = dict(options) if crf is None else {**options, "crf": str(crf)}
    with files.temporary_beside(target) as temporary:
        with av.open(str(source)) as inp:
            video = _video_stream(inp, source)
            # Streams that the demuxer discards itself (an MP4's chapter titles) are not content.
            copied = [stream for stream in inp.streams
                      if stream.type in COPIED_TYPES and stream.discard != av.stream.Discard.all]
            plan = _Plan(codec, encoder)
            writer = _Writer(inp, video, copied, str(temporary), plan, options)
            try:
                total = _frame_total(video)
                started = time.monotonic()
                # Closed here, not when collected: its threads read the input, which closes next.
                with engine.run(_demuxed(inp, video, copied, source, plan), decode=_to_bgr,
                                upscale=functools.partial(_upscaled, enlarger, tile, overlap),
                                encode=functools.partial(_from_bgr, plan),
                                device=enlarger.device_id) as frames:
                    for item, outcome in frames:
                        if isinstance(outcome, BaseException):
                            raise outcome
                        if writer.write(item, outcome) and progress is not None:
                            progress(_progress(writer.frames, total, started))
                result = writer.finish()
            finally:
                writer.close()
        _flush_to_disk(temporary)
        if force:
            os.replace(temporary, target)
        else:
            files.rename_no_replace(temporary, target)
    return result


def check_codec(codec, crf):
    """``codec``'s encoder and fixed options; raises ValueError or TypeError for a codec or
    crf that upscale_video refuses, so a front end can check them before any work."""
    if codec not in CODECS:
        raise ValueError(f"unknown codec {codec!r} (expected one of {', '.join(CODECS)})")
    encoder, options, crf_range = CODECS[codec]
    if crf is not None:
        if type(crf) is not int:
            raise TypeError(f"crf must be an int or None, got {type(crf).__name__}")
        if crf_range is None:
            raise ValueError(f"{codec} is lossless and takes no crf")
        if not crf_range[0] <= crf <= crf_range[1]:
            raise ValueError(f"crf for {codec} must be in {crf_range[0]}..{crf_range[1]}, got {crf}")
    return encoder, options


def _video_stream(inp, source):
    if not inp.streams.video:
        raise VideoError(f"{source}: no video stream")
    video = inp.streams.video[0]
    video.thread_type = "AUTO"
    return video


def _frame_total(video):
    if video.frames:
        return video.frames
    seconds = _declared_seconds(video)
    rate = video.average_rate
    return round(seconds * rate) if seconds and rate else None


def _progress(done, total, started):
    elapsed = max(time.monotonic() - started, 1e-9)
    fps = done / elapsed
    left = (total - done) / fps if total is not None and total >= done else None
    return VideoProgress(done, total, fps, left)


def _flush_to_disk(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# --- decoding -----------------------------------------------------------------------------------

@dataclass
class _Frame:
    decoded: object  # the decoder's av.VideoFrame, until it is converted to BGR
    pts: int | None
    duration: int
    time_base: object
    size: tuple = None  # (width, height) of the upscaled frame


@dataclass(frozen=True)
class _FirstFrame:
    """What the output stream is set up from: the first decoded frame's own properties."""

    pix_fmt: str
    display_matrix: tuple | None
    color_range: int
    color_primaries: int
    color_trc: int
    colorspace: int


class _Copy(NamedTuple):
    packet: object


def _demuxed(inp, video, copied, source, plan):
    """The input's packets in file order: video decoded into _Frame items, the other streams'
    packets as _Copy items; the output's format is settled in ``plan`` from the first frame.
    Raises VideoError for a broken frame, and for a video that ends before the length its
    container declares."""
    import av

    decoded, last_end = 0, None
    for packet in inp.demux(video, *copied):
        if packet.stream is not video:
            if packet.dts is not None:
                yield _Copy(packet)
            continue
        try:
            if packet.is_corrupt:
                raise av.InvalidDataError(0, "the packet is marked corrupt")
            frames = video.decode(packet)
        except av.FFmpegError as error:
            when = packet.pts if packet.pts is not None else packet.dts
            raise VideoError(f"{source}: broken frame at {_timestamp(when, video.time_base, last_end)} "
                             f"(after {decoded} good frames): {_reason(error)}") from None
        for frame in frames:
            if frame.is_corrupt:
                raise VideoError(f"{source}: broken frame at {_timestamp(frame.pts, frame.time_base, last_end)} "
                                 f"(after {decoded} good frames): the decoder marked it corrupt")
            if decoded == 0:
                plan.settle(_first_frame(frame))
            decoded += 1
            if frame.pts is not None:
                last_end = (frame.pts + (frame.duration or 0)) * frame.time_base
            yield _Frame(frame, frame.pts, frame.duration, frame.time_base)
    _check_complete(video, decoded, last_end, source)


def _check_complete(video, decoded, last_end, source):
    if decoded == 0:
        raise VideoError(f"{source}: no video frame could be decoded")
    if video.frames and decoded < video.frames:
        raise VideoError(f"{source}: broken video: it ends at {_seconds(last_end)} after {decoded} frames, "
                         f"of the {video.frames} its container lists (truncated or damaged)")
    declared = _declared_seconds(video)
    rate = video.average_rate or video.guessed_rate
    if declared and rate and last_end is not None and last_end < declared - _END_SLACK_FRAMES / rate:
        raise VideoError(f"{source}: broken video: it ends at {_seconds(last_end)}, before the "
                         f"{_seconds(declared)} its container declares (truncated or damaged)")


def _declared_seconds(video):
    """The video stream's own length as its container declares it (None if it does not)."""
    if video.duration and video.time_base:
        return video.duration * video.time_base
    tag = {key.lower(): value for key, value in video.metadata.items()}.get("duration")
    if tag:  # Matroska's per-stream tag, HH:MM:SS.fraction
        try:
            hours, minutes, seconds = tag.split(":")
            return int(hours) * 3600 + int(minutes) * 60 + float(seconds)
        except ValueError:
            return None
    return None


def _timestamp(pts, time_base, fallback):
    if pts is not None and time_base:
        return _seconds(pts * time_base)
    return "an unknown time" if fallback is None else f"about {_seconds(fallback)}"


def _seconds(value):
    return f"{float(value):.3f} s"


def _reason(error):
    return getattr(error, "strerror", None) or str(error)


def _first_frame(frame):
    from av.sidedata.sidedata import Type

    matrix = None
    side_data = frame.side_data
    for index in range(len(side_data)):
        if side_data[index].type == Type.DISPLAYMATRIX:
            matrix = struct.unpack("=9i", bytes(side_data[index]))
    return _FirstFrame(frame.format.name, matrix, int(frame.color_range), int(frame.color_primaries),
                       int(frame.color_trc), int(frame.colorspace))


@functools.cache
def _bits(pix_fmt):
    import av

    return max(component.bits for component in av.VideoFormat(pix_fmt).components)


# --- the engine's stages ----------------------------------------------------------------------

def _to_bgr(item):
    """Decode stage: host BGR at the input's depth; the other streams' packets pass as they are."""
    from .engine import Done

    if isinstance(item, _Copy):
        return Done(item)
    frame, item.decoded = item.decoded, None
    return frame.to_ndarray(format="bgr48le" if _bits(frame.format.name) > 8 else "bgr24")


def _upscaled(enlarger, tile, overlap, item, image):
    """Model stage: the image path's tiled upscale, at the frame's depth."""
    from .engine import upscale_image

    result = upscale_image(enlarger, image, tile=tile, overlap=overlap)
    item.size = (result.shape[1], result.shape[0])
    return result


def _from_bgr(plan, item, pixels):
    """Encode stage: the upscaled frame in the output's pixel format and colours, with the
    input frame's timing. The output's encoder itself runs in order, in the caller."""
    import av

    frame = av.VideoFrame.from_ndarray(pixels, format="bgr48le" if pixels.dtype == numpy.uint16 else "bgr24")
    first = plan.first
    frame = frame.reformat(format=plan.pix_fmt, dst_colorspace=_SWS_MATRICES.get(first.colorspace),
                           dst_color_range=first.color_range or None)
    frame.pts, frame.time_base = item.pts, item.time_base
    if item.duration:
        frame.duration = item.duration
    for name in ("color_range", "color_primaries", "color_trc", "colorspace"):
        value = getattr(first, name)
        if value:  # 0 is "unspecified" (or RGB for the matrix), which needs no saying
            setattr(frame, name, value)
    return frame


class _Plan:
    """The output's pixel format, settled from the first decoded frame before any frame is
    converted: the input's where the encoder takes it, else 4:2:0 at the input's depth, else
    8-bit 4:2:0 with a note."""

    def __init__(self, codec, encoder):
        self.codec, self.encoder = codec, encoder
        self.first = self.pix_fmt = None
        self.notes = []

    def settle(self, first):
        import av

        taken = [form.name for form in av.codec.Codec(self.encoder, "w").video_formats or ()]
        given = first.pix_fmt
        deep = _bits(given) > 8
        if given in taken:
            self.pix_fmt = given
        elif deep and "yuv420p10le" in taken:
            self.pix_fmt = "yuv420p10le"
        else:
            self.pix_fmt = "yuv420p"
            if deep:
                self.notes.append(f"{self.codec} ({self.encoder}) in this FFmpeg build stores 8 bits per sample "
                                  f"only (it takes {', '.join(taken)}): the {_bits(given)}-bit input is written "
                                  "at 8 bits")
        self.first = first


# --- encoding -----------------------------------------------------------------------------------

class _Writer:
    """The output container, opened at the first upscaled frame (when its size is known).

    Packets of the copied streams that come before it wait in a list."""

    def __init__(self, inp, video, copied, path, plan, options):
        self.inp, self.video, self.copied, self.path = inp, video, copied, path
        self.plan, self.codec, self.encoder, self.options = plan, plan.codec, plan.encoder, options
        self.out = self.stream = None
        self.streams = {}
        self.waiting = []
        self.frames = 0

    def write(self, item, outcome):
        """Mux a copied packet, or encode and mux the converted frame ``outcome``; True for a frame."""
        if isinstance(item, _Copy):
            if self.out is None:
                self.waiting.append(item.packet)
            else:
                self._mux_copy(item.packet)
            return False
        if self.out is None:
            self._open(*item.size)
            for packet in self.waiting:
                self._mux_copy(packet)
            self.waiting.clear()
        self.out.mux(self.stream.encode(outcome))
        self.frames += 1
        return True

    def finish(self):
        self.out.mux(self.stream.encode(None))
        out, self.out = self.out, None
        out.close()
        stream = self.stream
        return VideoResult(self.frames, stream.width, stream.height, self.codec, stream.pix_fmt,
                           tuple(self.plan.notes))

    def close(self):
        """After a failure: the partial file is deleted anyway, so an error closing it would only
        hide the failure's own."""
        if self.out is not None:
            with contextlib.suppress(Exception):
                self.out.close()
            self.out = None

    def _mux_copy(self, packet):
        packet.stream = self.streams[packet.stream.index]
        self.out.mux(packet)

    def _open(self, width, height):
        import av

        first, pix_fmt = self.plan.first, self.plan.pix_fmt
        self._check_size(pix_fmt, width, height)
        for note in self.plan.notes:  # here, in the caller's thread, where its warning filters apply
            warnings.warn(note, VideoWarning, stacklevel=4)
        self.out = out = av.open(self.path, "w")
        _copy_metadata(self.inp.metadata, out.metadata)
        try:
            stream = out.add_stream(self.encoder, rate=self.video.average_rate or self.video.guessed_rate or None,
                                    options=self.options)
        except ValueError as error:
            raise VideoError(f"{self.codec} cannot go into {out.format.name} ({Path(self.path).suffix}): "
                             f"{error}") from None
        stream.width, stream.height, stream.pix_fmt = width, height, pix_fmt
        context = stream.codec_context
        context.time_base = self.video.time_base
        stream.time_base = self.video.time_base
        if self.video.sample_aspect_ratio:
            context.sample_aspect_ratio = self.video.sample_aspect_ratio
        for name in ("color_range", "color_primaries", "color_trc", "colorspace"):
            value = getattr(first, name)
            if value:
                setattr(context, name, value)
        if first.display_matrix is not None:
            stream.set_display_matrix(first.display_matrix)
        _copy_metadata(self.video.metadata, stream.metadata)
        self.stream = stream
        for template in self.copied:
            try:
                copy = out.add_stream_from_template(template)
            except ValueError as error:
                raise VideoError(f"the {template.type} stream #{template.index} cannot be copied into "
                                 f"{out.format.name} ({Path(self.path).suffix}): {error}") from None
            copy.disposition = template.disposition
            _copy_metadata(template.metadata, copy.metadata)
            self.streams[template.index] = copy
        if self.inp.chapters():
            out.set_chapters(self.inp.chapters())

    def _check_size(self, pix_fmt, width, height):
        odd = (width % 2 and _subsampled(pix_fmt, "width")) or (height % 2 and _subsampled(pix_fmt, "height"))
        if odd and self.codec not in ODD_SIZES:
            raise VideoError(
                f"the upscaled frames are {width}x{height}, which {self.codec} cannot hold in {pix_fmt}: its "
                "pictures have even sides in that format and its cropping works in steps of two pixels, so "
                "padding by one pixel could not be cropped back (the picture is never stretched); "
                f"use {', '.join(sorted(ODD_SIZES))}, which store odd sizes")


def _subsampled(pix_fmt, axis):
    """Whether the chroma planes of ``pix_fmt`` have fewer samples than luma along ``axis``."""
    import av

    return len({getattr(component, axis) for component in av.VideoFormat(pix_fmt, 2, 2).components}) > 1


def _copy_metadata(source, target):
    for key, value in source.items():
        if key.lower() not in _GENERATED_KEYS:
            target[key] = value


# --- for front ends that say one line per input -----------------------------------------

class _Written:
    """The outcome of an item whose output is on disk already (a video, written as it was encoded)."""

    def __repr__(self):
        return "WRITTEN"


WRITTEN = _Written()


def run_video(enlarger, source, target, *, tile, overlap, codec=None, crf=None, force=False, progress=None):
    """:func:`tarnwell.video.upscale_video` of ``source`` into ``target`` (``codec`` None:
    :func:`tarnwell.video.codec_for` the target), for a front end that says one line per
    input. Returns ``(outcome, notes)``: WRITTEN or the exception that stopped it, with
    its message no longer naming ``source``; and what the output could not keep."""
    import warnings

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", VideoWarning)  # the front end says the notes
            result = upscale_video(enlarger, source, target, codec=codec or codec_for(target), crf=crf, tile=tile,
                                   overlap=overlap, progress=progress, force=force)
    except VideoError as error:
        prefix = f"{source}: "
        text = str(error)
        return (VideoError(text[len(prefix):]) if text.startswith(prefix) else error), ()
    except Exception as error:
        return error, ()
    return WRITTEN, result.notes
