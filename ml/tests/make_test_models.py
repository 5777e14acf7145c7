"""Writes the tiny ONNX models the ml tests run, into the folder given.

add_relu.onnx    X float[1,3] -> Add(C = [1, -2, 0.5]) -> Relu -> Y
two_inputs.onnx  inputs declared "zeta" float[1,3] then "alpha" float[1,1];
                 outputs declared "product" = zeta * alpha, then "sum" = zeta + alpha
int_output.onnx  X float[1,3] -> Cast(int64) -> Y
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


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, build in (("add_relu", add_relu), ("two_inputs", two_inputs),
                        ("int_output", int_output)):
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(build().SerializeToString())
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
