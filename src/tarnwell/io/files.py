"""Image files on disk: finding inputs, decoding them, naming and writing outputs.

Host-side only (NumPy and OpenCV, no device), so any front end can share it: the
command line here, and workers that write what they computed elsewhere.

Naming rule: ``NAME.SUFFIX`` upscaled ×S becomes ``NAME.xS.EXT``, beside the input,
or under an output folder where the tree below each input folder is mirrored. EXT is
the requested format's, or by default the input's own when it is PNG, JPEG or TIFF
(the formats the encoder writes), and PNG for everything else. A video (one of
VIDEO_SUFFIXES) keeps its own suffix, whatever format images are given.
"""

import contextlib
import errno
import os
import re
import secrets
import stat
from dataclasses import dataclass
from pathlib import Path

from .encode import DEFAULT_JPEG_QUALITY  # noqa: F401  (the command's default)
from .decode import DEFAULT_MAX_PIXELS, ImageTooLargeError, decode  # noqa: F401  (part of this API)

# What OpenCV's imread reads (in a default build); matched case-insensitively.
IMAGE_SUFFIXES = frozenset(
    ".bmp .dib .jpeg .jpg .jpe .jp2 .png .webp .avif .gif .pbm .pgm .ppm .pxm .pnm .pfm "
    ".sr .ras .tiff .tif .exr .hdr .pic".split()
)
# Video containers, by suffix, matched case-insensitively: found in folders like images,
# and upscaled by tarnwell.video into the same container.
VIDEO_SUFFIXES = frozenset(".mp4 .m4v .mov .mkv .webm .avi .ts .m2ts .mts .mpg .mpeg .ogv .flv .wmv .3gp".split())
# The encoder's formats, by the extension an output gets.
FORMAT_EXTENSIONS = {"png": ".png", "jpg": ".jpg", "tiff": ".tiff"}
# Every extension the encoder takes for those formats.
ENCODER_EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff"})
# What an output's name looks like: NAME.xS.EXT.
_OUTPUT_NAME = re.compile(r"(?P<name>.+)\.x[0-9]+\.[^.]+", re.DOTALL)


class OutputExistsError(FileExistsError):
    """The output is already there and overwriting was not asked for."""


@dataclass(frozen=True)
class ImageSource:
    """One input image: ``path``, and ``root``, the input folder it was found in
    (None for a file named directly). Outputs mirror ``path`` relative to ``root``."""

    path: Path
    root: Path | None = None


def find_images(inputs, *, outdir=None):
    """Expand files and folders into image sources, in a stable order.

    A folder is walked recursively (symbolic links to folders are not followed) for
    regular files with one of IMAGE_SUFFIXES or VIDEO_SUFFIXES; FIFOs, devices and sockets are passed
    over unopened, so nothing blocks. Outputs of earlier runs are not taken again: a
    file ``NAME.xN.EXT`` whose source ``NAME.*`` sits beside it, or at the matching
    place of the folder tree that an output folder inside this one mirrors
    (``big/a.x2.png`` for ``a.png``), and nothing under ``outdir``. A file named
    directly is taken whatever its suffix (OpenCV decides by its content), but only
    a regular file. The same file given twice (or found twice) is one source.

    Returns ``(sources, problems)``, where ``problems`` is a list of ``(path,
    message)``: inputs that are missing, not regular files or folders without
    images, and folders that cannot be read (the walk goes on past them).
    """
    sources, problems, seen = [], [], set()
    skipped = {_identity(outdir)} if outdir is not None else set()
    for given in inputs:
        path = Path(given)
        try:
            kind = os.stat(path).st_mode
        except FileNotFoundError:
            problems.append((path, "no such file or folder"))
            continue
        except OSError as error:
            problems.append((path, _reason(error)))
            continue
        if stat.S_ISDIR(kind):
            found = [ImageSource(file, path) for file in _walk(path, skipped, problems)]
            if not found and not any(Path(where) == path for where, _ in problems):
                problems.append((path, "no images found in this folder"))
        elif stat.S_ISREG(kind):
            found = [ImageSource(path)]
        else:
            problems.append((path, "not a regular file (a FIFO, device or socket): not read"))
            continue
        for source in found:
            key = _identity(source.path)
            if key not in seen:
                seen.add(key)
                sources.append(source)
    return sources, problems


def _walk(folder, skipped, problems):
    """The image files under ``folder`` that are not earlier outputs."""
    images = {}  # folder parts below the root -> the image file names in it

    def unreadable(error):
        problems.append((Path(error.filename), _reason(error)))

    for top, dirs, names in os.walk(folder, onerror=unreadable):
        dirs[:] = sorted(name for name in dirs if not skipped or _identity(os.path.join(top, name)) not in skipped)
        here = Path(top).relative_to(folder).parts
        images[here] = found = []
        for name in sorted(names):
            if os.path.splitext(name)[1].lower() not in _INPUT_SUFFIXES:
                continue
            try:
                regular = stat.S_ISREG(os.stat(os.path.join(top, name)).st_mode)
            except FileNotFoundError:
                continue  # a dangling link, or gone meanwhile
            except OSError as error:
                problems.append((Path(top, name), _reason(error)))
                continue
            if regular:
                found.append(name)
    sources = {parts: {os.path.splitext(name)[0] for name in names} | set(names) for parts, names in images.items()}
    for parts, names in images.items():
        for name in names:
            if not _earlier_output(name, parts, sources):
                yield Path(folder, *parts, name)


_INPUT_SUFFIXES = IMAGE_SUFFIXES | VIDEO_SUFFIXES


def is_video(path):
    """Whether ``path`` names a video, by its suffix (one of VIDEO_SUFFIXES)."""
    return Path(path).suffix.lower() in VIDEO_SUFFIXES


def _earlier_output(name, parts, sources):
    # NAME.xN.EXT is an earlier output where NAME.* sits in the same folder, or in the
    # folder it mirrors from an output tree rooted in any folder above it.
    match = _OUTPUT_NAME.fullmatch(name)
    if match is None:
        return False
    return any(match["name"] in sources.get(parts[start:], ()) for start in range(len(parts) + 1))


def _reason(error):
    return error.strerror.lower() if getattr(error, "strerror", None) else str(error)


def output_extension(source_path, fmt=None):
    """The output's extension: a video's own suffix (lower-cased); for an image
    ``fmt``'s ("png", "jpg", "tiff"), or by default the input's own (lower-cased)
    when the encoder writes it, else ".png"."""
    if is_video(source_path):
        return Path(source_path).suffix.lower()
    if fmt is not None:
        try:
            return FORMAT_EXTENSIONS[fmt]
        except KeyError:
            raise ValueError(f"unknown output format {fmt!r} (expected one of {', '.join(FORMAT_EXTENSIONS)})") from None
    suffix = Path(source_path).suffix.lower()
    return suffix if suffix in ENCODER_EXTENSIONS else ".png"


def output_path(source, *, scale, outdir=None, fmt=None, keep_suffix=False):
    """Where the ×``scale`` result of ``source`` (an ImageSource or a path) goes.
    ``keep_suffix`` names it ``NAME.SUFFIX.xS.EXT``, for sources that share a NAME."""
    if not isinstance(source, ImageSource):
        source = ImageSource(Path(source))
    stem = source.path.name if keep_suffix else source.path.stem
    name = f"{stem}.x{scale}{output_extension(source.path, fmt)}"
    if outdir is None:
        return source.path.with_name(name)
    if source.root is None:
        return Path(outdir, name)
    return Path(outdir, source.path.parent.relative_to(source.root), name)


@dataclass(frozen=True)
class PlannedOutput:
    source: ImageSource
    output: Path


def plan_outputs(sources, *, scale, outdir=None, fmt=None):
    """Pair each source with its output path, before any work. Returns ``(plan,
    problems)``, ``problems`` being ``(path, message)`` pairs for what is left out.

    - No input is ever an output of the same run: a source whose output is another
      source (named directly) is a problem, so that input is never replaced. A file
      found in a folder that is the output of another source is an earlier run's
      result and is left out quietly.
    - Sources in one folder that share a NAME (``pic.png``, ``pic.bmp``) and so
      would share an output each get ``NAME.SUFFIX.xS.EXT``. Any other source whose
      output another one already claims is a problem: neither silently replaces
      the other.
    - An output folder that cannot be written (no permission, or a file in the
      way) is one problem, and its sources are left out.
    """
    def place(source, keep_suffix=False):
        return output_path(source, scale=scale, outdir=outdir, fmt=fmt, keep_suffix=keep_suffix)

    paired = [(source, place(source)) for source in sources]
    inputs = {_identity(source.path): source for source in sources}
    groups = {}
    for source, output in paired:
        groups.setdefault(_identity(output), []).append(source)
    renamed = {id(source) for same in groups.values() if len(same) > 1
               and len({(_identity(s.path.parent), s.path.stem) for s in same}) == 1 for source in same}
    paired = [(s, place(s, keep_suffix=True) if id(s) in renamed else o) for s, o in paired]

    outputs = {_identity(output) for _, output in paired}
    plan, problems, claimed, folders = [], [], {}, {}
    for source, output in paired:
        key = _identity(output)
        if key in inputs and inputs[key] is not source and inputs[key].root is None:
            problems.append((source.path, f"its output {quote_path(output)} is an input of this run and would be "
                                          "replaced: move that file, or choose another output folder (-o)"))
            continue
        if source.root is not None and _identity(source.path) in outputs:
            continue  # an earlier output of another source of this run
        if key in claimed:
            problems.append((source.path, f"its output {quote_path(output)} is also the output of "
                                          f"{quote_path(claimed[key])}: upscale one of them with its own -o"))
            continue
        folder = _identity(output.parent)
        if folder not in folders:
            folders[folder] = _folder_problem(output.parent)
            if folders[folder] is not None:
                problems.append(folders[folder])
        if folders[folder] is not None:
            continue
        claimed[key] = source.path
        plan.append(PlannedOutput(source, output))
    return plan, problems


def _folder_problem(folder):
    """None when files can be made in ``folder`` (or in the folders it will be made
    in); else ``(path, message)`` for the first folder on the way that cannot."""
    probe = Path(folder)
    while True:
        try:
            mode = os.stat(probe).st_mode
        except (FileNotFoundError, NotADirectoryError):  # to be made, or a file on the way
            if probe.parent == probe:
                return None
            probe = probe.parent
            continue
        except OSError as error:
            return probe, f"cannot write outputs here: {_reason(error)}"
        if not stat.S_ISDIR(mode):
            return probe, "cannot write outputs here: not a folder"
        if not os.access(probe, os.W_OK | os.X_OK):
            return probe, "cannot write outputs here: permission denied"
        return None


def outdir_problem(outdir):
    """The usage error for an output folder that cannot be one (it, or a folder it
    would be made in, is a file), or None. For the command to check before any work."""
    problem = _folder_problem(outdir)
    if problem is not None and problem[1].endswith("not a folder"):
        return f"{quote_path(problem[0])} is a file, not a folder"
    return None


def quote_path(path):
    """``path`` for a one-line message: as it is when every character prints, else
    quoted with escapes (a newline shows as \\n), so a name never breaks a line."""
    text = os.fspath(path)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    return text if text.isprintable() else repr(text)


def _identity(path):
    return os.path.realpath(path)


def read_image(path, *, max_pixels=DEFAULT_MAX_PIXELS):
    """Read and decode an image file, keeping its depth and alpha (see decode_image)."""
    return decode_image(Path(path).read_bytes(), max_pixels=max_pixels)


def decode_image(data, *, max_pixels=DEFAULT_MAX_PIXELS):
    """Decode the bytes of an image file into a host array, as OpenCV's
    IMREAD_UNCHANGED gives it: (H, W) grey or (H, W, 3/4) BGR/BGRA, 8- or 16-bit
    or float as stored, turned upright by its EXIF orientation. A header that
    asks for more than ``max_pixels`` pixels is refused before decoding
    (ImageTooLargeError, a ValueError). Raises ValueError when the bytes are not
    an image OpenCV can read. ``tarnwell.io.decode.decode`` also gives the ICC
    profile."""
    return decode(data, max_pixels=max_pixels).image


def write_output(path, data, *, force=False):
    """Write ``data`` to ``path`` through a temporary file in the same folder.

    The temporary file is complete (flushed to disk) before it takes the final
    name, and the folder is flushed after, so readers, failures and power cuts
    never see a half-written output. Without ``force`` an existing ``path`` is
    never replaced, even one that appears while this runs: raises
    OutputExistsError. Creates missing parent folders. The temporary file has a
    short name of its own (any output name that fits the file system works) and
    is listed in the registry that ``remove_temporaries`` empties.
    """
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not force and path.exists():
        raise OutputExistsError(f"{path} exists")
    temporary = _write_temporary(path, data)
    try:
        if force:
            os.replace(temporary, path)
        else:
            rename_no_replace(temporary, path)
        _sync_folder(path.parent)
    finally:
        temporary.unlink(missing_ok=True)  # missing_ok: remove_temporaries may have run
        _LIVE_TEMPORARIES.discard(os.fspath(temporary))


# The temporary files being written now, for remove_temporaries. Set operations are
# atomic, so a signal handler may run at any point of write_output.
_LIVE_TEMPORARIES = set()


def live_temporaries():
    """The temporary files that write_output is writing now (paths, as str)."""
    return sorted(_LIVE_TEMPORARIES)


def remove_temporaries():
    """Delete every temporary file that write_output is writing, in any thread.

    For the command's handlers of SIGTERM and SIGHUP (SIGINT's KeyboardInterrupt
    cleans up by itself): call this, then end the process. Never raises.
    """
    for name in list(_LIVE_TEMPORARIES):
        try:
            os.unlink(name)
        except OSError:
            pass
        _LIVE_TEMPORARIES.discard(name)


def _write_temporary(path, data):
    while True:
        # Short, so that it fits wherever the output's own name fits.
        temporary = path.with_name(f".tarnwell-{secrets.token_hex(4)}.tmp")
        try:
            # Created like any new file (0o666 less the umask), so the output's mode is ordinary.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        break
    _LIVE_TEMPORARIES.add(os.fspath(temporary))
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
    except BaseException:
        temporary.unlink(missing_ok=True)
        _LIVE_TEMPORARIES.discard(os.fspath(temporary))
        raise
    return temporary


def _sync_folder(folder):
    # The rename lives in the folder's entries: flush them too, where the system can.
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EBADF):
            raise
    finally:
        os.close(fd)


@contextlib.contextmanager
def temporary_beside(path):
    """A new, empty temporary file in ``path``'s folder with ``path``'s suffix (for
    writers that pick a format by it), for the block to fill and rename: listed for
    remove_temporaries while the block runs, and deleted after it if still there."""
    path = Path(path)
    while True:
        temporary = path.with_name(f".tarnwell-{secrets.token_hex(4)}.tmp{path.suffix}")
        try:
            os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            continue
        break
    _LIVE_TEMPORARIES.add(os.fspath(temporary))
    try:
        yield temporary
    finally:
        temporary.unlink(missing_ok=True)
        _LIVE_TEMPORARIES.discard(os.fspath(temporary))


def rename_no_replace(temporary, path):
    """Rename ``temporary`` to ``path``, never replacing a file there (OutputExistsError)."""
    # A hard link fails if the name exists: an atomic rename that never replaces.
    try:
        os.link(temporary, path)
    except FileExistsError:
        raise OutputExistsError(f"{path} exists") from None
    except OSError:
        # File systems without hard links: the check above is all we can do.
        if path.exists():
            raise OutputExistsError(f"{path} exists") from None
        os.rename(temporary, path)
        return
    temporary.unlink(missing_ok=True)
