"""Writes the tiny ONNX models of the people scan test into the folder given.

people_faces_landscape.onnx  X float[1,3,832,1248]; outputs boxes float[1,3,4], scores
                     float[1,3], classes float[1,3,3]: constants (FACE_* below) for two sure
                     main subjects side by side and a face that is not important; the image
                     only feeds a zero term. people_faces_portrait.onnx is the same for X
                     float[1,3,1248,832].
people_embedding.onnx  X float[1,3,112,112] -> the mean of each channel spread over 512
                     values (channel c into value c), float[1,512]: faces of one colour get
                     one direction, so the colour of a face decides who it is.
All opset 13, IR version 8.
Usage: make_people_models.py OUTPUT_DIR
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

# x1, y1, x2, y2 of each candidate, normalised to the photo.
FACE_BOXES = [0.15, 0.30, 0.30, 0.55,
              0.65, 0.30, 0.80, 0.55,
              0.45, 0.05, 0.52, 0.15]
FACE_SCORES = [0.99, 0.98, 0.9]
FACE_CLASSES = [5.0, 0.0, 0.0,
                5.0, 0.0, 0.0,
                0.0, 0.0, 3.0]
EMBEDDING_DIM = 512


def finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="tavo-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def face_model(height, width):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, height, width])
    nodes = [helper.make_node("ReduceMean", ["X"], ["M"], axes=[0, 1, 2, 3], keepdims=0),
             helper.make_node("Mul", ["M", "zero"], ["Z"])]
    inits = [helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]
    outs = []
    for name, shape, values in [("boxes", [1, 3, 4], FACE_BOXES),
                                ("scores", [1, 3], FACE_SCORES),
                                ("classes", [1, 3, 3], FACE_CLASSES)]:
        inits.append(helper.make_tensor(name + "_c", TensorProto.FLOAT, shape, values))
        nodes.append(helper.make_node("Add", [name + "_c", "Z"], [name]))
        outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
    return finish(helper.make_graph(nodes, "faces", [x], outs, initializer=inits))


def embedding_model():
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, 112, 112])
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, EMBEDDING_DIM])
    spread = [0.0] * (3 * EMBEDDING_DIM)
    for c in range(3):
        spread[c * EMBEDDING_DIM + c] = 1.0
    nodes = [helper.make_node("ReduceMean", ["X"], ["M"], axes=[2, 3], keepdims=0),
             helper.make_node("MatMul", ["M", "W"], ["Y"])]
    inits = [helper.make_tensor("W", TensorProto.FLOAT, [3, EMBEDDING_DIM], spread)]
    return finish(helper.make_graph(nodes, "embedding", [x], [y], initializer=inits))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    models = {
        "people_faces_landscape": face_model(832, 1248),
        "people_faces_portrait": face_model(1248, 832),
        "people_embedding": embedding_model(),
    }
    for name, model in models.items():
        onnx.save(model, os.path.join(out, name + ".onnx"))


if __name__ == "__main__":
    main()
