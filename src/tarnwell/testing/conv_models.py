"""Small convolutional super-resolution models, as serialized ONNX bytes.

Real convolutions with seeded random weights, so a model's output depends on
every input pixel within its receptive field: ``layers`` 3x3 convolutions
with LeakyReLU, then DepthToSpace by ``scale``. The receptive field reaches
``layers`` input pixels from the output pixel's source (:func:`reach`).
"""

import numpy

from .models import INPUT_NAME, IR_VERSION, OPSET, OUTPUT_NAME

LEAK = 0.1


def reach(layers=3):
    """Input pixels on each side that an output pixel depends on."""
    return layers


def conv_upscaler(scale=2, *, layers=3, features=8, border="zeros", white=255.0, element_type=numpy.float32,
                  layout="NCHW", fixed_size=None, seed=0):
    """A x``scale`` model.

    ``border``: "zeros" pads every convolution with zeros (what most exported
    models do); "edge" repeats the frame's edge pixels once, ``layers`` deep,
    and convolves without padding. ``white``: the model's white level; the
    weights are the same for every white, and the biases scale with it, so
    models that differ only in ``white`` compute the same image (up to
    rounding) on their own scales. ``element_type`` float16 makes every tensor
    float16. ``layout`` "NHWC" takes channels-last input (with a Transpose
    inside); ``fixed_size`` (h, w) fixes the input's height and width.
    """
    from onnx import TensorProto, helper, numpy_helper

    rng = numpy.random.default_rng(seed)
    dtype = numpy.dtype(element_type)
    nodes, initializers = [], []
    current = INPUT_NAME

    def constant(name, value):
        initializers.append(numpy_helper.from_array(numpy.asarray(value, dtype), name))
        return name

    def add(op, inputs, **attributes):
        nonlocal current
        out = f"{op.lower()}_{len(nodes)}"
        nodes.append(helper.make_node(op, [current, *inputs], [out], **attributes))
        current = out

    if layout == "NHWC":
        add("Transpose", [], perm=[0, 3, 1, 2])
    if border == "edge":
        pads = numpy.array([0, 0, layers, layers, 0, 0, layers, layers], numpy.int64)
        initializers.append(numpy_helper.from_array(pads, "edge_pads"))
        add("Pad", ["edge_pads"], mode="edge")
    conv_pads = [1, 1, 1, 1] if border == "zeros" else [0, 0, 0, 0]
    channels_in = 3
    for index in range(layers):
        last = index == layers - 1
        channels_out = 3 * scale * scale if last else features
        weights = rng.normal(0.0, 1.0 / numpy.sqrt(9 * channels_in), (channels_out, channels_in, 3, 3))
        bias = rng.normal(0.0, 0.05, channels_out) * white
        add("Conv", [constant(f"w{index}", weights), constant(f"b{index}", bias)], kernel_shape=[3, 3],
            pads=conv_pads)
        channels_in = channels_out
        if not last:
            add("LeakyRelu", [], alpha=LEAK)
    add("DepthToSpace", [], blocksize=scale, mode="CRD")
    if layout == "NHWC":
        add("Transpose", [], perm=[0, 2, 3, 1])
    nodes[-1].output[0] = OUTPUT_NAME

    elem = helper.np_dtype_to_tensor_dtype(dtype)
    height, width = fixed_size if fixed_size is not None else ("height", "width")
    shape = ["batch", 3, height, width] if layout == "NCHW" else ["batch", height, width, 3]
    graph = helper.make_graph(
        nodes, f"conv_x{scale}",
        [helper.make_tensor_value_info(INPUT_NAME, elem, shape)],
        [helper.make_tensor_value_info(OUTPUT_NAME, elem, None)],
        initializer=initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], ir_version=IR_VERSION)
    return model.SerializeToString()
