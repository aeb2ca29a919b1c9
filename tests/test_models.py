import dataclasses

import numpy as np
import onnx
import onnxruntime
import pytest

from tarnwell import models
from tarnwell.testing import conv_models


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
])
def test_describe_reads_scale_channels_layout_type_and_size(model, expected):
    assert models.describe(model) == expected


def test_describe_runs_the_model_only_where_the_graph_does_not_tell(monkeypatch):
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
        "scale:  x3", "input:  3 channels, NCHW, float32", "size:   fixed 32 x 32"]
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
    assert models.describe(prepared) == models.ModelDescription(2, 3, "NCHW", "float32", None)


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
