"""Writes the tiny ONNX models the subject-and-scene tests run, into the folder given.

face_landscape.onnx  X float[1,3,832,1248]; outputs boxes float[1,3,4], scores float[1,3],
                     classes float[1,3,3]: constants (FACE_* below), the image only feeding
                     a zero term. face_portrait.onnx is the same for X float[1,3,1248,832].
face_no_batch.onnx   the same outputs with a batch of 0.
face_three_columns.onnx  boxes float[1,3,3].
face_two_outputs.onnx    only boxes and scores.
scene_mean.onnx      X float[1,3,224,224] -> the mean of each channel, float[1,3].
scene_small.onnx     X float[1,3,100,100] -> the same (a 224 input does not fit it).
face_eyes.onnx, face_mouth.onnx, face_head.onnx  X float[1,3,h,w] -> constant class values
                     float[1,N] (9, 17 and 2 values, FACE_MODEL_VALUES below).
face_focus.onnx      X float[1,3,h,w] and F float[1,1] -> six constant logits, then F.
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


FACE_MODEL_VALUES = {
    "face_eyes": [0.5, 2.0, -1.0, 0.25, 1.5, -0.5, 0.0, 1.0, -2.0],
    "face_mouth": [0.1 * i for i in range(17)],
    "face_head": [-0.1, 0.05],
}
FOCUS_LOGITS = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5]


def constant_model(values, extra_input=False):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, "h", "w"])
    inputs = [x]
    nodes = []
    inits = zero_term(nodes)
    inits.append(helper.make_tensor("C", TensorProto.FLOAT, [1, len(values)], values))
    nodes.append(helper.make_node("Add", ["C", "Z"], ["CZ"]))
    width = len(values)
    if extra_input:
        inputs.append(helper.make_tensor_value_info("F", TensorProto.FLOAT, [1, 1]))
        nodes.append(helper.make_node("Concat", ["CZ", "F"], ["Y"], axis=1))
        width += 1
    else:
        nodes.append(helper.make_node("Identity", ["CZ"], ["Y"]))
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [1, width])
    return finish(helper.make_graph(nodes, "constant", inputs, [y], initializer=inits))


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
        "face_focus": constant_model(FOCUS_LOGITS, extra_input=True),
    }
    for name, values in FACE_MODEL_VALUES.items():
        models[name] = constant_model(values)
    for name, model in models.items():
        onnx.save(model, os.path.join(out, name + ".onnx"))


if __name__ == "__main__":
    main()
