"""The command finds a model's white level by probing it before any image is read, and a
forced --white overrides it: run for real on files, with small Resize models on either scale."""

import numpy
import pytest

from images import random_image as image
from test_cli import read, run, stderr_lines, write
from test_models import resize_model

pytest.importorskip("onnx", reason="the white probe prepares models with onnx")

ZERO_ONE_CLIPPED = resize_model(white=1.0, clip=True)  # clips at 1.0, as many published 0-1 models do
TWIN = resize_model(white=255.0, clip=True)  # the same model on 0-255 samples


def white_lines(proc):
    return [line for line in proc.stderr.splitlines() if line.startswith("tarnwell: model white level: ")]


@pytest.fixture
def photo(tmp_path):
    write(tmp_path / "a.png", image((12, 10, 3), seed=11))
    (tmp_path / "twin.onnx").write_bytes(TWIN)
    run("upscale", "twin.onnx", "a.png", "-o", "twin", "-q", cwd=tmp_path, check_code=0)
    return read(tmp_path / "twin" / "a.x2.png").astype(int)


@pytest.mark.slow
@pytest.mark.parametrize("args, said, like_twin", [
    ([], "model white level: 1 (0-1 values: ", True),
    (["--white", "auto"], "model white level: 1 (0-1 values: ", True),
    (["--white", "1"], None, True),
    (["--white", "255"], None, False),  # forced: taken as it is told, and the result is dark
    (["-q"], None, True),
])
def test_the_white_level_is_found_unless_forced(tmp_path, photo, args, said, like_twin):
    (tmp_path / "m.onnx").write_bytes(ZERO_ONE_CLIPPED)
    proc = run("upscale", "m.onnx", "a.png", *args, cwd=tmp_path, check_code=0)
    got = read(tmp_path / "a.x2.png").astype(int)
    lines = white_lines(proc)
    if said is None:
        assert lines == []
    else:
        [line] = lines
        assert said in line and line.endswith(", adapted to 0-255 samples")
    if like_twin:
        assert numpy.abs(got - photo).max() <= 1
    else:
        assert got.max() <= 1
    assert photo.std() > 10


@pytest.mark.slow
def test_a_model_on_neither_scale_is_refused_before_any_image_is_read(tmp_path):
    (tmp_path / "m.onnx").write_bytes(resize_model(offset=0.5))  # adds half of white: matches neither
    (tmp_path / "a.png").write_bytes(b"not read: the model is refused first")
    proc = run("upscale", "m.onnx", "a.png", cwd=tmp_path, check_code=1)
    [line] = stderr_lines(proc)
    assert line.startswith("tarnwell: cannot load model m.onnx: the model's colours match neither 0-255 nor 0-1 "
                           "values: on a textured frame whose bicubic upscale has channel means (")
    assert proc.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "m.onnx"]
    # Forced, it runs as told.
    write(tmp_path / "a.png", image((4, 4, 3)))
    run("upscale", "m.onnx", "a.png", "--white", "255", cwd=tmp_path, check_code=0)
