"""Small ONNX models, as serialized bytes, for tests and benchmarks.

The upscalers take float32 NCHW input named "input" with dynamic batch, height
and width, and give "output": every pixel repeated ``scale`` times in each
direction (nearest-neighbour Resize), so expected results are easy to state.
onnx is imported only when a model is built.
"""

import numpy

OPSET = 17  # the first with LayerNormalization; ONNX Runtime 1.16 and later load it
IR_VERSION = 8
INPUT_NAME = "input"
OUTPUT_NAME = "output"


def nearest_upscale_model(scale=2, output_dtype=numpy.float32, output_channels=3, input_channels=3):
    """Upscale by ``scale`` with nearest-neighbour Resize.

    ``output_channels`` other than ``input_channels`` drops trailing channels
    or appends zero-filled ones. An output dtype other than float32 ends the
    graph in a Cast; 8- and 16-bit integer outputs are clipped to their range
    first, and fractions are truncated as ONNX Cast does.
    """
    from onnx import TensorProto, helper, numpy_helper

    out_dtype = numpy.dtype(output_dtype)
    nodes, initializers = [], []
    current = INPUT_NAME

    def add(op, inputs, constants=(), **attributes):
        nonlocal current
        for name, value in constants:
            initializers.append(numpy_helper.from_array(numpy.asarray(value), name))
        current_out = f"{op.lower()}_{len(nodes)}"
        nodes.append(helper.make_node(op, [current, *inputs], [current_out], **attributes))
        current = current_out

    if output_channels < input_channels:
        add("Slice", ["channel_start", "channel_end", "channel_axis"],
            [("channel_start", numpy.array([0], numpy.int64)),
             ("channel_end", numpy.array([output_channels], numpy.int64)),
             ("channel_axis", numpy.array([1], numpy.int64))])
    elif output_channels > input_channels:
        extra = output_channels - input_channels
        add("Pad", ["channel_pads"],
            [("channel_pads", numpy.array([0, 0, 0, 0, 0, extra, 0, 0], numpy.int64))])
    add("Resize", ["", "scales"], [("scales", numpy.array([1, 1, scale, scale], numpy.float32))],
        mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor")
    if out_dtype.kind in "iu" and out_dtype.itemsize <= 2:
        info = numpy.iinfo(out_dtype)
        add("Clip", ["clip_min", "clip_max"],
            [("clip_min", numpy.float32(info.min)), ("clip_max", numpy.float32(info.max))])
    if out_dtype != numpy.float32:
        add("Cast", [], to=helper.np_dtype_to_tensor_dtype(out_dtype))
    nodes[-1].output[0] = OUTPUT_NAME

    graph = helper.make_graph(
        nodes,
        f"nearest_x{scale}",
        [helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT, ["batch", input_channels, "height", "width"])],
        [helper.make_tensor_value_info(OUTPUT_NAME, helper.np_dtype_to_tensor_dtype(out_dtype),
                                       ["batch", output_channels, None, None])],
        initializer=initializers,
    )
    return _serialize(graph)


def float16_output_model(scale=2):
    return nearest_upscale_model(scale, output_dtype=numpy.float16)


def uint8_output_model(scale=2):
    return nearest_upscale_model(scale, output_dtype=numpy.uint8)


def int8_output_model(scale=2):
    """An output type that has no CuPy dtype in the upscaler's table."""
    return nearest_upscale_model(scale, output_dtype=numpy.int8)


def four_channel_output_model(scale=2):
    """Three channels upscaled plus a fourth that is all zeros."""
    return nearest_upscale_model(scale, output_channels=4)


def layer_norm_type_mismatch_model():
    """float32 input with a float16 LayerNormalization scale.

    ONNX Runtime refuses to create a session for it, on every provider and at
    every optimisation level, with a "Type Error" naming LayerNormalization.
    """
    return _mixed_precision_model("LayerNormalization", "layer_norm", axis=-1)


def mixed_type_add_model():
    """float32 input plus a float16 constant: refused with a "Type Error" whose
    text says the type parameter is "bound to different types"."""
    return _mixed_precision_model("Add", "add_half")


def _mixed_precision_model(op, node_name, **attributes):
    from onnx import TensorProto, helper, numpy_helper

    shape = [1, 3, 4, 4]
    half = numpy_helper.from_array(numpy.ones(shape[-1], numpy.float16), "half_constant")
    graph = helper.make_graph(
        [helper.make_node(op, [INPUT_NAME, "half_constant"], [OUTPUT_NAME], name=node_name, **attributes)],
        f"mixed_{node_name}",
        [helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info(OUTPUT_NAME, TensorProto.FLOAT, shape)],
        initializer=[half],
    )
    return _serialize(graph)


def _serialize(graph):
    from onnx import helper

    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], ir_version=IR_VERSION)
    return model.SerializeToString()
