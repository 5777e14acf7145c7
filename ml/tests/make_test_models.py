"""Writes the tiny ONNX models the ml tests run, into the folder given.

add_relu.onnx    X float[1,3] -> Add(C = [1, -2, 0.5]) -> Relu -> Y
two_inputs.onnx  inputs declared "zeta" float[1,3] then "alpha" float[1,1];
                 outputs declared "product" = zeta * alpha, then "sum" = zeta + alpha
int_output.onnx  X float[1,3] -> Cast(int64) -> Y
const_<name>.onnx  one image input X float[1,3,h,w] (any size) and a constant first
                 output float[1,N] (CONST_MODELS below); the image only feeds a zero term,
                 so the output never depends on it. focus_echo.onnx adds a second input
                 F float[1,1] and appends it to its six constant logits.
probe_<name>.onnx  an image input X float[1,3,side,side] of the model's own side, whose
                 outputs are the channel means of X (PROBE_MODELS below), so that a crop fed
                 at another size fails the run and one fed in another channel order or
                 layout gives other values.
All opset 13, IR version 8.
Usage: make_test_models.py OUTPUT_DIR
"""
import os
import sys

import onnx
from onnx import TensorProto, helper


def finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="tavo-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def add_relu():
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3])
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, 3])
    c = helper.make_tensor("C", TensorProto.FLOAT, [1, 3], [1.0, -2.0, 0.5])
    add = helper.make_node("Add", ["X", "C"], ["S"])
    relu = helper.make_node("Relu", ["S"], ["Y"])
    return finish(helper.make_graph([add, relu], "add_relu", [x], [y], initializer=[c]))


def two_inputs():
    zeta = helper.make_tensor_value_info("zeta", TensorProto.FLOAT, [1, 3])
    alpha = helper.make_tensor_value_info("alpha", TensorProto.FLOAT, [1, 1])
    product = helper.make_tensor_value_info("product", TensorProto.FLOAT, [1, 3])
    total = helper.make_tensor_value_info("sum", TensorProto.FLOAT, [1, 3])
    nodes = [helper.make_node("Mul", ["zeta", "alpha"], ["product"]),
             helper.make_node("Add", ["zeta", "alpha"], ["sum"])]
    return finish(helper.make_graph(nodes, "two_inputs", [zeta, alpha], [product, total]))


def int_output():
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3])
    y = helper.make_tensor_value_info("Y", TensorProto.INT64, [1, 3])
    cast = helper.make_node("Cast", ["X"], ["Y"], to=TensorProto.INT64)
    return finish(helper.make_graph([cast], "int_output", [x], [y]))


# Constant first outputs of the per-face models, by file stem.
CONST_MODELS = {
    "eyes9": [0.5, 2.0, -1.0, 0.25, 1.5, -0.5, 0.0, 1.0, -2.0],
    "eyes8": [0.0] * 8,
    "eyes10": [0.0] * 10,
    "mouth17": [0.1 * i for i in range(17)],
    "mouth_equal": [0.0] * 17,
    "mouth16": [0.0] * 16,
    "mouth18": [0.0] * 18,
    "head2": [0.25, -0.5],
    "head3": [0.25, -0.5, 1.0],
    "embedding4": [3.0, 4.0, 0.0, 0.0],
    "embedding_zero": [0.0, 0.0, 0.0, 0.0],
}
FOCUS_LOGITS = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5]


def zero_image_term(nodes):
    """Appends nodes computing a [1,1] zero from X, so that X is a used input."""
    nodes.append(helper.make_node("ReduceMean", ["X"], ["M"], axes=[1, 2, 3], keepdims=0))
    nodes.append(helper.make_node("Reshape", ["M", "shape11"], ["M11"]))
    nodes.append(helper.make_node("Mul", ["M11", "zero"], ["Z"]))
    return [helper.make_tensor("shape11", TensorProto.INT64, [2], [1, 1]),
            helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]


def const_output(values):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, "h", "w"])
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, len(values)])
    nodes = []
    inits = zero_image_term(nodes)
    inits.append(helper.make_tensor("C", TensorProto.FLOAT, [1, len(values)], values))
    nodes.append(helper.make_node("Add", ["C", "Z"], ["Y"]))
    return finish(helper.make_graph(nodes, "const_output", [x], [y], initializer=inits))


def focus_echo():
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, "h", "w"])
    f = helper.make_tensor_value_info("F", TensorProto.FLOAT, [1, 1])
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, 7])
    nodes = []
    inits = zero_image_term(nodes)
    inits.append(helper.make_tensor("C", TensorProto.FLOAT, [1, 6], FOCUS_LOGITS))
    nodes.append(helper.make_node("Add", ["C", "Z"], ["CZ"]))
    nodes.append(helper.make_node("Concat", ["CZ", "F"], ["Y"], axis=1))
    return finish(helper.make_graph(nodes, "focus_echo", [x, f], [y], initializer=inits))


# side, then the channels whose means lead the output, then zeros to the output's length;
# a focus probe also appends its second input, as the focus model's row does.
PROBE_MODELS = {
    "head": (180, [0, 2], 2, False),
    "mouth": (160, [0, 1, 2], 17, False),
    "focus": (320, [0, 1, 2], 6, True),
}


def channel_probe(side, channels, length, with_feature):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, side, side])
    inputs = [x]
    nodes = [helper.make_node("ReduceMean", ["X"], ["means"], axes=[2, 3], keepdims=0),
             helper.make_node("Gather", ["means", "picked"], ["lead"], axis=1)]
    inits = [helper.make_tensor("picked", TensorProto.INT64, [len(channels)], channels)]
    parts = ["lead"]
    if length > len(channels):
        inits.append(helper.make_tensor("pad", TensorProto.FLOAT, [1, length - len(channels)],
                                        [0.0] * (length - len(channels))))
        parts.append("pad")
    total = length
    if with_feature:
        inputs.append(helper.make_tensor_value_info("F", TensorProto.FLOAT, [1, 1]))
        parts.append("F")
        total += 1
    nodes.append(helper.make_node("Concat", parts, ["Y"], axis=1))
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, total])
    return finish(helper.make_graph(nodes, "channel_probe", inputs, [y], initializer=inits))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    builds = [("add_relu", add_relu), ("two_inputs", two_inputs),
              ("int_output", int_output), ("focus_echo", focus_echo)]
    for stem, values in CONST_MODELS.items():
        builds.append(("const_" + stem, lambda values=values: const_output(values)))
    for stem, probe in PROBE_MODELS.items():
        builds.append(("probe_" + stem, lambda probe=probe: channel_probe(*probe)))
    for name, build in builds:
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(build().SerializeToString())
        os.replace(tmp, path)


if __name__ == "__main__":
    main()


# Edit, levelling and embedding models. Their inputs are declared with the real shapes, so
# a tensor fed at the wrong position fails the run; their outputs are constants chosen
# so that each head is told apart, or simple functions of the inputs.

COLOUR_INPUTS = {
    "colour_v1": [("image", [1, 3, 320, 320]), ("ev", [1, 1]), ("year", [1, 1]),
                  ("capture_time", [1, 1]), ("white_balance_mode", [1, 1])],
    "colour_v2": [("image", [1, 3, 320, 320]), ("ycbcr_histogram", [96]),
                  ("white_balance_mode", [1, 1]), ("ev", [1, 1]), ("year", [1, 1])],
    "colour_v3": [("image", [1, 3, 320, 320]), ("ycbcr_histogram", [96]), ("ev", [1, 1])],
}
# Head sizes by slot; the top logit of head i sits at bin TOP_BINS[i].
COLOUR_HEADS = [15, 15, 15, 19, 27, 15, 31, 15]
TOP_BINS = [0, 14, 3, 8, 26, 11, 20, 7]


def constant_output(name, values, shape):
    node = helper.make_node("Constant", [], [name],
                            value=helper.make_tensor(name + "_v", TensorProto.FLOAT, shape,
                                                     values))
    return node, helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def colour_model(inputs, heads):
    ins = [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs]
    nodes, outs = [], []
    for i, size in enumerate(heads):
        logits = [0.0] * size
        logits[TOP_BINS[i] if i < len(TOP_BINS) else 0] = 5.0
        # The head's shape varies: [1, n] for most, [n] for the temperature head.
        node, out = constant_output("head%d" % i, logits, [size] if i == 6 else [1, size])
        nodes.append(node)
        outs.append(out)
    return finish(helper.make_graph(nodes, "colour", ins, outs))


def bw_inputs():
    return [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, 384, 384])
            for n in ("image", "plain_image")]


def bw_white_balance():
    # tint = mean of plain_image (so position 1 must be the plain image), temperature 0.55.
    mean = helper.make_node("ReduceMean", ["plain_image"], ["tint"], keepdims=0)
    temp, temp_out = constant_output("temperature", [0.55], [1, 1])
    outs = [helper.make_tensor_value_info("tint", TensorProto.FLOAT, []), temp_out]
    return finish(helper.make_graph([mean, temp], "bw_wb", bw_inputs(), outs))


def bw_exposure():
    node, out = constant_output("exposure", [0.1], [1])
    return finish(helper.make_graph([node], "bw_exposure", bw_inputs(), [out]))


def bw_main(count):
    # contrast, blacks, highlights, shadows, whites
    values = [0.5, -0.5, 0.2, -0.2, 1.0]
    nodes, outs = [], []
    for i in range(count):
        node, out = constant_output("main%d" % i, [values[i]], [1, 1])
        nodes.append(node)
        outs.append(out)
    return finish(helper.make_graph(nodes, "bw_main", bw_inputs(), outs))


def rotation_model(shape, logits):
    x = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 256, 256])
    node, out = constant_output("confidences", logits, shape)
    return finish(helper.make_graph([node], "rotation", [x], [out]))


def rotation_refine_logits():
    # Softmax gives bin 20 0.35, bin 21 0.30, bin 19 0.10, the rest sharing 0.25.
    import math
    probs = [0.25 / 28] * 31
    probs[20], probs[21], probs[19] = 0.35, 0.30, 0.10
    return [math.log(p) for p in probs]


def edit_cluster(length):
    # (1, length, 1, 1): bin i = (i + 1) / 1000 times the mean of the input.
    x = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 224, 224])
    weights = helper.make_tensor("w", TensorProto.FLOAT, [1, length, 1, 1],
                                 [(i + 1) / 1000.0 for i in range(length)])
    mean = helper.make_node("ReduceMean", ["image"], ["m"], keepdims=1)
    mul = helper.make_node("Mul", ["w", "m"], ["embedding"])
    out = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, length, 1, 1])
    return finish(helper.make_graph([mean, mul], "edit_cluster", [x], [out],
                                    initializer=[weights]))


def write_edit_models(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    heads_short = list(COLOUR_HEADS)
    heads_short[6] = 30
    models = {
        "colour_v1": lambda: colour_model(COLOUR_INPUTS["colour_v1"], COLOUR_HEADS),
        "colour_v2": lambda: colour_model(COLOUR_INPUTS["colour_v2"], COLOUR_HEADS),
        "colour_v3": lambda: colour_model(COLOUR_INPUTS["colour_v3"], COLOUR_HEADS),
        "colour_short_temperature": lambda: colour_model(COLOUR_INPUTS["colour_v3"],
                                                         heads_short),
        "colour_seven_heads": lambda: colour_model(COLOUR_INPUTS["colour_v3"],
                                                   COLOUR_HEADS[:7]),
        "colour_nine_heads": lambda: colour_model(COLOUR_INPUTS["colour_v3"],
                                                  COLOUR_HEADS + [4]),
        "bw_white_balance": bw_white_balance,
        "bw_exposure": bw_exposure,
        "bw_main": lambda: bw_main(5),
        "bw_main_short": lambda: bw_main(4),
        "rotation": lambda: rotation_model([1, 31], rotation_refine_logits()),
        "rotation_short": lambda: rotation_model([1, 30], [0.0] * 30),
        "rotation_3d": lambda: rotation_model([1, 1, 31], [0.0] * 31),
        "edit_cluster": lambda: edit_cluster(1280),
        "edit_cluster_1024": lambda: edit_cluster(1024),
    }
    for name, build in models.items():
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(build().SerializeToString())
        os.replace(tmp, path)


# Programs of the on-demand models, stored as ONNX graphs. Every declared input feeds a
# zero term of the first output, so each must be given with its declared shape; the
# outputs are constants (NaN and infinity included) or simple functions of the inputs.

DINO_IN = [("image", [1, 3, 256, 256])]
CONVNEXT_IN = [("image", [1, 3, 512, 512]), ("features", [1, 20, 45]), ("mask", [1, 20])]
TAGGING_IN = [("image", [1, 3, 512, 512])]
EMBEDDING_IN = [("image", [1, 3, 448, 448])]
INF = float("inf")
NAN = float("nan")


def zero_of_inputs(inputs, nodes):
    """Appends nodes computing a scalar zero that depends on every input; returns its name."""
    terms = []
    for i, (name, _) in enumerate(inputs):
        nodes.append(helper.make_node("ReduceMean", [name], ["m%d" % i], keepdims=0))
        terms.append("m%d" % i)
    total = terms[0]
    for i, t in enumerate(terms[1:]):
        nodes.append(helper.make_node("Add", [total, t], ["acc%d" % i]))
        total = "acc%d" % i
    nodes.append(helper.make_node("Mul", [total, "zero"], ["Z"]))
    return "Z"


def program(inputs, outputs, int_first=False):
    """outputs: (values, shape) pairs; the first gets the zero term of the inputs."""
    ins = [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs]
    nodes = []
    inits = [helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]
    z = zero_of_inputs(inputs, nodes)
    outs = []
    for i, (values, shape) in enumerate(outputs):
        inits.append(helper.make_tensor("c%d" % i, TensorProto.FLOAT, shape, values))
        name = "out%d" % i
        if i == 0:
            summed = "sum0" if int_first else name
            nodes.append(helper.make_node("Add", ["c0", z], [summed]))
            if int_first:
                nodes.append(helper.make_node("Cast", [summed], [name], to=TensorProto.INT64))
        else:
            nodes.append(helper.make_node("Identity", ["c%d" % i], [name]))
        kind = TensorProto.INT64 if (i == 0 and int_first) else TensorProto.FLOAT
        outs.append(helper.make_tensor_value_info(name, kind, shape))
    return finish(helper.make_graph(nodes, "program", ins, outs, initializer=inits))


def convnext_sums():
    # score = 100 * sum(mask) + sum(features) + 0 * mean(image)
    ins = [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in CONVNEXT_IN]
    nodes = [helper.make_node("ReduceSum", ["mask"], ["ms"], keepdims=0),
             helper.make_node("ReduceSum", ["features"], ["fs"], keepdims=0),
             helper.make_node("ReduceMean", ["image"], ["im"], keepdims=0),
             helper.make_node("Mul", ["ms", "hundred"], ["ms100"]),
             helper.make_node("Mul", ["im", "zero"], ["iz"]),
             helper.make_node("Add", ["ms100", "fs"], ["a"]),
             helper.make_node("Add", ["a", "iz"], ["b"]),
             helper.make_node("Reshape", ["b", "shape11"], ["score"])]
    inits = [helper.make_tensor("hundred", TensorProto.FLOAT, [], [100.0]),
             helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
             helper.make_tensor("shape11", TensorProto.INT64, [2], [1, 1])]
    out = helper.make_tensor_value_info("score", TensorProto.FLOAT, [1, 1])
    return finish(helper.make_graph(nodes, "convnext_sums", ins, [out], initializer=inits))


def embedding_means():
    # The three channel means of the input: (1, 3).
    ins = [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 448, 448])]
    nodes = [helper.make_node("ReduceMean", ["image"], ["means"], axes=[2, 3], keepdims=0)]
    out = helper.make_tensor_value_info("means", TensorProto.FLOAT, [1, 3])
    return finish(helper.make_graph(nodes, "embedding_means", ins, [out]))


EYE_LOGITS = [4.0, 1.0, 0.0, -1.0, 0.5, -2.0, 0.25, -0.5, 2.0]
TAG_LOGITS = [0.0, 3.0, 1.0, 3.0, -1.0] + [0.0] * 29
TAG_LOGITS[5 + 16] = 2.5  # first_dance


def write_program_models(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    models = {
        "prog_eye9": lambda: program(DINO_IN, [(EYE_LOGITS, [1, 9])]),
        "prog_eye8": lambda: program(DINO_IN, [([0.0] * 8, [1, 8])]),
        "prog_eye_nan": lambda: program(DINO_IN, [([NAN] + [0.0] * 8, [1, 9])]),
        "prog_eye_two_outputs": lambda: program(DINO_IN, [(EYE_LOGITS, [9]),
                                                          ([1.0, 2.0], [1, 2])]),
        "prog_eye_int": lambda: program(DINO_IN, [([0.0] * 9, [1, 9])], int_first=True),
        "prog_eye_small_input": lambda: program([("image", [1, 3, 8, 8])],
                                                [([0.0] * 9, [1, 9])]),
        "prog_mouth17": lambda: program(DINO_IN, [([0.1 * i for i in range(17)], [1, 17])]),
        "prog_convnext_sums": convnext_sums,
        "prog_convnext_two": lambda: program(CONVNEXT_IN, [([1.0, 2.0], [1, 2])]),
        "prog_convnext_inf": lambda: program(CONVNEXT_IN, [([INF], [1, 1])]),
        "prog_tagging34": lambda: program(TAGGING_IN, [(TAG_LOGITS, [1, 34])]),
        "prog_tagging33": lambda: program(TAGGING_IN, [([0.0] * 33, [1, 33])]),
        "prog_tagging35": lambda: program(TAGGING_IN, [([0.0] * 35, [1, 35])]),
        "prog_embedding_means": embedding_means,
        "prog_embedding_empty": lambda: program(EMBEDDING_IN, [([], [1, 0])]),
    }
    for name, build in models.items():
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(build().SerializeToString())
        os.replace(tmp, path)


# Foreground segmentation: a backbone whose feature maps are constants expanded at run
# time (the file stays tiny while the tensors keep their full shapes), returned out of
# decoder order with an extra output, and a decoder that answers the photo's normalised
# red plane, pushed far up when any feature map arrives in the wrong place.
BIREFNET_FEATURES = [[1, 192, 256, 256], [1, 384, 128, 128], [1, 768, 64, 64], [1, 2880, 32, 32]]
BIREFNET_OUTPUT_ORDER = [3, None, 0, 2, 1]  # None: an extra (1, 7) output


def birefnet_backbone():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 1024, 1024])
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], keepdims=0),
             helper.make_node("Mul", ["m", "zero"], ["z"])]
    inits = [helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]
    outs = []
    for i, f in enumerate(BIREFNET_OUTPUT_ORDER):
        shape = [1, 7] if f is None else BIREFNET_FEATURES[f]
        value = 9.0 if f is None else float(f + 1)
        inits.append(helper.make_tensor("v%d" % i, TensorProto.FLOAT, [], [value]))
        inits.append(helper.make_tensor("s%d" % i, TensorProto.INT64, [len(shape)], shape))
        nodes.append(helper.make_node("Add", ["v%d" % i, "z"], ["a%d" % i]))
        nodes.append(helper.make_node("Expand", ["a%d" % i, "s%d" % i], ["out%d" % i]))
        outs.append(helper.make_tensor_value_info("out%d" % i, TensorProto.FLOAT, shape))
    return finish(helper.make_graph(nodes, "birefnet_backbone", [x], outs, initializer=inits))


def birefnet_decoder(side=1024):
    ins = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 1024, 1024])]
    ins += [helper.make_tensor_value_info("f%d" % i, TensorProto.FLOAT, s)
            for i, s in enumerate(BIREFNET_FEATURES)]
    inits = [helper.make_tensor("thousand", TensorProto.FLOAT, [], [1000.0]),
             helper.make_tensor("starts", TensorProto.INT64, [1], [0]),
             helper.make_tensor("ends", TensorProto.INT64, [1], [1]),
             helper.make_tensor("axes", TensorProto.INT64, [1], [1]),
             helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]
    nodes = [helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["red"])]
    total = "zero"
    for i in range(4):
        inits.append(helper.make_tensor("want%d" % i, TensorProto.FLOAT, [], [float(i + 1)]))
        nodes += [helper.make_node("ReduceMean", ["f%d" % i], ["fm%d" % i], keepdims=0),
                  helper.make_node("Sub", ["fm%d" % i, "want%d" % i], ["fd%d" % i]),
                  helper.make_node("Abs", ["fd%d" % i], ["fa%d" % i]),
                  helper.make_node("Add", [total, "fa%d" % i], ["pen%d" % i])]
        total = "pen%d" % i
    nodes += [helper.make_node("Mul", [total, "thousand"], ["penalty"]),
              helper.make_node("Add", ["red", "penalty"], ["full"])]
    out_name = "full"
    if side != 1024:
        inits.append(helper.make_tensor("small", TensorProto.INT64, [4], [1, 1, side, side]))
        inits.append(helper.make_tensor("origin", TensorProto.INT64, [4], [0, 0, 0, 0]))
        nodes.append(helper.make_node("Slice", ["full", "origin", "small"], ["cut"]))
        out_name = "cut"
    out = helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1, 1, side, side])
    return finish(helper.make_graph(nodes, "birefnet_decoder", ins, [out], initializer=inits))


def write_birefnet_models(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    models = {
        "birefnet_backbone": birefnet_backbone,
        "birefnet_decoder": birefnet_decoder,
        "birefnet_decoder_512": lambda: birefnet_decoder(512),
    }
    for name, build in models.items():
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(build().SerializeToString())
        os.replace(tmp, path)
