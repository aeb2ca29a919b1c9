"""Finding inputs and planning outputs: no input replaced, no earlier output taken again, no
clash, no hang; writing outputs: short temporary names, cleanup on demand, the folder flushed."""

import os
import signal
import stat
import threading
from pathlib import Path

import pytest

from tarnwell.io import files


def touch(root, *names):
    for name in names:
        path = Path(root, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"pixels")


@pytest.fixture
def here(tmp_path, monkeypatch):
    """The test's own folder, made the current one: paths in the cases are relative to it."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def planned(here, inputs, *, outdir=None, scale=2, fmt=None):
    """{input: output} relative to the folder, and the problems as {path: message}."""
    sources, found_problems = files.find_images(inputs, outdir=outdir)
    plan, plan_problems = files.plan_outputs(sources, scale=scale, outdir=outdir, fmt=fmt)
    pairs = {str(item.source.path): str(item.output) for item in plan}
    return pairs, {str(path): message for path, message in found_problems + plan_problems}


# --- which files are inputs, and where their outputs go --------------------------------------

@pytest.mark.parametrize("tree, inputs, outdir, expected", [
    # Outputs of earlier runs beside their source, whatever the scale and format, chained or not.
    (["p/a.png", "p/a.x2.png", "p/a.x4.jpg", "p/a.x2.x4.png", "p/b.bmp", "p/b.x3.tiff", "p/c.x2.png"], ["p"], None,
     {"p/a.png": "p/a.x2.png", "p/b.bmp": "p/b.x2.png", "p/c.x2.png": "p/c.x2.x2.png"}),
    # Output trees inside the input folder, from this run's -o or another's.
    (["a.png", "big/a.x2.png", "big/big/a.x2.x2.png", "old/sub/c.x4.png", "sub/c.png"], ["."], "big",
     {"a.png": "big/a.x2.png", "sub/c.png": "big/sub/c.x2.png"}),
    (["a.png", "big/a.x2.png", "big/big/a.x2.x2.png"], ["."], "other",
     {"a.png": "other/a.x2.png"}),
    # One name, several types: an output each.
    (["p/pic.png", "p/pic.bmp", "p/pic.webp", "p/solo.bmp"], ["p"], None,
     {"p/pic.bmp": "p/pic.bmp.x2.png", "p/pic.png": "p/pic.png.x2.png", "p/pic.webp": "p/pic.webp.x2.png",
      "p/solo.bmp": "p/solo.x2.png"}),
    # The same file given three ways is one input.
    (["p/a.png"], ["p/a.png", "./p/a.png", "p"], None, {"p/a.png": "p/a.x2.png"}),
    # Videos by suffix, into their own container; earlier outputs left out as for images.
    (["v/clip.MP4", "v/clip.x2.mp4", "v/talk.mkv", "v/still.png", "v/notes.txt"], ["v"], None,
     {"v/clip.MP4": "v/clip.x2.mp4", "v/talk.mkv": "v/talk.x2.mkv", "v/still.png": "v/still.x2.png"}),
], ids=["beside", "under-this-outdir", "under-an-earlier-outdir", "one-name-several-types", "duplicates", "videos"])
def test_inputs_and_outputs(here, tree, inputs, outdir, expected):
    touch(here, *tree)
    pairs, problems = planned(here, inputs, outdir=outdir)
    assert (pairs, problems) == (expected, {})


def test_a_video_keeps_its_container_whatever_format_images_get():
    assert files.output_path(Path("a/clip.MKV"), scale=3, fmt="jpg") == Path("a/clip.x3.mkv")


@pytest.mark.parametrize("inputs", [["a.png", "a.x2.png"], ["a.x2.png", "a.png"]])
def test_no_input_is_an_output_of_the_same_run(here, inputs):
    touch(here, "a.png", "a.x2.png")
    pairs, problems = planned(here, inputs)
    assert pairs == {"a.x2.png": "a.x2.x2.png"}
    assert problems.keys() == {"a.png"} and "a.x2.png is an input of this run" in problems["a.png"]


def test_a_clash_across_folders_is_refused_with_a_way_out(here):
    touch(here, "one/x.png", "two/x.png")
    pairs, problems = planned(here, ["one", "two"], outdir="out")
    assert pairs == {"one/x.png": "out/x.x2.png"}
    assert "also the output of one/x.png: upscale one of them with its own -o" in problems["two/x.png"]


# --- files that are not regular, and folders that cannot be read or written -------------------

def test_fifos_and_devices_are_never_opened(here):
    touch(here, "p/a.png")
    os.mkfifo(here / "p" / "pipe.png")
    os.mkfifo(here / "named.png")
    result = {}
    worker = threading.Thread(target=lambda: result.update(
        zip(("pairs", "problems"), planned(here, ["p", "named.png", "/dev/null"]))), daemon=True)
    worker.start()
    worker.join(timeout=30)
    assert not worker.is_alive(), "finding inputs blocked on a FIFO"
    assert result["pairs"] == {"p/a.png": "p/a.x2.png"}
    assert result["problems"].keys() == {"named.png", "/dev/null"}
    assert all("not a regular file" in message for message in result["problems"].values())


def test_an_unreadable_folder_is_one_problem_and_the_walk_goes_on(here, monkeypatch):
    touch(here, "p/a.png", "p/locked/b.png", "p/open/c.png")
    real_scandir = os.scandir

    def scandir(path="."):
        if os.path.basename(os.fspath(path)) == "locked":
            raise PermissionError(13, "Permission denied", os.fspath(path))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    pairs, problems = planned(here, ["p"])
    assert pairs == {"p/a.png": "p/a.x2.png", "p/open/c.png": "p/open/c.x2.png"}
    assert problems == {"p/locked": "permission denied"}


def test_an_output_folder_that_cannot_be_written_is_one_problem(here, monkeypatch):
    touch(here, "p/a.png", "p/b.png", "q/c.png")
    real_access = os.access
    monkeypatch.setattr(os, "access", lambda path, mode: os.path.basename(path) != "p" and real_access(path, mode))
    pairs, problems = planned(here, ["p", "q"])
    assert pairs == {"q/c.png": "q/c.x2.png"}
    assert problems == {"p": "cannot write outputs here: permission denied"}


@pytest.mark.parametrize("outdir, problem", [
    ("a.png", "a.png is a file, not a folder"),
    ("a.png/deeper", "a.png is a file, not a folder"),
    ("folder", None),
    ("not/yet/there", None),
])
def test_an_output_folder_that_is_a_file_is_a_usage_error(here, outdir, problem):
    touch(here, "a.png", "folder/b.png")
    assert files.outdir_problem(outdir) == problem


@pytest.mark.parametrize("name, shown", [
    ("a.png", "a.png"),
    ("été/à.png", "été/à.png"),
    ("two\nlines.png", "'two\\nlines.png'"),
    ("tab\there.png", "'tab\\there.png'"),
    (os.fsdecode(b"raw\xff.png"), "'raw\\udcff.png'"),
])
def test_quoted_paths_stay_on_one_line(name, shown):
    assert files.quote_path(Path(name)) == shown


def test_a_newline_in_a_name_stays_on_one_line_in_planning_messages(here):
    touch(here, "a\nb.png", "a\nb.x2.png")
    _, problems = planned(here, ["a\nb.png", "a\nb.x2.png"])
    assert len(problems) == 1 and "\n" not in next(iter(problems.values()))


# --- writing outputs ------------------------------------------------------------------------

def test_an_output_name_of_253_bytes_can_be_written(here):
    target = here / ("n" * 246 + ".x2.png")
    assert len(target.name.encode()) == 253
    files.write_output(target, b"result")
    assert os.listdir(here) == [target.name] and target.read_bytes() == b"result"


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_handler_removes_what_is_being_written(here, monkeypatch, signum):
    """The command's handler for SIGTERM and SIGHUP: remove the live temporary files, then end."""
    seen = []

    def handler(number, frame):
        seen.append(files.live_temporaries())
        files.remove_temporaries()
        raise SystemExit(128 + number)

    monkeypatch.setattr(os, "fsync", lambda fd: os.kill(os.getpid(), signum))
    previous = signal.signal(signum, handler)
    try:
        with pytest.raises(SystemExit):
            files.write_output(here / "a.x2.png", b"result")
    finally:
        signal.signal(signum, previous)
    assert len(seen) == 1 and len(seen[0]) == 1 and Path(seen[0][0]).parent == here
    assert os.listdir(here) == [] and files.live_temporaries() == []


@pytest.mark.parametrize("force", [False, True])
def test_the_folder_is_flushed_after_the_rename(here, monkeypatch, force):
    target = here / "a.x2.png"
    real_fsync = os.fsync
    flushed = []

    def fsync(fd):
        is_folder = stat.S_ISDIR(os.fstat(fd).st_mode)
        flushed.append(("folder" if is_folder else "file", target.exists()))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    files.write_output(target, b"result", force=force)
    assert flushed == [("file", False), ("folder", True)]
