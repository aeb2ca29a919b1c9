import dataclasses
import re
import sys
import time

import numpy as np
import onnx
import onnxruntime
import pytest

from tarnwell import models
from tarnwell.testing import conv_models
from tarnwell.testing import models as test_models


def run(model_bytes, nchw):
    session = onnxruntime.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])
    return session.run(None, {session.get_inputs()[0].name: nchw})[0]


def runtime_scaled_resize():
    """x2 by a Resize whose scales are computed at run time: shape inference
    cannot tell the output size, a run can."""
    from onnx import TensorProto, helper, numpy_helper

    nodes = [
        helper.make_node("Shape", ["input"], ["shape"]),
        helper.make_node("Cast", ["shape"], ["shape_float"], to=TensorProto.FLOAT),
        helper.make_node("Div", ["shape_float", "shape_float"], ["ones"]),
        helper.make_node("Mul", ["ones", "factors"], ["scales"]),
        helper.make_node("Resize", ["input", "", "scales"], ["output"], mode="nearest"),
    ]
    graph = helper.make_graph(
        nodes, "runtime_scaled",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["n", 3, "h", "w"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, None)],
        initializer=[numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "factors")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
    return model.SerializeToString()


def graph_model(nodes, inputs, initializers=(), output="output"):
    from onnx import TensorProto, helper, numpy_helper

    graph = helper.make_graph(
        nodes, "probe_fixture",
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape) for name, shape in inputs],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, None)],
        initializer=[numpy_helper.from_array(np.asarray(value), name) for name, value in initializers])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8).SerializeToString()


def resize_model(scales=(2, 2), *, white=255.0, offset=0.0, clip=False, mode="cubic"):
    """An upscaler by Resize on the scale of ``white``: ``offset`` (a fraction of
    white) added after, and the result clipped to 0..white if ``clip``."""
    from onnx import helper

    nodes = [helper.make_node("Resize", ["input", "", "scales"], ["resized"], mode=mode),
             helper.make_node("Add", ["resized", "offset"], ["output" if not clip else "shifted"])]
    initializers = [("scales", np.array([1, 1, *scales], np.float32)), ("offset", np.float32(offset * white))]
    if clip:
        nodes.append(helper.make_node("Clip", ["shifted", "low", "high"], ["output"]))
        initializers += [("low", np.float32(0)), ("high", np.float32(white))]
    return graph_model(nodes, [("input", ["n", 3, "h", "w"])], initializers)


def endless_loop_model(trips=10**12):
    """x2, after a Loop that passes the frame through ``trips`` times."""
    from onnx import TensorProto, helper

    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]), helper.make_node("Identity", ["x_in"], ["x_out"])],
        "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("x_in", TensorProto.FLOAT, None)],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("x_out", TensorProto.FLOAT, None)])
    nodes = [helper.make_node("Loop", ["trips", "cond", "input"], ["looped"], body=body),
             helper.make_node("Resize", ["looped", "", "scales"], ["output"], mode="nearest")]
    return graph_model(nodes, [("input", ["n", 3, "h", "w"])],
                       [("trips", np.array(trips, np.int64)), ("cond", np.array(True)),
                        ("scales", np.array([1, 1, 2, 2], np.float32))])


def two_input_model():
    from onnx import helper

    return graph_model([helper.make_node("Add", ["input", "extra"], ["output"])],
                       [("input", ["n", 3, "h", "w"]), ("extra", ["n", 3, "h", "w"])])


def rank3_model():
    from onnx import helper

    return graph_model([helper.make_node("Identity", ["input"], ["output"])], [("input", [3, "h", "w"])])


def failing_reshape_model():
    """Loads, and fails at run time: a 64x64 frame cannot be reshaped to 5 x -1."""
    from onnx import helper

    return graph_model([helper.make_node("Reshape", ["input", "shape"], ["output"])],
                       [("input", ["n", 3, "h", "w"])], [("shape", np.array([5, 7, -1], np.int64))])


@pytest.fixture
def frame():
    return np.random.default_rng(3).uniform(0, 255, (1, 3, 20, 24)).astype(np.float32)


# --- describe ----------------------------------------------------------------------------


@pytest.mark.parametrize("model, expected", [
    (conv_models.conv_upscaler(2), models.ModelDescription(2, 3, "NCHW", "float32", None)),
    (conv_models.conv_upscaler(3, element_type=np.float16), models.ModelDescription(3, 3, "NCHW", "float16", None)),
    (conv_models.conv_upscaler(2, layout="NHWC"), models.ModelDescription(2, 3, "NHWC", "float32", None)),
    (conv_models.conv_upscaler(4, fixed_size=(48, 40)), models.ModelDescription(4, 3, "NCHW", "float32", (48, 40))),
    (runtime_scaled_resize(), models.ModelDescription(2, 3, "NCHW", "float32", None)),
], ids=["x2", "float16", "NHWC", "fixed", "runtime-scaled"])
def test_describe_reads_scale_channels_layout_type_and_size(model, expected):
    assert dataclasses.replace(models.describe(model), white=None) == expected


@pytest.mark.parametrize("model, white", [
    (resize_model(white=1.0, clip=True), "^1 \\(0-1 values: colour within 0.0 levels"),
    (resize_model(offset=0.02), "^255 \\(0-255 values: colour within 5.1 levels"),
    (test_models.nearest_upscale_model(2), "^either 255 or 1.0"),
    (conv_models.conv_upscaler(2, white=1.0), "^not found: the model's colours match neither"),
    (conv_models.conv_upscaler(2, element_type=np.float16, white=1.0), "^not found: the model's colours"),
    (conv_models.conv_upscaler(2, layout="NHWC"), "^not probed: the model takes NHWC input"),
], ids=["0-1", "0-255", "either", "garbage", "float16 garbage", "NHWC"])
def test_describe_says_the_white_level_it_finds(model, white):
    lines = str(models.describe(model)).splitlines()
    assert lines[-1].startswith("white:  ")
    assert re.search(white, lines[-1][len("white:  "):])


def test_describe_probes_the_scale_only_where_the_graph_does_not_tell(monkeypatch):
    runs = []
    probe = models._probe_run
    monkeypatch.setattr(models, "_probe_run", lambda *args: runs.append(args[2]) or probe(*args))

    models.describe(conv_models.conv_upscaler(2))
    assert runs == []
    models.describe(runtime_scaled_resize())
    assert runs == [[1, 3, models.PROBE_SIZE, models.PROBE_SIZE]]


def test_describe_takes_paths_and_reads_as_lines(tmp_path):
    path = tmp_path / "x3.onnx"
    path.write_bytes(conv_models.conv_upscaler(3, fixed_size=(32, 32)))

    description = models.describe(path)

    assert models.describe(str(path)) == description
    assert str(description).splitlines() == [
        "scale:  x3", "input:  3 channels, NCHW, float32", "size:   fixed 32 x 32",
        "white:  not probed: the model takes only 32 x 32 input (fixed in the graph); ModelEnlarger gives models "
        "whole frames or tiles of any size: export it with dynamic height and width"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        description.scale = 2


@pytest.mark.parametrize("model, error, text", [
    (b"not a model", models.ModelError, "not an ONNX model"),
    ("/no/such/model.onnx", models.ModelError, "cannot read the model file '/no/such/model.onnx'"),
    (42, TypeError, "model must be a path or bytes, got int"),
])
def test_unreadable_models_are_refused(model, error, text):
    with pytest.raises(error, match=text):
        models.describe(model)


# --- prepare -----------------------------------------------------------------------------


@pytest.mark.parametrize("element_type, white, tolerance, typed_graph", [
    (np.float32, 1.0, 1e-3, False),
    (np.float16, 255.0, 1.0, False),
    (np.float16, 1.0, 1.0, False),
    (np.float16, 1.0, 1.0, True),  # every inner tensor's type recorded in the graph, as exporters often do
])
def test_prepared_models_give_what_their_float32_0_to_255_twins_give(frame, element_type, white, tolerance,
                                                                     typed_graph):
    twin = conv_models.conv_upscaler(2, white=255.0)
    model = conv_models.conv_upscaler(2, white=white, element_type=element_type)
    if typed_graph:
        model = onnx.shape_inference.infer_shapes(onnx.load_model_from_string(model)).SerializeToString()

    prepared = models.prepare(model, white=white)

    expected = run(twin, frame)
    if white != 255.0:
        expected = np.clip(expected, 0, 255)
    result = run(prepared, frame)
    assert result.dtype == np.float32
    np.testing.assert_allclose(result, expected, rtol=1e-2 if element_type == np.float16 else 1e-5, atol=tolerance)
    assert dataclasses.replace(models.describe(prepared), white=None) == models.ModelDescription(
        2, 3, "NCHW", "float32", None)


def test_a_prepared_float16_model_runs_in_the_upscaler(upscaler_module, host_runtime, frame):
    cp = host_runtime
    model = conv_models.conv_upscaler(2, element_type=np.float16)
    image = np.ascontiguousarray(frame[0].transpose(1, 2, 0)[:, :, ::-1]).round().astype(np.uint8)
    with pytest.raises(Exception, match="Unexpected input data type"):
        upscaler_module.ModelEnlarger(model_bytes=model).get(cp.asarray(image))

    result = upscaler_module.ModelEnlarger(model_bytes=models.prepare(model, white=255.0)).get(cp.asarray(image))

    expected = run(conv_models.conv_upscaler(2), image[:, :, ::-1].transpose(2, 0, 1)[None].astype(np.float32))
    assert result.dtype == np.float32
    np.testing.assert_allclose(cp.asnumpy(result), expected[0].transpose(1, 2, 0)[:, :, ::-1], rtol=1e-2, atol=1.0)


def test_a_model_already_on_the_convention_is_left_as_it_is(frame):
    model = conv_models.conv_upscaler(2)

    prepared = models.prepare(model, white=255)

    np.testing.assert_array_equal(run(prepared, frame), run(model, frame))
    assert len(onnx.load_model_from_string(prepared).graph.node) == len(onnx.load_model_from_string(model).graph.node)


@pytest.mark.parametrize("model, text", [
    (conv_models.conv_upscaler(2, layout="NHWC"), "NHWC input.*channels last.*NCHW"),
    (conv_models.conv_upscaler(2, fixed_size=(64, 64)), "only 64 x 64 input.*fixed in the graph.*dynamic height"),
])
def test_prepare_refuses_models_that_cannot_fit_and_says_why(model, text):
    with pytest.raises(models.ModelError, match=text):
        models.prepare(model)


@pytest.mark.parametrize("white, error", [(0, ValueError), (-1.0, ValueError), (float("nan"), ValueError),
                                          ("1", TypeError), (True, TypeError)])
def test_prepare_refuses_a_bad_white_level(white, error):
    with pytest.raises(error, match="white must be"):
        models.prepare(conv_models.conv_upscaler(2), white=white)


# --- the scale probe and the checks before upscaling ---------------------------------------


@pytest.mark.parametrize("model, scale", [
    (test_models.nearest_upscale_model(2), 2),
    (test_models.nearest_upscale_model(1), 1),
    (test_models.four_channel_output_model(4), 4),
    (runtime_scaled_resize(), 2),
], ids=["x2", "x1", "four channels out", "runtime-scaled"])
def test_probe_scale_reads_the_scale_of_models_the_upscaler_can_feed(model, scale, tmp_path):
    path = tmp_path / "model.onnx"
    path.write_bytes(model)
    assert models.probe_scale(model) == scale
    assert models.probe_scale(path) == scale


@pytest.mark.parametrize("model, text", [
    (resize_model((0.01, 0.01), mode="nearest"), "a 64x64 frame into 0x0: scale x0, below 1"),
    (resize_model((0.5, 0.5), mode="nearest"), "a 64x64 frame into 32x32: scale x0.5, below 1"),
    (resize_model((1.5, 1.5), mode="nearest"), "a 64x64 frame into 96x96: scale x1.5, not a whole number"),
    (resize_model((2, 3), mode="nearest"), "a 64x64 frame into 192x128: not the same scale across and down"),
    (test_models.nearest_upscale_model(2, output_channels=1), "into 128x128 of 1 channel\\(s\\); an upscaler gives 3"),
    (test_models.nearest_upscale_model(2, output_channels=2), "into 128x128 of 2 channel\\(s\\)"),
], ids=["scale 0", "below 1", "fraction", "uneven", "1 channel", "2 channels"])
def test_probe_results_that_make_no_sense_are_refused_with_the_reason(model, text):
    with pytest.raises(models.ModelError, match=text):
        models.probe_scale(model)


@pytest.mark.parametrize("model, text", [
    (conv_models.conv_upscaler(2, layout="NHWC"), "NHWC input \\(channels last\\).*add a Transpose"),
    (conv_models.conv_upscaler(2, fixed_size=(64, 64)), "only 64 x 64 input \\(fixed in the graph\\).*dynamic height"),
    (conv_models.conv_upscaler(2, element_type=np.float16), "float16 input; ModelEnlarger feeds float32: "
                                                            "tarnwell.models.prepare"),
    (test_models.nearest_upscale_model(2, input_channels=1), "takes 1 input channel\\(s\\); ModelEnlarger gives "
                                                             "models 3"),
    (two_input_model(), "takes 2 inputs \\('input', 'extra'\\); ModelEnlarger feeds one"),
    (rank3_model(), "has shape \\[3, h, w\\]; ModelEnlarger feeds four dimensions"),
    (graph_model([onnx.helper.make_node("Identity", ["input"], ["output"])], [("input", [4, 3, "h", "w"])]),
     "batches of exactly 4 frames; ModelEnlarger feeds one at a time"),
], ids=["NHWC", "fixed size", "float16", "grey", "two inputs", "rank 3", "batch of 4"])
def test_models_the_upscaler_cannot_feed_are_refused_with_the_way_out(model, text):
    with pytest.raises(models.ModelError, match=text):
        models.probe_scale(model)


def test_the_runtimes_refusals_are_kept_whole():
    model = failing_reshape_model()
    session = onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])
    with pytest.raises(Exception) as direct:
        session.run(None, {"input": np.zeros((1, 3, models.PROBE_SIZE, models.PROBE_SIZE), np.float32)})
    with pytest.raises(models.ModelError) as probed:
        models.probe_scale(model)
    assert str(direct.value) in str(probed.value)

    with pytest.raises(models.ModelError) as loading:
        models.probe_scale(test_models.mixed_type_add_model())
    assert "Type Error" in str(loading.value) and "bound to different types" in str(loading.value)


def test_the_scale_probe_does_not_need_onnx(monkeypatch, tmp_path):
    path = tmp_path / "x3.onnx"
    path.write_bytes(test_models.nearest_upscale_model(3))
    monkeypatch.setitem(sys.modules, "onnx", None)  # import onnx now raises ImportError

    assert models.probe_scale(path) == 3


def test_the_scale_probe_runs_on_a_cpu_session_not_the_gpu_one(upscaler_module, monkeypatch):
    from tarnwell import pipeline

    sessions = []
    made = onnxruntime.InferenceSession

    def recording(*args, **kwargs):
        sessions.append(kwargs.get("providers"))
        return made(*args, **kwargs)

    monkeypatch.setattr(onnxruntime, "InferenceSession", recording)
    assert pipeline.model_scale(test_models.nearest_upscale_model(2)) == 2
    assert sessions == [["CPUExecutionProvider"]]


def test_tiles_that_make_no_sense_are_refused_with_the_same_reason(host_runtime, upscaler_module):
    from tarnwell.upscale import tiled

    enlarger = upscaler_module.ModelEnlarger(model_bytes=resize_model((1.5, 1.5), mode="nearest"))
    with pytest.raises(models.ModelError, match="a 16x16 frame into 24x24: scale x1.5, not a whole number"):
        tiled.upscale(enlarger, host_runtime.zeros((16, 16, 3), np.uint8), tile=16, overlap=2)


# --- every probe run is bounded -------------------------------------------------------------


@pytest.mark.parametrize("probe", [models.probe_scale, models.find_white, models.describe],
                         ids=["scale", "white", "describe"])
def test_a_model_that_does_not_finish_is_stopped_with_the_bound(probe):
    started = time.monotonic()
    with pytest.raises(models.ModelError, match="^the model did not finish a 64x64 probe in 0.3 s$"):
        probe(endless_loop_model(), timeout=0.3)
    assert time.monotonic() - started < 10


def test_a_bounded_model_that_finishes_in_time_is_probed():
    assert models.probe_scale(endless_loop_model(trips=3), timeout=30) == 2


@pytest.mark.parametrize("timeout, error", [(0, ValueError), (-1, ValueError), (float("inf"), ValueError),
                                            ("1", TypeError), (True, TypeError)])
def test_a_bad_bound_is_refused(timeout, error):
    with pytest.raises(error, match="timeout must be"):
        models.probe_scale(test_models.nearest_upscale_model(2), timeout=timeout)


# --- the white level ------------------------------------------------------------------------


@pytest.mark.parametrize("model, white", [
    (resize_model(white=1.0, clip=True), 1.0),
    (resize_model(white=1.0, offset=0.05, clip=True), 1.0),
    (resize_model(offset=0.02), 255.0),
    (resize_model(offset=0.02, clip=True), 255.0),
    (test_models.nearest_upscale_model(2), None),
], ids=["0-1 clipped", "0-1 brighter", "0-255", "0-255 clipped", "either"])
def test_find_white_keeps_the_convention_closer_to_a_bicubic_upscale(model, white):
    found = models.find_white(model)
    assert found.white == white
    if white is not None:
        assert min(found.off_255, found.off_1) <= models.MATCH_LEVELS < max(found.off_255, found.off_1)


@pytest.mark.parametrize("model", [
    conv_models.conv_upscaler(2, white=1.0),  # random weights: its colours have nothing to do with the input's
    resize_model(white=1.0, offset=0.5, clip=True),
    graph_model([onnx.helper.make_node("Resize", ["input", "", "scales"], ["resized"]),
                 onnx.helper.make_node("Div", ["resized", "zero"], ["output"])],
                [("input", ["n", 3, "h", "w"])],
                [("scales", np.array([1, 1, 2, 2], np.float32)), ("zero", np.float32(0))]),
], ids=["random weights", "far too bright", "infinite"])
def test_find_white_refuses_a_model_that_matches_neither(model):
    with pytest.raises(models.ModelError, match="match neither 0-255 nor 0-1 values.*bicubic upscale has channel "
                                                "means \\(\\d+\\.\\d, \\d+\\.\\d, \\d+\\.\\d\\)"):
        models.find_white(model)


def test_the_white_found_prepares_a_model_to_the_convention(frame):
    model = resize_model(white=1.0, offset=0.02, clip=True)

    prepared = models.prepare(model, white=models.find_white(model).white)

    np.testing.assert_allclose(run(prepared, frame), run(resize_model(offset=0.02, clip=True), frame), rtol=1e-5,
                               atol=1e-3)
    assert models.find_white(prepared).white == 255.0


# --- external data ----------------------------------------------------------------------------


@pytest.fixture
def external_model(tmp_path):
    """A x2 model whose weights sit in a file beside it; the folder is not the working directory."""
    folder = tmp_path / "weights"
    folder.mkdir()
    proto = onnx.load_model_from_string(conv_models.conv_upscaler(2))
    onnx.save_model(proto, str(folder / "x2.onnx"), save_as_external_data=True, location="x2.data", size_threshold=0)
    return folder / "x2.onnx"


def test_a_model_with_external_data_is_read_in_and_upscales(host_runtime, upscaler_module, external_model, frame):
    from tarnwell import pipeline

    # From bytes the runtime cannot reach the data beside the model (its words differ by release).
    with pytest.raises(Exception, match="External data path|model_path must not be empty"):
        upscaler_module.ModelEnlarger(model_path=str(external_model))

    enlarger = pipeline.make_enlarger(pipeline.load_model(external_model))

    image = np.ascontiguousarray(frame[0].transpose(1, 2, 0)[:, :, ::-1])
    expected = run(conv_models.conv_upscaler(2), frame)[0].transpose(1, 2, 0)[:, :, ::-1]
    np.testing.assert_allclose(host_runtime.asnumpy(enlarger.get(host_runtime.asarray(image))), expected,
                               rtol=1e-5, atol=1e-3)
    assert models.probe_scale(external_model) == 2
    assert pipeline.load_model(external_model, white=255.0) == pipeline.load_model(external_model)


def _point_outside(path):
    proto = onnx.load(str(path), load_external_data=False)
    for tensor in proto.graph.initializer:
        for entry in tensor.external_data:
            if entry.key == "location":
                entry.value = "../x2.data"
    (path.parent.parent / "x2.data").write_bytes((path.parent / "x2.data").read_bytes())
    onnx.save(proto, str(path))


@pytest.mark.parametrize("spoil, text", [
    (lambda path: (path.parent / "x2.data").unlink(), "cannot read the external data of .*x2.onnx"),
    (_point_outside, "cannot read the external data of .*points outside the directory"),
    (lambda path: setattr(models, "PROTOBUF_LIMIT", 1000), "with its external data is 0.0 GiB; .* less than 2 GiB"),
], ids=["missing", "outside its folder", "too large"])
def test_external_data_that_cannot_be_read_in_is_refused(external_model, monkeypatch, spoil, text):
    monkeypatch.setattr(models, "PROTOBUF_LIMIT", models.PROTOBUF_LIMIT)
    spoil(external_model)
    with pytest.raises(models.ModelError, match=text):
        models.read_model(external_model)


# --- float16 for speed ----------------------------------------------------------------------


def test_to_half_computes_in_float16_and_keeps_float32_at_both_ends(frame, tmp_path):
    model = conv_models.conv_upscaler(2, layers=4, features=16)
    path = tmp_path / "x2.onnx"
    path.write_bytes(model)

    half = models.to_half(path)

    proto = onnx.load_model_from_string(half)
    assert {tensor.data_type for tensor in proto.graph.initializer} == {onnx.TensorProto.FLOAT16}
    assert models.describe(half).element_type == "float32"
    result, expected = run(half, frame), run(model, frame)
    assert result.dtype == np.float32
    # float16 keeps 11 significant bits: within 1% of the value, or half a level of 255 near zero
    np.testing.assert_allclose(result, expected, rtol=1e-2, atol=0.5)
    assert not np.array_equal(result, expected)


def test_to_half_refuses_a_model_that_is_not_float32():
    with pytest.raises(models.ModelError, match="takes float16 input; only a float32 model can be made float16"):
        models.to_half(conv_models.conv_upscaler(2, element_type=np.float16))
