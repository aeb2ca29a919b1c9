"""Fitting common ONNX super-resolution models to ModelEnlarger's convention.

ModelEnlarger feeds a model float32 NCHW RGB input on the 0-255 scale of
8-bit images and returns its output unchanged. Many published models expect
0-1 values, or float16 input; :func:`prepare` wraps such a model so that it
follows the convention, and :func:`describe` says what a model takes.

Needs the ``onnx`` package (the ``models`` extra); :func:`describe` also runs
ONNX Runtime once when the graph alone does not tell the output size.
"""

import dataclasses
import math
import os

import numpy

# Height and width of the input given to shape inference or to the probe run
# where the graph leaves them open: big enough for models that downsample
# inside, small enough to run at once.
PROBE_SIZE = 64
# Names of the nodes and tensors that prepare adds.
PREFIX = "tarnwell_prepare"
CHANNELS = 3


class ModelError(ValueError):
    """The model cannot be read, described or made to fit; the text says why."""


@dataclasses.dataclass(frozen=True)
class ModelDescription:
    """What a model takes and gives.

    ``scale``: output size over input size (an int). ``channels``: input
    channels. ``layout``: "NCHW" or "NHWC". ``element_type``: the input's
    NumPy dtype name, such as "float32". ``fixed_size``: None when height and
    width are open, else (height, width) as the graph fixes them (None for
    one that stays open).
    """

    scale: int
    channels: int
    layout: str
    element_type: str
    fixed_size: tuple = None

    def __str__(self):
        if self.fixed_size is None:
            size = "any height and width"
        else:
            size = "fixed " + " x ".join("any" if dim is None else str(dim) for dim in self.fixed_size)
        return "\n".join([
            f"scale:  x{self.scale}",
            f"input:  {self.channels} channels, {self.layout}, {self.element_type}",
            f"size:   {size}",
        ])


def describe(model):
    """Describe ``model`` (a path, str or os.PathLike, or the model's bytes).

    Shape inference on the graph, with the open input dimensions set to a
    probe size, gives the scale; where the graph is too symbolic for that,
    one run of ONNX Runtime on the CPU on a blank probe input does.
    """
    proto = _load(model)
    return _describe(proto, _input(proto))


def prepare(model, *, white=1.0):
    """Model bytes that follow ModelEnlarger's convention: float32 NCHW input
    and output, 0-255 values.

    ``white`` is the value the model takes and gives for white. Unless it is
    255, the input is multiplied by white/255 and the output by 255/white and
    clipped to 0..255 (a model's overshoot past white would otherwise be
    scaled up with it). A float16 model gets a Cast at both ends, with the
    scaling done in float32. NHWC and fixed-size models, and models that do
    not take three channels, are refused with ModelError.
    """
    if type(white) not in (int, float):
        raise TypeError(f"white must be a number, got {type(white).__name__}")
    if not (math.isfinite(white) and white > 0):
        raise ValueError(f"white must be a positive number, got {white}")
    from onnx import TensorProto, helper

    proto = _load(model)
    graph_input = _input(proto)
    description = _describe(proto, graph_input)
    if description.layout != "NCHW":
        raise ModelError("the model takes NHWC input (channels last); ModelEnlarger gives models NCHW "
                         "(channels first): export it channels-first or add a Transpose at each end")
    if description.fixed_size is not None:
        raise ModelError(f"the model takes only {_size_text(description.fixed_size)} input (fixed in the graph); "
                         "ModelEnlarger gives models whole frames or tiles of any size: export it with "
                         "dynamic height and width")
    if description.channels != CHANNELS:
        raise ModelError(f"the model takes {description.channels} input channel(s); ModelEnlarger gives "
                         f"models {CHANNELS} (RGB)")
    if description.element_type not in ("float32", "float16"):
        raise ModelError(f"the model takes {description.element_type} input; only float32 and float16 "
                         "models can be fitted")

    graph = proto.graph
    graph_output = graph.output[0]
    output_type = _element_type(graph_output)
    input_half = description.element_type == "float16"
    output_half = output_type == "float16"
    scaled = float(white) != 255.0
    opset = _default_opset(proto)

    nodes_in, nodes_out = [], []
    if scaled or input_half:
        inner = f"{PREFIX}_input"
        _rename_uses(graph, graph_input.name, inner)
        for info in graph.value_info:
            if info.name == graph_input.name:
                info.name = inner
        current = graph_input.name
        if scaled:
            current = _scale(nodes_in, current, white / 255.0, f"{PREFIX}_input_scaled" if input_half else inner)
        if input_half:
            nodes_in.append(helper.make_node("Cast", [current], [inner], to=TensorProto.FLOAT16,
                                             name=f"{PREFIX}_input_cast"))
        graph_input.type.tensor_type.elem_type = TensorProto.FLOAT
    if scaled or output_half:
        raw = f"{PREFIX}_output"
        name = graph_output.name
        _rename_uses(graph, name, raw)
        for node in graph.node:
            node.output[:] = [raw if value == name else value for value in node.output]
        for info in graph.value_info:
            if info.name == name:
                info.name = raw
        current = raw
        if output_half:
            cast_to = f"{PREFIX}_output_float" if scaled else name
            nodes_out.append(helper.make_node("Cast", [current], [cast_to], to=TensorProto.FLOAT,
                                              name=f"{PREFIX}_output_cast"))
            current = cast_to
        if scaled:
            current = _scale(nodes_out, current, 255.0 / white, f"{PREFIX}_output_scaled")
            nodes_out.extend(_clip(current, name, opset))
        graph_output.type.tensor_type.elem_type = TensorProto.FLOAT

    kept = list(graph.node)
    del graph.node[:]
    graph.node.extend(nodes_in + kept + nodes_out)
    return proto.SerializeToString()


# --- reading the graph ---------------------------------------------------------


def _load(model):
    import onnx

    if isinstance(model, (bytes, bytearray, memoryview)):
        try:
            return onnx.load_model_from_string(bytes(model))
        except Exception as error:
            raise ModelError(f"the bytes are not an ONNX model: {error}") from error
    if isinstance(model, (str, os.PathLike)):
        try:
            return onnx.load(os.fspath(model))
        except OSError as error:
            raise ModelError(f"cannot read the model file {os.fspath(model)!r}: {error}") from error
        except Exception as error:
            raise ModelError(f"{os.fspath(model)!r} is not an ONNX model: {error}") from error
    raise TypeError(f"model must be a path or bytes, got {type(model).__name__}")


def _input(proto):
    constants = {tensor.name for tensor in proto.graph.initializer}
    inputs = [value for value in proto.graph.input if value.name not in constants]
    if not inputs:
        raise ModelError("the model has no input")
    if not proto.graph.output:
        raise ModelError("the model has no output")
    return inputs[0]


def _element_type(value):
    from onnx import helper

    if not value.type.HasField("tensor_type"):
        raise ModelError(f"{value.name!r} is not a tensor")
    return numpy.dtype(helper.tensor_dtype_to_np_dtype(value.type.tensor_type.elem_type)).name


def _dims(value):
    """The dimensions as ints, None where the graph leaves one open; None if the rank is unknown."""
    tensor = value.type.tensor_type
    if not tensor.HasField("shape"):
        return None
    return [dim.dim_value if dim.HasField("dim_value") and dim.dim_value > 0 else None for dim in tensor.shape.dim]


def _describe(proto, graph_input):
    element_type = _element_type(graph_input)
    dims = _dims(graph_input)
    if dims is None or len(dims) != 4:
        raise ModelError(f"the model's input {graph_input.name!r} has {'no known' if dims is None else len(dims)} "
                         "dimensions; an image model takes four (batch, channels, height, width)")
    if dims[1] is not None and dims[1] <= 4:
        layout, channels, size = "NCHW", dims[1], (dims[2], dims[3])
    elif dims[3] is not None and dims[3] <= 4:
        layout, channels, size = "NHWC", dims[3], (dims[1], dims[2])
    else:
        raise ModelError(f"cannot tell the channel axis of the input shape {_shape_text(dims)}: "
                         "neither axis 1 nor axis 3 is a fixed count of 1 to 4 channels")
    fixed_size = None if size == (None, None) else size
    probe = [1, channels] + [PROBE_SIZE if dim is None else dim for dim in size]
    if layout == "NHWC":
        probe = [1, probe[2], probe[3], channels]
    output = _inferred_output(proto, graph_input, probe)
    if output is None:
        output = _probe_run(proto, graph_input, probe, element_type)
    spatial = (2, 3) if layout == "NCHW" else (1, 2)
    if len(output) != 4:
        raise ModelError(f"the model's output has shape {_shape_text(output)}; an image model gives four dimensions")
    ratios = {output[axis] / probe[axis] for axis in spatial}
    scale = ratios.pop()
    if ratios or scale != int(scale) or scale < 1:
        raise ModelError(f"the model turns a {_shape_text(probe)} input into {_shape_text(output)}, "
                         "not a whole multiple of its height and width")
    return ModelDescription(int(scale), channels, layout, element_type, fixed_size)


def _inferred_output(proto, graph_input, probe):
    """The first output's shape by shape inference with the input fixed to ``probe``, or None."""
    import onnx

    trial = onnx.ModelProto()
    trial.CopyFrom(proto)
    for value in trial.graph.input:
        if value.name == graph_input.name:
            del value.type.tensor_type.shape.dim[:]
            for dim in probe:
                value.type.tensor_type.shape.dim.add().dim_value = dim
    try:
        inferred = onnx.shape_inference.infer_shapes(trial, data_prop=True)
    except Exception:
        return None
    dims = _dims(inferred.graph.output[0])
    if dims is None or None in dims:
        return None
    return dims


def _probe_run(proto, graph_input, probe, element_type):
    import onnxruntime

    options = onnxruntime.SessionOptions()
    options.log_severity_level = 3
    try:
        session = onnxruntime.InferenceSession(proto.SerializeToString(), sess_options=options,
                                               providers=["CPUExecutionProvider"])
        feed = {graph_input.name: numpy.zeros(probe, numpy.dtype(element_type))}
        result = session.run([session.get_outputs()[0].name], feed)[0]
    except Exception as error:
        raise ModelError(f"the graph does not give its output size, and a probe run on a "
                         f"{_shape_text(probe)} input failed: {error}") from error
    return list(result.shape)


def _default_opset(proto):
    for entry in proto.opset_import:
        if entry.domain in ("", "ai.onnx"):
            return entry.version
    return 1


def _shape_text(dims):
    return "[" + ", ".join("?" if dim is None else str(dim) for dim in dims) + "]"


def _size_text(size):
    return " x ".join("any" if dim is None else str(dim) for dim in size)


# --- editing the graph ---------------------------------------------------------


def _rename_uses(graph, old, new):
    """Point every node that reads ``old``, in subgraphs too, at ``new``."""
    from onnx import AttributeProto

    for node in graph.node:
        node.input[:] = [new if value == old else value for value in node.input]
        for attribute in node.attribute:
            if attribute.type == AttributeProto.GRAPH:
                _rename_uses(attribute.g, old, new)
            elif attribute.type == AttributeProto.GRAPHS:
                for subgraph in attribute.graphs:
                    _rename_uses(subgraph, old, new)


def _scale(nodes, source, factor, target):
    from onnx import helper, numpy_helper

    constant = f"{target}_factor"
    nodes.append(helper.make_node("Constant", [], [constant], name=constant,
                                  value=numpy_helper.from_array(numpy.array(factor, numpy.float32))))
    nodes.append(helper.make_node("Mul", [source, constant], [target], name=target))
    return target


def _clip(source, target, opset):
    from onnx import helper, numpy_helper

    name = f"{PREFIX}_output_clip"
    if opset < 11:
        return [helper.make_node("Clip", [source], [target], name=name, min=0.0, max=255.0)]
    low, high = f"{name}_low", f"{name}_high"
    return [
        helper.make_node("Constant", [], [low], name=low, value=numpy_helper.from_array(numpy.array(0, numpy.float32))),
        helper.make_node("Constant", [], [high], name=high,
                         value=numpy_helper.from_array(numpy.array(255, numpy.float32))),
        helper.make_node("Clip", [source, low, high], [target], name=name),
    ]
