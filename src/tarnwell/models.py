"""Fitting common ONNX super-resolution models to ModelEnlarger's convention.

ModelEnlarger feeds a model float32 NCHW RGB input on the 0-255 scale of
8-bit images and returns its output unchanged. Many published models expect
0-1 values, or float16 input; :func:`prepare` wraps such a model so that it
follows the convention, and :func:`describe` says what a model takes.

Before upscaling, :func:`probe_scale` checks that ModelEnlarger can feed the
model and reads its scale, :func:`find_white` finds its white level, and
:func:`read_model` reads a model file, external data included. Those probes
run on a CPU session of ONNX Runtime, never on the GPU (where one run costs a
cuDNN algorithm search or a TensorRT engine build), each bounded in time.
:func:`to_half` makes a float16 copy of a float32 model.

:func:`probe_scale` and :func:`scale_of` need only ONNX Runtime; the rest
needs the ``onnx`` package (the ``models`` extra) too.
"""

import dataclasses
import math
import os
import threading

import numpy

# Height and width of the input given to shape inference or to the probe runs
# where the graph leaves them open: big enough for models that downsample
# inside, small enough to run at once.
PROBE_SIZE = 64
# Seconds a probe run may take before it is stopped; a large model does a
# 64x64 frame on a CPU in well under one.
PROBE_TIMEOUT = 60.0
# find_white: a convention matches when the result's mean of each colour
# channel is within MATCH_LEVELS (of 255) of a bicubic upscale's; the two
# conventions are the same when their means differ by at most SAME_LEVELS.
MATCH_LEVELS = 16.0
SAME_LEVELS = 1.0
# Protocol buffers cannot serialize a message of 2 GiB or more.
PROTOBUF_LIMIT = 2**31 - 1
# Names of the nodes and tensors that prepare adds.
PREFIX = "tarnwell_prepare"
CHANNELS = 3


class ModelError(ValueError):
    """The model cannot be read, described or made to fit; the text says why."""


@dataclasses.dataclass(frozen=True)
class WhiteLevel:
    """What :func:`find_white` found.

    ``white``: 255.0 or 1.0, the value the model takes and gives for white;
    None when the model gives the same either way (it needs no preparing).
    ``off_255`` and ``off_1``: how far each convention's result is from a
    bicubic upscale of the probe frame, as the largest difference of a colour
    channel's mean, in levels of 255.
    """

    white: float
    off_255: float
    off_1: float

    def __str__(self):
        if self.white is None:
            return "either 255 or 1.0 (the model gives the same for 0-255 and 0-1 values)"
        taken, other = (self.off_255, self.off_1) if self.white == 255.0 else (self.off_1, self.off_255)
        scale = "0-255" if self.white == 255.0 else "0-1"
        return (f"{self.white:g} ({scale} values: colour within {taken:.1f} levels of a bicubic upscale, "
                f"against {other:.1f} the other way)")


@dataclasses.dataclass(frozen=True)
class ModelDescription:
    """What a model takes and gives.

    ``scale``: output size over input size (an int). ``channels``: input
    channels. ``layout``: "NCHW" or "NHWC". ``element_type``: the input's
    NumPy dtype name, such as "float32". ``fixed_size``: None when height and
    width are open, else (height, width) as the graph fixes them (None for
    one that stays open). ``white``: the :class:`WhiteLevel` found by probing,
    or a str saying why it could not be found.
    """

    scale: int
    channels: int
    layout: str
    element_type: str
    fixed_size: tuple = None
    white: object = None

    def __str__(self):
        if self.fixed_size is None:
            size = "any height and width"
        else:
            size = "fixed " + " x ".join("any" if dim is None else str(dim) for dim in self.fixed_size)
        lines = [
            f"scale:  x{self.scale}",
            f"input:  {self.channels} channels, {self.layout}, {self.element_type}",
            f"size:   {size}",
        ]
        if self.white is not None:
            lines.append(f"white:  {self.white}")
        return "\n".join(lines)


def describe(model, *, timeout=PROBE_TIMEOUT):
    """Describe ``model`` (a path, str or os.PathLike, or the model's bytes).

    Shape inference on the graph, with the open input dimensions set to a
    probe size, gives the scale; where the graph is too symbolic for that,
    one run of ONNX Runtime on the CPU on a blank probe input does. The white
    level comes from :func:`find_white` (on the model fitted to float32 input
    if it takes float16); where that cannot run or finds neither convention,
    ``white`` says why. ``timeout`` bounds each probe run.
    """
    _check_timeout(timeout)
    proto = _load(model)
    description = _describe(proto, _input(proto), timeout)
    if description.layout != "NCHW" or description.fixed_size is not None or description.channels != CHANNELS:
        white = "not probed: " + _unfit_reason(description)
    else:
        data = proto.SerializeToString()
        try:
            if description.element_type == "float16":
                data = prepare(data, white=255.0)
            white = find_white(data, timeout=timeout)
        except ModelError as error:
            white = f"not found: {error}"
    return dataclasses.replace(description, white=white)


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
    description = _describe(proto, graph_input, PROBE_TIMEOUT)
    reason = _unfit_reason(description)
    if reason:
        raise ModelError(reason)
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


# --- probing the model as ModelEnlarger feeds it -------------------------------


def read_model(path):
    """The bytes of the model file at ``path``, ready to hand to ModelEnlarger.

    ModelEnlarger gives ONNX Runtime the model as bytes, and from bytes the
    runtime cannot find tensors stored in files beside the model (external
    data). So a model with external data comes back with that data read in
    from the model's folder; one whose whole size would reach the 2 GiB that
    protocol buffers can hold is refused with ModelError. OSError when the
    file cannot be read. Needs ``onnx`` only for a model with external data.
    """
    path = os.fspath(path)
    with open(path, "rb") as file:
        data = file.read()
    try:
        import onnx
        from onnx.external_data_helper import load_external_data_for_model, uses_external_data
    except ImportError:
        return data
    try:
        proto = onnx.load_model_from_string(data)
    except Exception:
        return data  # not for us to judge: the runtime says what is wrong with it
    tensors = [tensor for tensor in _all_tensors(proto.graph) if uses_external_data(tensor)]
    if not tensors:
        return data
    try:
        load_external_data_for_model(proto, os.path.dirname(os.path.abspath(path)))
    except Exception as error:
        raise ModelError(f"cannot read the external data of {path!r}: {error}") from error
    size = proto.ByteSize()
    if size > PROTOBUF_LIMIT:
        raise ModelError(f"{path!r} with its external data is {size / 2**30:.1f} GiB; a model is handed to "
                         "ONNX Runtime in memory, as one protocol buffer, which holds less than 2 GiB")
    return proto.SerializeToString()


def probe_scale(model, *, timeout=PROBE_TIMEOUT):
    """The scale (an int) of ``model`` (bytes, or a path read by :func:`read_model`),
    after checking that ModelEnlarger can feed it. Call it when planning, before any image.

    The model must take one float32 NCHW input of three channels with open
    height and width; NHWC, fixed-size, float16 and other models are refused
    with ModelError saying why and what to do. Then one run on a blank
    ``PROBE_SIZE`` x ``PROBE_SIZE`` frame, on a CPU session, gives the output
    size, which :func:`scale_of` checks. ``timeout`` (seconds) bounds the run.
    Given an ONNX Runtime session instead, the checks and the run use it.
    """
    _check_timeout(timeout)
    session = model if callable(getattr(model, "get_inputs", None)) else _cpu_session(model)
    _check_feedable(session)
    return _scale_on(session, timeout)


def _scale_on(session, timeout):
    probe = numpy.zeros((1, CHANNELS, PROBE_SIZE, PROBE_SIZE), numpy.float32)
    shape = _bounded_run(session, {session.get_inputs()[0].name: probe}, timeout).shape
    if len(shape) != 4:
        raise ModelError(f"the model turned a {PROBE_SIZE}x{PROBE_SIZE} frame into shape {tuple(shape)}; "
                         "an image model gives four dimensions (batch, channels, height, width)")
    return scale_of(PROBE_SIZE, PROBE_SIZE, shape[2], shape[3], shape[1])


def scale_of(height, width, out_height, out_width, out_channels):
    """The scale of a model that turned a ``height`` x ``width`` frame into an
    ``out_height`` x ``out_width`` one of ``out_channels`` channels.

    ModelError unless the scale is the same whole number, at least 1, in both
    directions and the output has at least three channels.
    """
    given = f"the model turned a {width}x{height} frame into {out_width}x{out_height}"
    if out_channels < CHANNELS:
        raise ModelError(f"{given} of {out_channels} channel(s); an upscaler gives {CHANNELS} (RGB)")
    if out_height * width != out_width * height:
        raise ModelError(f"{given}: not the same scale across and down")
    scale = out_height / height
    if scale < 1:
        raise ModelError(f"{given}: scale x{scale:g}, below 1")
    if scale != int(scale):
        raise ModelError(f"{given}: scale x{scale:g}, not a whole number")
    return int(scale)


def find_white(model, *, timeout=PROBE_TIMEOUT):
    """The white level of ``model`` (bytes or a path), as a :class:`WhiteLevel`.

    A small textured frame goes through the model (on a CPU session, fed as
    ModelEnlarger feeds it) in both conventions: 0-255 values as they are,
    and 0-1 values with the result times 255. The one whose result is closer
    to a bicubic upscale of the frame in brightness and colour (each colour
    channel's mean) wins, if it is within ``MATCH_LEVELS``; a model whose two
    results are within ``SAME_LEVELS`` of each other needs nothing (white
    None). ModelError when neither convention matches, with the figures.
    ``timeout`` bounds each of the two runs.
    """
    import cv2

    _check_timeout(timeout)
    session = _cpu_session(model)
    _check_feedable(session)
    frame = _textured_frame()
    scale = _scale_on(session, timeout)
    reference = cv2.resize(frame, (PROBE_SIZE * scale, PROBE_SIZE * scale), interpolation=cv2.INTER_CUBIC)
    name = session.get_inputs()[0].name
    nchw = frame.transpose(2, 0, 1)[None]
    means = {}
    for white in (255.0, 1.0):
        result = _bounded_run(session, {name: numpy.ascontiguousarray(nchw * numpy.float32(white / 255.0))}, timeout)
        with numpy.errstate(all="ignore"):
            means[white] = result[0, :CHANNELS].astype(numpy.float64).mean(axis=(1, 2)) * (255.0 / white)
    target = reference.astype(numpy.float64).mean(axis=(0, 1))
    off = {white: _distance(mean, target) for white, mean in means.items()}
    same = _distance(means[255.0], means[1.0]) <= SAME_LEVELS
    best = min(off, key=off.get)
    if off[best] > MATCH_LEVELS:
        raise ModelError(
            "the model's colours match neither 0-255 nor 0-1 values: on a textured frame whose bicubic "
            f"upscale has channel means {_levels(target)}, it gives {_levels(means[255.0])} fed 0-255 and "
            f"{_levels(means[1.0])} fed 0-1 (times 255)")
    return WhiteLevel(None if same else best, off[255.0], off[1.0])


def to_half(model):
    """A copy of the float32 ``model`` (bytes or a path) that keeps its weights
    and computes in float16, with float32 input and output as before.

    Made with ONNX Runtime's float16 converter; operators without float16
    kernels stay float32 behind casts. Results differ from the float32
    model's by float16 rounding (relative error near 1e-3 per operation).
    """
    from onnxruntime.transformers.float16 import convert_float_to_float16

    proto = _load(model if isinstance(model, (bytes, bytearray, memoryview)) else read_model(model))
    element_type = _element_type(_input(proto))
    if element_type != "float32":
        raise ModelError(f"the model takes {element_type} input; only a float32 model can be made float16")
    try:
        half = convert_float_to_float16(proto, keep_io_types=True)
    except Exception as error:
        raise ModelError(f"the float16 converter refused the model: {error}") from error
    return half.SerializeToString()


def _check_timeout(timeout):
    if type(timeout) not in (int, float):
        raise TypeError(f"timeout must be a number of seconds, got {type(timeout).__name__}")
    if not (math.isfinite(timeout) and timeout > 0):
        raise ValueError(f"timeout must be a positive number of seconds, got {timeout}")


def _cpu_session(model):
    import onnxruntime

    if not isinstance(model, (bytes, bytearray, memoryview)):
        model = read_model(model)
    options = onnxruntime.SessionOptions()
    options.log_severity_level = 4  # the refusal comes back in the exception; the log would say it twice
    try:
        return onnxruntime.InferenceSession(bytes(model), sess_options=options, providers=["CPUExecutionProvider"])
    except Exception as error:
        raise ModelError(f"ONNX Runtime cannot load the model: {error}") from error


def _bounded_run(session, feed, timeout):
    """The first output of one run, stopped through the run's terminate flag
    after ``timeout`` seconds (the runtime looks at it between operators)."""
    import onnxruntime

    run_options = onnxruntime.RunOptions()
    run_options.log_severity_level = 4
    stopped = threading.Event()

    def stop():
        stopped.set()
        run_options.terminate = True

    timer = threading.Timer(timeout, stop)
    timer.daemon = True
    timer.start()
    try:
        return session.run([session.get_outputs()[0].name], feed, run_options)[0]
    except Exception as error:
        if stopped.is_set():
            raise ModelError(f"the model did not finish a {PROBE_SIZE}x{PROBE_SIZE} probe in {timeout:g} s") from None
        raise ModelError(f"ONNX Runtime refused a {PROBE_SIZE}x{PROBE_SIZE} probe run: {error}") from error
    finally:
        timer.cancel()


def _check_feedable(session):
    """ModelError with the reason and the way out unless ModelEnlarger can feed the session's model."""
    inputs = session.get_inputs()
    if len(inputs) != 1:
        names = ", ".join(repr(value.name) for value in inputs)
        raise ModelError(f"the model takes {len(inputs)} inputs ({names}); ModelEnlarger feeds one, the image")
    shape = list(inputs[0].shape)
    if len(shape) != 4:
        raise ModelError(f"the model's input {inputs[0].name!r} has shape {_shape_text(shape)}; ModelEnlarger "
                         "feeds four dimensions (batch, channels, height, width)")
    dims = [dim if isinstance(dim, int) and dim > 0 else None for dim in shape]
    if dims[0] not in (None, 1):
        raise ModelError(f"the model takes batches of exactly {dims[0]} frames; ModelEnlarger feeds one at a time: "
                         "export it with a batch of 1 or a dynamic batch")
    if dims[3] is not None and dims[3] <= 4 and (dims[1] is None or dims[1] > 4):
        raise ModelError(_nhwc_reason())
    if dims[1] is not None and dims[1] != CHANNELS:
        raise ModelError(_channels_reason(dims[1]))
    if dims[2] is not None or dims[3] is not None:
        raise ModelError(_fixed_reason((dims[2], dims[3])))
    if inputs[0].type == "tensor(float16)":
        raise ModelError("the model takes float16 input; ModelEnlarger feeds float32: tarnwell.models.prepare"
                         "(model, white=...) puts a cast at both ends")
    if inputs[0].type != "tensor(float)":
        raise ModelError(f"the model takes {inputs[0].type} input; ModelEnlarger feeds tensor(float) (float32)")


def _unfit_reason(description):
    """Why ModelEnlarger cannot feed a model so described, or "" if it can (given float input)."""
    if description.layout != "NCHW":
        return _nhwc_reason()
    if description.fixed_size is not None:
        return _fixed_reason(description.fixed_size)
    if description.channels != CHANNELS:
        return _channels_reason(description.channels)
    return ""


def _nhwc_reason():
    return ("the model takes NHWC input (channels last); ModelEnlarger gives models NCHW "
            "(channels first): export it channels-first or add a Transpose at each end")


def _fixed_reason(size):
    return (f"the model takes only {_size_text(size)} input (fixed in the graph); ModelEnlarger gives models "
            "whole frames or tiles of any size: export it with dynamic height and width")


def _channels_reason(channels):
    return f"the model takes {channels} input channel(s); ModelEnlarger gives models {CHANNELS} (RGB)"


def _textured_frame():
    """A PROBE_SIZE square RGB frame on the 0-255 scale: smooth colour blobs
    over fine noise, kept off black and white so that neither end clips."""
    import cv2

    rng = numpy.random.default_rng(20)
    blobs = cv2.resize(rng.uniform(0, 1, (8, 8, CHANNELS)).astype(numpy.float32), (PROBE_SIZE, PROBE_SIZE),
                       interpolation=cv2.INTER_CUBIC)
    fine = rng.uniform(-0.1, 0.1, (PROBE_SIZE, PROBE_SIZE, CHANNELS)).astype(numpy.float32)
    return (40.0 + 176.0 * numpy.clip(blobs + fine, 0, 1)).astype(numpy.float32)


def _distance(means, target):
    with numpy.errstate(all="ignore"):
        difference = numpy.abs(means - target).max()
    return float(difference) if numpy.isfinite(difference) else math.inf


def _levels(means):
    return "(" + ", ".join(f"{value:.1f}" for value in means) + ")"


def _all_tensors(graph):
    """Initializers and constant attributes of ``graph`` and its subgraphs."""
    from onnx import AttributeProto

    yield from graph.initializer
    for node in graph.node:
        for attribute in node.attribute:
            if attribute.type == AttributeProto.TENSOR:
                yield attribute.t
            elif attribute.type == AttributeProto.TENSORS:
                yield from attribute.tensors
            elif attribute.type == AttributeProto.GRAPH:
                yield from _all_tensors(attribute.g)
            elif attribute.type == AttributeProto.GRAPHS:
                for subgraph in attribute.graphs:
                    yield from _all_tensors(subgraph)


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


def _describe(proto, graph_input, timeout):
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
        output = _probe_run(proto, graph_input, probe, element_type, timeout)
    spatial = (2, 3) if layout == "NCHW" else (1, 2)
    if len(output) != 4:
        raise ModelError(f"the model's output has shape {_shape_text(output)}; an image model gives four dimensions")
    channel_axis = 1 if layout == "NCHW" else 3
    scale = scale_of(probe[spatial[0]], probe[spatial[1]], output[spatial[0]], output[spatial[1]],
                     output[channel_axis])
    return ModelDescription(scale, channels, layout, element_type, fixed_size)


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


def _probe_run(proto, graph_input, probe, element_type, timeout):
    session = _cpu_session(proto.SerializeToString())
    feed = {graph_input.name: numpy.zeros(probe, numpy.dtype(element_type))}
    return list(_bounded_run(session, feed, timeout).shape)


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
