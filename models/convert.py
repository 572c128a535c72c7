#!/usr/bin/env python3
"""Converts the transcription network from its TensorFlow.js graph model into ONNX.

    convert.py MODEL_JSON OUT_ONNX

MODEL_JSON is the graph model's model.json; its weight files lie beside it. The ONNX file keeps the
network's arithmetic node for node (NHWC convolutions become NCHW ones between two transposes, which
ONNX Runtime's layout optimisation can fold), renames the interface to the names the engine looks up, and
guards the spectrum normalisation against digital silence (see SILENT_RANGE).

The output depends on nothing but the input files: no time stamps, no set or hash ordering, names
taken from the graph. Two runs give the same bytes.
"""

import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

INPUT_NAME = "serving_default_input_2:0"
# Graph model output -> ONNX output; the order here is the order of the ONNX outputs.
OUTPUTS = [
    ("Identity", "StatefulPartitionedCall:0"),  # contours, [N, 172, 264]
    ("Identity_1", "StatefulPartitionedCall:1"),  # frames, [N, 172, 88]
    ("Identity_2", "StatefulPartitionedCall:2"),  # onsets, [N, 172, 88]
]
BATCH_DIM = "N"
IR_VERSION = 8
OPSETS = [("", 15), ("ai.onnx.ml", 2)]
PRODUCER = "tovarel-brellin models/convert.py"

# On a window of digital silence the log spectrum is flat and its min-max normalisation divides ~0 by
# ~0. The reference gets exact zeros there; ONNX Runtime's threaded Log differs by an ulp between
# thread blocks, and the normalised residue makes the network answer with onsets of a third and more,
# depending on the thread count. A window with any sound spans many decibels, so treating ranges up
# to this as zero changes nothing there.
SILENT_RANGE = 1e-3

# Marks a tensor whose integer value is not traced (None inside a traced value is one unknown entry).
NO_VALUE = object()

INT64_MAX = np.iinfo(np.int64).max
INT64_MIN = np.iinfo(np.int64).min

# Operations that map one to one onto an ONNX operation with numpy broadcasting.
ELEMENTWISE = {
    "Neg": "Neg",
    "Sqrt": "Sqrt",
    "Log": "Log",
    "Sigmoid": "Sigmoid",
    "Relu": "Relu",
    "Mul": "Mul",
    "Add": "Add",
    "AddV2": "Add",
    "Sub": "Sub",
    "RealDiv": "Div",
}

WEIGHT_DTYPES = {"float32": np.float32, "int32": np.int32}


class ConversionError(Exception):
    pass


def load_graph_model(model_json):
    """The topology's nodes and every weight as a numpy array, keyed by name."""
    with open(model_json, "rb") as f:
        model = json.load(f)
    if model.get("format") != "graph-model":
        raise ConversionError(f"{model_json}: not a TensorFlow.js graph model")
    folder = os.path.dirname(os.path.abspath(model_json))
    weights = {}
    for group in model["weightsManifest"]:
        data = b"".join(_read(os.path.join(folder, p)) for p in group["paths"])
        offset = 0
        for spec in group["weights"]:
            if "quantization" in spec:
                raise ConversionError(f"weight {spec['name']}: quantised weights are not supported")
            dtype = WEIGHT_DTYPES.get(spec["dtype"])
            if dtype is None:
                raise ConversionError(f"weight {spec['name']}: unsupported type {spec['dtype']}")
            shape = [int(d) for d in spec["shape"]]
            count = int(np.prod(shape, dtype=np.int64))
            size = count * np.dtype(dtype).itemsize
            if offset + size > len(data):
                raise ConversionError(f"weight {spec['name']}: weight files are too short")
            array = np.frombuffer(data, dtype=np.dtype(dtype).newbyteorder("<"), count=count, offset=offset)
            weights[spec["name"]] = array.reshape(shape).astype(dtype)
            offset += size
        if offset != len(data):
            raise ConversionError(f"{group['paths']}: {len(data) - offset} bytes left over after the weights")
    return model["modelTopology"]["node"], weights


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def attr_int(node, key, default=0):
    value = node.get("attr", {}).get(key)
    return int(value["i"]) if value and "i" in value else default


def attr_bool(node, key, default=False):
    value = node.get("attr", {}).get(key)
    return bool(value["b"]) if value and "b" in value else default


def attr_str(node, key):
    value = node.get("attr", {}).get(key)
    return base64.b64decode(value["s"]).decode() if value and "s" in value else None


def attr_ints(node, key):
    value = node.get("attr", {}).get(key, {}).get("list", {})
    return [int(i) for i in value.get("i", [])]


def attr_strs(node, key):
    value = node.get("attr", {}).get(key, {}).get("list", {})
    return [base64.b64decode(s).decode() for s in value.get("s", [])]


def broadcast(a, b):
    """Numpy broadcasting of two static shapes whose unknown dimensions are None."""
    out = []
    for x, y in zip([1] * (len(b) - len(a)) + list(a), [1] * (len(a) - len(b)) + list(b)):
        if x == 1:
            out.append(y)
        elif y == 1 or x == y:
            out.append(x)
        elif x is None or y is None:
            out.append(x if y is None else y)
        else:
            raise ConversionError(f"shapes {a} and {b} do not broadcast")
    return out


class Converter:
    def __init__(self, nodes, weights):
        self.tf_nodes = nodes
        self.weights = weights
        self.onnx_nodes = []
        self.initializers = []
        self.initializer_names = {}  # (dtype, shape, bytes) -> name of the initializer holding them
        self.emitted = {}  # tensor name -> ONNX name of its initializer or node output
        self.consts = {}  # tensor name -> numpy value of a graph constant
        self.shapes = {}  # tensor name -> static shape, None for unknown dimensions
        self.values = {}  # tensor name -> known integer vector/scalar with None for unknown entries
        self.counter = 0
        self.input_info = None

    # ---- naming and emission -------------------------------------------------------------------

    def fresh(self, base):
        self.counter += 1
        return f"{base}/onnx_{self.counter}"

    def node(self, op, inputs, name, outputs=None, **attrs):
        outputs = outputs or [name]
        self.onnx_nodes.append(helper.make_node(op, inputs, outputs, name=name, **attrs))
        return outputs[0]

    def constant(self, array, base, name=None):
        """An initializer holding `array`. Equal arrays share one initializer: the graph model keeps a
        copy of the same constant-Q kernels for every octave, which would otherwise triple the file."""
        array = np.asarray(array, order="C")
        key = (array.dtype.str, array.shape, array.tobytes())
        if key not in self.initializer_names:
            self.initializer_names[key] = name or self.fresh(base)
            self.initializers.append(numpy_helper.from_array(array, self.initializer_names[key]))
        return self.initializer_names[key]

    def ints(self, values, base):
        return self.constant(np.asarray(values, dtype=np.int64), base)

    def tensor(self, name):
        """The ONNX name of a graph tensor, making an initializer for a constant on first use. Integer
        constants only ever describe shapes here, and ONNX wants those as int64."""
        if name in self.emitted:
            return self.emitted[name]
        if name not in self.consts:
            raise ConversionError(f"tensor {name} is used before it is defined")
        value = self.consts[name]
        if value.dtype == np.int32:
            value = value.astype(np.int64)
        self.emitted[name] = self.constant(value, name, name=name)
        return self.emitted[name]

    def const(self, name, what):
        if name not in self.consts:
            raise ConversionError(f"{what} must be a constant, {name} is computed")
        return self.consts[name]

    def define(self, name, onnx_name, shape, value=NO_VALUE):
        self.emitted[name] = onnx_name
        self.shapes[name] = list(shape)
        if value is not NO_VALUE:
            self.values[name] = value

    # ---- the walk ------------------------------------------------------------------------------

    def convert(self):
        for tf_node in topological_order(self.tf_nodes):
            op = tf_node["op"]
            inputs = [i for i in tf_node.get("input", []) if not i.startswith("^")]
            for i in inputs:
                if ":" in i and not i.endswith(":0"):
                    raise ConversionError(f"node {tf_node['name']}: multi-output inputs are not supported")
            inputs = [i.split(":")[0] for i in inputs]
            if op in ELEMENTWISE:
                self.elementwise(tf_node, inputs, ELEMENTWISE[op])
                continue
            handler = getattr(self, "op_" + op.lstrip("_"), None)
            if handler is None:
                raise ConversionError(f"node {tf_node['name']}: unsupported operation {op}")
            handler(tf_node, inputs)
        return self.build()

    def build(self):
        outputs = []
        for tf_name, onnx_name in OUTPUTS:
            if tf_name not in self.emitted:
                raise ConversionError(f"the graph has no output {tf_name}")
            shape = [BATCH_DIM if d is None else d for d in self.shapes[tf_name]]
            outputs.append(helper.make_tensor_value_info(onnx_name, TensorProto.FLOAT, shape))
        if self.input_info is None:
            raise ConversionError("the graph has no input")
        graph = helper.make_graph(self.onnx_nodes, "transcription", [self.input_info], outputs, self.initializers)
        model = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid(domain, version) for domain, version in OPSETS],
            producer_name=PRODUCER,
        )
        model.ir_version = IR_VERSION
        return model

    # ---- operations ----------------------------------------------------------------------------

    def op_Placeholder(self, n, _):
        dims = [int(d["size"]) for d in n["attr"]["shape"]["shape"]["dim"]]
        if self.input_info is not None:
            raise ConversionError("the graph has more than one input")
        shape = [None if d < 0 else d for d in dims]
        self.input_info = helper.make_tensor_value_info(
            INPUT_NAME, TensorProto.FLOAT, [BATCH_DIM if d is None else d for d in shape]
        )
        self.define(n["name"], INPUT_NAME, shape)

    def op_Const(self, n, _):
        if n["name"] not in self.weights:
            raise ConversionError(f"constant {n['name']} has no weight")
        value = self.weights[n["name"]]
        self.consts[n["name"]] = value
        self.shapes[n["name"]] = list(value.shape)
        if value.dtype == np.int32 and value.ndim <= 1:
            self.values[n["name"]] = value.tolist()

    def op_Identity(self, n, i):
        out = dict(OUTPUTS).get(n["name"], n["name"])
        self.define(n["name"], self.node("Identity", [self.tensor(i[0])], out), self.shapes[i[0]], self.values.get(i[0], NO_VALUE))

    def elementwise(self, n, i, onnx_op):
        shape = self.shapes[i[0]]
        for other in i[1:]:
            shape = broadcast(shape, self.shapes[other])
        self.define(n["name"], self.node(onnx_op, [self.tensor(x) for x in i], n["name"]), shape)

    def op_Square(self, n, i):
        # x * x, as the reference computes it (a Pow would round differently).
        x = self.tensor(i[0])
        self.define(n["name"], self.node("Mul", [x, x], n["name"]), self.shapes[i[0]])

    def op_Shape(self, n, i):
        shape = self.shapes[i[0]]
        self.define(n["name"], self.node("Shape", [self.tensor(i[0])], n["name"]), [len(shape)], list(shape))

    def op_Transpose(self, n, i):
        perm = [int(p) for p in self.const(i[1], "a transpose's permutation")]
        shape = [self.shapes[i[0]][p] for p in perm]
        self.define(n["name"], self.node("Transpose", [self.tensor(i[0])], n["name"], perm=perm), shape)

    def op_ExpandDims(self, n, i):
        axis = int(self.const(i[1], "an expanded dimension"))
        shape = list(self.shapes[i[0]])
        if axis < 0:
            axis += len(shape) + 1
        shape.insert(axis, 1)
        out = self.node("Unsqueeze", [self.tensor(i[0]), self.ints([axis], n["name"])], n["name"])
        self.define(n["name"], out, shape)

    def op_Squeeze(self, n, i):
        shape = self.shapes[i[0]]
        axes = attr_ints(n, "squeeze_dims") or [k for k, d in enumerate(shape) if d == 1]
        axes = sorted(a + len(shape) if a < 0 else a for a in axes)
        for a in axes:
            if shape[a] != 1:
                raise ConversionError(f"node {n['name']}: dimension {a} of {shape} is not 1")
        out_shape = [d for k, d in enumerate(shape) if k not in axes]
        out = self.node("Squeeze", [self.tensor(i[0]), self.ints(axes, n["name"])], n["name"])
        self.define(n["name"], out, out_shape)

    def op_Reshape(self, n, i):
        target = self.values.get(i[1], NO_VALUE)
        if target is NO_VALUE:
            raise ConversionError(f"node {n['name']}: the target shape is not traceable")
        shape = list(target)
        if -1 in shape:
            known = [d for d in self.shapes[i[0]]]
            rest = [d for d in shape if d != -1]
            if None in known or None in rest:
                raise ConversionError(f"node {n['name']}: cannot resolve -1 in {target}")
            shape[shape.index(-1)] = int(np.prod(known)) // int(np.prod(rest))
        out = self.node("Reshape", [self.tensor(i[0]), self.tensor(i[1])], n["name"])
        self.define(n["name"], out, shape)

    def op_Pack(self, n, i):
        rank = len(self.shapes[i[0]])
        axis = attr_int(n, "axis")
        if axis < 0:
            axis += rank + 1
        shape = list(self.shapes[i[0]])
        shape.insert(axis, len(i))
        value = NO_VALUE
        if rank == 0 and all(x in self.values for x in i):
            value = [self.values[x] for x in i]
        parts = [self.node("Unsqueeze", [self.tensor(x), self.ints([axis], n["name"])], self.fresh(n["name"])) for x in i]
        self.define(n["name"], self.node("Concat", parts, n["name"], axis=axis), shape, value)

    def op_ConcatV2(self, n, i):
        *parts, axis_name = i
        rank = len(self.shapes[parts[0]])
        axis = int(self.const(axis_name, "a concatenation axis"))
        if axis < 0:
            axis += rank
        shape = list(self.shapes[parts[0]])
        sizes = [self.shapes[p][axis] for p in parts]
        shape[axis] = None if None in sizes else sum(sizes)
        out = self.node("Concat", [self.tensor(p) for p in parts], n["name"], axis=axis)
        self.define(n["name"], out, shape)

    def op_Pad(self, n, i):
        self.pad(n, i, "constant")

    def op_MirrorPad(self, n, i):
        mode = attr_str(n, "mode")
        if mode != "REFLECT":
            raise ConversionError(f"node {n['name']}: mirror padding {mode} has no ONNX counterpart")
        self.pad(n, i, "reflect")

    def pad(self, n, i, mode):
        paddings = self.const(i[1], "the padding").astype(np.int64)
        shape = [None if d is None else d + int(p[0]) + int(p[1]) for d, p in zip(self.shapes[i[0]], paddings)]
        pads = self.ints(np.concatenate([paddings[:, 0], paddings[:, 1]]), n["name"])
        self.define(n["name"], self.node("Pad", [self.tensor(i[0]), pads], n["name"], mode=mode), shape)

    def reduce(self, n, i, onnx_op):
        shape = self.shapes[i[0]]
        axes = np.atleast_1d(self.const(i[1], "the reduced axes")).tolist()
        axes = sorted(a + len(shape) if a < 0 else a for a in axes)
        keep = attr_bool(n, "keep_dims")
        out_shape = [1 if k in axes else d for k, d in enumerate(shape)] if keep else [d for k, d in enumerate(shape) if k not in axes]
        if onnx_op == "ReduceSum":  # takes its axes as an input from opset 13 on, the others from 18 on
            out = self.node(onnx_op, [self.tensor(i[0]), self.ints(axes, n["name"])], n["name"], keepdims=int(keep))
        else:
            out = self.node(onnx_op, [self.tensor(i[0])], n["name"], axes=axes, keepdims=int(keep))
        self.define(n["name"], out, out_shape)

    def op_Sum(self, n, i):
        self.reduce(n, i, "ReduceSum")

    def op_Min(self, n, i):
        self.reduce(n, i, "ReduceMin")

    def op_Max(self, n, i):
        self.reduce(n, i, "ReduceMax")

    def op_DivNoNan(self, n, i):
        # x / y, and 0 where the divisor is a silent range (see SILENT_RANGE); the division itself only
        # ever sees safe divisors, so no inf or NaN is made even in the discarded lanes.
        name = n["name"]
        x, y = self.tensor(i[0]), self.tensor(i[1])
        silent = self.node("LessOrEqual", [y, self.constant(np.array(SILENT_RANGE, np.float32), name)], self.fresh(name))
        one = self.constant(np.array(1.0, np.float32), name)
        safe = self.node("Where", [silent, one, y], self.fresh(name))
        quotient = self.node("Div", [x, safe], self.fresh(name))
        zero = self.constant(np.array(0.0, np.float32), name)
        out = self.node("Where", [silent, zero, quotient], name)
        self.define(name, out, broadcast(self.shapes[i[0]], self.shapes[i[1]]))

    def op_StridedSlice(self, n, i):
        name = n["name"]
        begin, end, strides = (self.const(x, "a slice bound").astype(np.int64).tolist() for x in i[1:4])
        if attr_int(n, "ellipsis_mask"):
            raise ConversionError(f"node {name}: ellipsis slices are not supported")
        begin_mask, end_mask = attr_int(n, "begin_mask"), attr_int(n, "end_mask")
        new_axis_mask, shrink_mask = attr_int(n, "new_axis_mask"), attr_int(n, "shrink_axis_mask")
        in_shape = self.shapes[i[0]]

        axes, starts, ends, steps = [], [], [], []
        shrink, new_axes = [], []
        dim = 0  # input dimension of the current slice entry
        out_dim = 0  # its dimension in the output
        for k in range(len(begin)):
            bit = 1 << k
            if new_axis_mask & bit:
                new_axes.append(out_dim)
                out_dim += 1
                continue
            b, e, s = begin[k], end[k], strides[k]
            if shrink_mask & bit:
                b, e, s = b, (INT64_MAX if b == -1 else b + 1), 1
                shrink.append(dim)
            else:
                if begin_mask & bit:
                    b = 0 if s > 0 else INT64_MAX
                if end_mask & bit:
                    e = INT64_MAX if s > 0 else INT64_MIN
                out_dim += 1
            if s == 0:
                raise ConversionError(f"node {name}: slice step 0")
            if not (b == 0 and e == INT64_MAX and s == 1):
                axes.append(dim)
                starts.append(b)
                ends.append(e)
                steps.append(s)
            dim += 1
        if dim > len(in_shape):
            raise ConversionError(f"node {name}: the slice has more entries than {in_shape} has dimensions")

        sliced = list(in_shape)
        for a, b, e, s in zip(axes, starts, ends, steps):
            sliced[a] = None if sliced[a] is None else len(range(*slice(b, e, s).indices(sliced[a])))
        out_shape = [d for k, d in enumerate(sliced) if k not in shrink]
        for a in new_axes:
            out_shape.insert(a, 1)

        value = NO_VALUE
        if i[0] in self.values and len(in_shape) == 1 and not new_axes:
            v = self.values[i[0]]
            v = v[slice(starts[0], ends[0], steps[0])] if axes else list(v)
            value = v[0] if shrink else v

        ops = []
        if axes:
            ops.append(("Slice", [starts, ends, axes, steps]))
        if shrink:
            ops.append(("Squeeze", [shrink]))
        if new_axes:
            ops.append(("Unsqueeze", [new_axes]))
        if not ops:  # a slice that keeps everything
            ops.append(("Identity", []))
        out = self.tensor(i[0])
        for k, (op, int_args) in enumerate(ops):
            out_name = name if k == len(ops) - 1 else self.fresh(name)
            out = self.node(op, [out] + [self.ints(x, name) for x in int_args], out_name)
        self.define(name, out, out_shape, value)

    def op_Conv2D(self, n, i):
        self.conv(n, i[0], i[1], None, [])

    def op_FusedConv2D(self, n, i):
        fused = attr_strs(n, "fused_ops")
        if not fused or fused[0] != "BiasAdd" or any(op != "Relu" for op in fused[1:]) or attr_int(n, "num_args") != 1:
            raise ConversionError(f"node {n['name']}: fused operations {fused} are not supported")
        self.conv(n, i[0], i[1], i[2], fused[1:])

    def conv(self, n, x, w, bias, activations):
        name = n["name"]
        if (attr_str(n, "data_format") or "NHWC") != "NHWC":
            raise ConversionError(f"node {name}: only NHWC convolutions are supported")
        strides = attr_ints(n, "strides") or [1, 1, 1, 1]
        dilations = attr_ints(n, "dilations") or [1, 1, 1, 1]
        if strides[0] != 1 or strides[3] != 1 or dilations != [1, 1, 1, 1]:
            raise ConversionError(f"node {name}: strides {strides}, dilations {dilations} are not supported")
        kernel = self.const(w, "a convolution kernel")  # H, W, in, out
        kh, kw, cin, cout = kernel.shape
        batch, h, wd, c = self.shapes[x]
        if c != cin:
            raise ConversionError(f"node {name}: {c} input channels for a kernel of {cin}")
        padding = attr_str(n, "padding")
        pads = [0, 0, 0, 0]
        if padding == "VALID":
            oh, ow = (h - kh) // strides[1] + 1, (wd - kw) // strides[2] + 1
        elif padding == "SAME":
            oh, ow = -(-h // strides[1]), -(-wd // strides[2])
            total_h = max((oh - 1) * strides[1] + kh - h, 0)
            total_w = max((ow - 1) * strides[2] + kw - wd, 0)
            pads = [total_h // 2, total_w // 2, total_h - total_h // 2, total_w - total_w // 2]
        else:
            raise ConversionError(f"node {name}: padding {padding} is not supported")

        nchw = self.node("Transpose", [self.tensor(x)], self.fresh(name), perm=[0, 3, 1, 2])
        args = [nchw, self.constant(kernel.transpose(3, 2, 0, 1), name)]
        if bias is not None:
            args.append(self.tensor(bias))
        y = self.node("Conv", args, self.fresh(name), kernel_shape=[kh, kw], strides=strides[1:3], pads=pads)
        for act in activations:
            y = self.node(act, [y], self.fresh(name))
        out = self.node("Transpose", [y], name, perm=[0, 2, 3, 1])
        self.define(name, out, [batch, oh, ow, cout])


def topological_order(nodes):
    """The nodes with every node after its inputs, otherwise in file order."""
    by_name = {n["name"]: n for n in nodes}
    done, visiting, order = set(), set(), []
    for root in nodes:
        stack = [(root, False)]
        while stack:
            node, expanded = stack.pop()
            if node["name"] in done:
                continue
            if expanded:
                done.add(node["name"])
                visiting.discard(node["name"])
                order.append(node)
                continue
            if node["name"] in visiting:
                raise ConversionError(f"node {node['name']} depends on itself")
            visiting.add(node["name"])
            stack.append((node, True))
            for inp in reversed(node.get("input", [])):
                src = by_name.get(inp.lstrip("^").split(":")[0])
                if src is None:
                    raise ConversionError(f"node {node['name']}: unknown input {inp}")
                if src["name"] not in done:
                    stack.append((src, False))
    return order


def convert(model_json):
    nodes, weights = load_graph_model(model_json)
    model = Converter(nodes, weights).convert()
    onnx.checker.check_model(model, full_check=True)
    return model.SerializeToString(deterministic=True)


def main(argv):
    if len(argv) != 3:
        print("usage: convert.py MODEL_JSON OUT_ONNX", file=sys.stderr)
        return 2
    try:
        data = convert(argv[1])
    except KeyError as e:
        print(f"convert.py: {argv[1]}: malformed graph model, no field {e}", file=sys.stderr)
        return 1
    except (ConversionError, OSError, ValueError, onnx.checker.ValidationError) as e:
        print(f"convert.py: {e}", file=sys.stderr)
        return 1
    # Written beside the target and renamed, so that a failed run never leaves a file the build would
    # take as up to date.
    tmp = argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
