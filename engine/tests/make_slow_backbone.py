"""Writes a copy of a generated segmentation backbone that takes seconds per photo.

The copy multiplies the photo's red plane by an averaging matrix MULTIPLIES times over and
adds nothing of it to the backbone's answer (its mean times zero): the same outputs, but
each inference costs several billion multiplications that the runtime cannot fold away,
since they depend on the photo. The end-to-end tests use it to hold the engine inside its
duplicate stage long enough to stop it there.
Usage: make_slow_backbone.py INPUT.onnx OUTPUT.onnx
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

MULTIPLIES = 12
SIDE = 1024


def slow_copy(model):
    graph = model.graph
    # The backbone's zero term: "z" = mean(x) * 0, which every output adds.
    zero_node = next(n for n in graph.node if list(n.output) == ["z"])
    zero_node.output[0] = "z_fast"
    graph.initializer.extend([
        helper.make_tensor("slow_starts", TensorProto.INT64, [1], [0]),
        helper.make_tensor("slow_ends", TensorProto.INT64, [1], [1]),
        helper.make_tensor("slow_axes", TensorProto.INT64, [1], [1]),
        helper.make_tensor("slow_plane", TensorProto.INT64, [2], [SIDE, SIDE]),
        helper.make_tensor("slow_shape", TensorProto.INT64, [2], [SIDE, SIDE]),
        helper.make_tensor("slow_zero", TensorProto.FLOAT, [], [0.0]),
    ])
    nodes = [
        helper.make_node("Slice", ["x", "slow_starts", "slow_ends", "slow_axes"], ["slow_red"]),
        helper.make_node("Reshape", ["slow_red", "slow_plane"], ["slow_0"]),
        helper.make_node("ConstantOfShape", ["slow_shape"], ["slow_avg"],
                         value=helper.make_tensor("v", TensorProto.FLOAT, [1], [1.0 / SIDE])),
    ]
    for i in range(MULTIPLIES):
        nodes.append(helper.make_node("MatMul", ["slow_%d" % i, "slow_avg"],
                                      ["slow_%d" % (i + 1)]))
    nodes += [
        helper.make_node("ReduceMean", ["slow_%d" % MULTIPLIES], ["slow_mean"], keepdims=0),
        helper.make_node("Mul", ["slow_mean", "slow_zero"], ["slow_nothing"]),
        helper.make_node("Add", ["z_fast", "slow_nothing"], ["z"]),
    ]
    # The new nodes go before the first reader of "z", keeping the graph in order.
    at = next(i for i, n in enumerate(graph.node) if "z" in list(n.input))
    for offset, node in enumerate(nodes):
        graph.node.insert(at + offset, node)
    onnx.checker.check_model(model)
    return model


def main():
    source, target = sys.argv[1], sys.argv[2]
    model = slow_copy(onnx.load(source))
    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
    tmp = target + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, target)


if __name__ == "__main__":
    main()
