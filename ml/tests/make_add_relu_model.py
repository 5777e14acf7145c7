"""Writes the tiny ONNX model used by the ONNX Runtime smoke test.

X float[1,3] -> Add(C = [1, -2, 0.5]) -> Relu -> Y, opset 13, IR version 8.
Usage: make_add_relu_model.py OUTPUT.onnx
"""
import os
import sys

import onnx
from onnx import TensorProto, helper


def build():
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3])
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, 3])
    c = helper.make_tensor("C", TensorProto.FLOAT, [1, 3], [1.0, -2.0, 0.5])
    add = helper.make_node("Add", ["X", "C"], ["S"])
    relu = helper.make_node("Relu", ["S"], ["Y"])
    graph = helper.make_graph([add, relu], "add_relu", [x], [y], initializer=[c])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="tavo-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_add_relu_model.py OUTPUT.onnx")
    out = sys.argv[1]
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(build().SerializeToString())
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
