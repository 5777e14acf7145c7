"""Writes the tiny ONNX models the subject-and-scene tests run, into the folder given.

face_landscape.onnx  X float[1,3,832,1248]; outputs boxes float[1,3,4], scores float[1,3],
                     classes float[1,3,3]: constants (FACE_* below), the image only feeding
                     a zero term. face_portrait.onnx is the same for X float[1,3,1248,832].
face_no_batch.onnx   the same outputs with a batch of 0.
face_three_columns.onnx  boxes float[1,3,3].
face_two_outputs.onnx    only boxes and scores.
scene_mean.onnx      X float[1,3,224,224] -> the mean of each channel, float[1,3].
scene_small.onnx     X float[1,3,100,100] -> the same (a 224 input does not fit it).
All opset 13, IR version 8.
Usage: make_pass_models.py OUTPUT_DIR
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

# Three candidates: a sure main subject, a sure face that is not important, a weak one.
FACE_BOXES = [0.1, 0.1, 0.2, 0.3,
              0.6, 0.5, 0.7, 0.7,
              0.3, 0.3, 0.4, 0.4]
FACE_SCORES = [0.99, 0.9, 0.5]
FACE_CLASSES = [3.0, 0.0, 0.0,
                0.0, 0.0, 3.0,
                3.0, 0.0, 0.0]


def finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="tavo-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def zero_term(nodes):
    nodes.append(helper.make_node("ReduceMean", ["X"], ["M"], axes=[0, 1, 2, 3], keepdims=0))
    nodes.append(helper.make_node("Mul", ["M", "zero"], ["Z"]))
    return [helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]


def face_model(height, width, batch=1, box_columns=4, outputs=3):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, height, width])
    nodes = []
    inits = zero_term(nodes)
    boxes = [v for i, v in enumerate(FACE_BOXES) if i % 4 < box_columns] * batch
    specs = [("boxes", [batch, 3, box_columns], boxes),
             ("scores", [batch, 3], FACE_SCORES * batch),
             ("classes", [batch, 3, 3], FACE_CLASSES * batch)][:outputs]
    outs = []
    for name, shape, values in specs:
        inits.append(helper.make_tensor(name + "_c", TensorProto.FLOAT, shape, values))
        nodes.append(helper.make_node("Add", [name + "_c", "Z"], [name]))
        outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
    return finish(helper.make_graph(nodes, "faces", [x], outs, initializer=inits))


def scene_mean(side):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, side, side])
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, 3])
    node = helper.make_node("ReduceMean", ["X"], ["Y"], axes=[2, 3], keepdims=0)
    return finish(helper.make_graph([node], "scene_mean", [x], [y]))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    models = {
        "face_landscape": face_model(832, 1248),
        "face_portrait": face_model(1248, 832),
        "face_no_batch": face_model(832, 1248, batch=0),
        "face_three_columns": face_model(832, 1248, box_columns=3),
        "face_two_outputs": face_model(832, 1248, outputs=2),
        "scene_mean": scene_mean(224),
        "scene_small": scene_mean(100),
    }
    for name, model in models.items():
        onnx.save(model, os.path.join(out, name + ".onnx"))


if __name__ == "__main__":
    main()
