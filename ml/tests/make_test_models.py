"""Writes the tiny ONNX models the ml tests run, into the folder given.

add_relu.onnx    X float[1,3] -> Add(C = [1, -2, 0.5]) -> Relu -> Y
two_inputs.onnx  inputs declared "zeta" float[1,3] then "alpha" float[1,1];
                 outputs declared "product" = zeta * alpha, then "sum" = zeta + alpha
int_output.onnx  X float[1,3] -> Cast(int64) -> Y
const_<name>.onnx  one image input X float[1,3,h,w] (any size) and a constant first
                 output float[1,N] (CONST_MODELS below); the image only feeds a zero term,
                 so the output never depends on it. focus_echo.onnx adds a second input
                 F float[1,1] and appends it to its six constant logits.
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


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    builds = [("add_relu", add_relu), ("two_inputs", two_inputs),
              ("int_output", int_output), ("focus_echo", focus_echo)]
    for stem, values in CONST_MODELS.items():
        builds.append(("const_" + stem, lambda values=values: const_output(values)))
    for name, build in builds:
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(build().SerializeToString())
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
