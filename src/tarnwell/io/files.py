"""Image files on disk: finding inputs, decoding them, naming and writing outputs.

Host-side only (NumPy and OpenCV, no device), so any front end can share it: the
command line here, and workers that write what they computed elsewhere.

Naming rule: ``NAME.SUFFIX`` upscaled ×S becomes ``NAME.xS.EXT``, beside the input,
or under an output folder where the tree below each input folder is mirrored. EXT is
the requested format's, or by default the input's own when it is PNG, JPEG or TIFF
(the formats the encoder writes), and PNG for everything else.
"""

import os
import secrets
from dataclasses import dataclass
from pathlib import Path

from .encode import DEFAULT_JPEG_QUALITY  # noqa: F401  (the command's default)
from .decode import DEFAULT_MAX_PIXELS, ImageTooLargeError, decode  # noqa: F401  (part of this API)

# What OpenCV's imread reads (in a default build); matched case-insensitively.
IMAGE_SUFFIXES = frozenset(
    ".bmp .dib .jpeg .jpg .jpe .jp2 .png .webp .avif .gif .pbm .pgm .ppm .pxm .pnm .pfm "
    ".sr .ras .tiff .tif .exr .hdr .pic".split()
)
# The encoder's formats, by the extension an output gets.
FORMAT_EXTENSIONS = {"png": ".png", "jpg": ".jpg", "tiff": ".tiff"}
_KEPT_EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff"})


class OutputExistsError(FileExistsError):
    """The output is already there and overwriting was not asked for."""


@dataclass(frozen=True)
class ImageSource:
    """One input image: ``path``, and ``root``, the input folder it was found in
    (None for a file named directly). Outputs mirror ``path`` relative to ``root``."""

    path: Path
    root: Path | None = None


def find_images(inputs):
    """Expand files and folders into image sources, in a stable order.

    A folder is walked recursively (symbolic links to folders are not followed) for
    files with one of IMAGE_SUFFIXES. A file named directly is taken whatever its
    suffix: OpenCV decides by its content. Returns ``(sources, problems)``, where
    ``problems`` is a list of ``(input, message)`` for inputs that are missing or
    folders without images.
    """
    sources, problems = [], []
    for given in inputs:
        path = Path(given)
        if path.is_dir():
            found = [ImageSource(file, path) for file in _walk(path)]
            if not found:
                problems.append((path, "no images found in this folder"))
            sources.extend(found)
        elif path.exists():
            sources.append(ImageSource(path))
        else:
            problems.append((path, "no such file or folder"))
    return sources, problems


def _walk(folder):
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if os.path.splitext(name)[1].lower() in IMAGE_SUFFIXES:
                yield Path(top, name)


def output_extension(source_path, fmt=None):
    """The output's extension: ``fmt``'s ("png", "jpg", "tiff"), or by default the
    input's own (lower-cased) when the encoder writes it, else ".png"."""
    if fmt is not None:
        try:
            return FORMAT_EXTENSIONS[fmt]
        except KeyError:
            raise ValueError(f"unknown output format {fmt!r} (expected one of {', '.join(FORMAT_EXTENSIONS)})") from None
    suffix = Path(source_path).suffix.lower()
    return suffix if suffix in _KEPT_EXTENSIONS else ".png"


def output_path(source, *, scale, outdir=None, fmt=None):
    """Where the ×``scale`` result of ``source`` (an ImageSource or a path) goes."""
    if not isinstance(source, ImageSource):
        source = ImageSource(Path(source))
    name = f"{source.path.stem}.x{scale}{output_extension(source.path, fmt)}"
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
    """Pair each source with its output path. Returns ``(plan, problems)``.

    A file found in a folder that is itself the output of another source is left
    out (an earlier run's result, or an output folder inside an input folder), so a
    second run does not upscale results again. A source whose output another
    source already claims is a problem: neither may silently replace the other.
    """
    paired = [(source, output_path(source, scale=scale, outdir=outdir, fmt=fmt)) for source in sources]
    outputs = {_identity(output) for _, output in paired}
    plan, problems, claimed = [], [], {}
    for source, output in paired:
        if source.root is not None and _identity(source.path) in outputs:
            continue
        key = _identity(output)
        if key in claimed:
            problems.append((source.path, f"its output {output} is also the output of {claimed[key]}"))
            continue
        claimed[key] = source.path
        plan.append(PlannedOutput(source, output))
    return plan, problems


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
    name, so readers and failures never see a half-written output. Without
    ``force`` an existing ``path`` is never replaced, even one that appears while
    this runs: raises OutputExistsError. Creates missing parent folders.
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
            _rename_no_replace(temporary, path)
    finally:
        if temporary.exists():
            temporary.unlink()


def _write_temporary(path, data):
    while True:
        temporary = path.with_name(f".{path.name}.{secrets.token_hex(4)}.tmp")
        try:
            # Created like any new file (0o666 less the umask), so the output's mode is ordinary.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        break
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
    except BaseException:
        temporary.unlink()
        raise
    return temporary


def _rename_no_replace(temporary, path):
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
    temporary.unlink()
