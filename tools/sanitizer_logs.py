"""Reads the sanitizer logs of a `make check` run and fails on any report that concerns us.

Usage: sanitizer_logs.py LOG_DIR

Every ASan or UBSan error report fails, whichever process wrote it. Leak reports fail only for leaks
with a frame of our extension modules in their allocation stack: each interpreter (and each compiler
a test runs) leaves some of its own memory at exit, and those stacks, cut short in code built without
frame pointers, never reach our frames. Leaks of Python objects are the leak tests' to find.
"""

import pathlib
import re
import sys

OUR_FRAME = re.compile(r"/native/(core|upscale|io)/|/(model_enlarger|rasterpack)\.cpython")
LEAK_START = re.compile(r"^(Direct|Indirect) leak of ")


def split_leaks(text):
    """The leak blocks of a LeakSanitizer report, each a list of lines."""
    blocks, current = [], None
    for line in text.splitlines():
        if LEAK_START.match(line):
            current = [line]
            blocks.append(current)
        elif current is not None and line.strip().startswith("#"):
            current.append(line)
        else:
            current = None
    return blocks


def problems(path):
    """What in one log file fails the run: (kind, text) pairs, and the number of leaks let pass."""
    text = path.read_text(errors="replace")
    found, foreign = [], 0
    leak_at = text.find("ERROR: LeakSanitizer")
    errors = text if leak_at < 0 else text[:text.rfind("\n=====", 0, leak_at) + 1]
    if errors.strip():
        found.append(("report", errors))
    if leak_at >= 0:
        for block in split_leaks(text[leak_at:]):
            if any(OUR_FRAME.search(line) for line in block[1:]):
                found.append(("leak", "\n".join(block)))
            else:
                foreign += 1
    return found, foreign


def main(log_dir):
    failed, foreign = 0, 0
    for path in sorted(pathlib.Path(log_dir).iterdir()):
        found, passed = problems(path)
        foreign += passed
        for kind, text in found:
            failed += 1
            print(f"--- {kind} in {path.name}\n{text}")
    print(f"sanitizer logs: {failed} report(s) of ours, {foreign} leak stack(s) of the interpreter "
          f"and its libraries left aside")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
