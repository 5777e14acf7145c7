"""Writes the tiny ONNX models the gaze and pose stage tests run, into the folder given.

gaze.onnx         X float[1,3,448,448]; M = mean of each channel, float[1,3];
                  pitch float[1,90] = -(i - (45 + 10 * M[red]))^2 and yaw float[1,90] =
                  -(i - (45 + 10 * M[blue]))^2 (i the bin): the angles follow the crop's
                  red and blue, a red crop looking up and left, a blue one down and right.
gaze_one_output.onnx  only the pitch output.
body.onnx         X float[1,3,640,640] -> dets float[1,3,5]: the boxes and scores of BODIES,
                  every score multiplied by (X[0,2,0,0] > 128), so bodies are found only
                  when the top-left pixel's red lies in channel 2.
body_short_rows.onnx  dets float[1,2,4].
pose.onnx         X float[1,3,384,288] -> simcc_x float[1,133,576], simcc_y float[1,133,768]:
                  each keypoint a single logit of 30 * (mean of channel 0) at the position of
                  KEYPOINTS (0, 0 for the others), so a bright crop gives sure keypoints and
                  a dark one none.
pose_short.onnx   the same with 132 keypoints.
All opset 13, IR version 8.
Usage: make_stage_models.py OUTPUT_DIR
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

# Letterbox pixels (scale 1.6 for a 400 x 400 picture): a body on the left, one on the
# right, and one scoring exactly the threshold.
BODIES = [[80.0, 240.0, 240.0, 400.0, 0.9],
          [400.0, 240.0, 560.0, 400.0, 0.8],
          [0.0, 0.0, 16.0, 16.0, 0.3]]

# Logit positions (x of 576, y of 768) of the keypoints the angles read.
KEYPOINTS = {5: (200, 200), 6: (400, 200), 7: (100, 200), 8: (400, 300), 9: (0, 200),
             10: (500, 300), 11: (200, 500), 12: (400, 500), 13: (200, 600), 14: (400, 600),
             15: (200, 700), 16: (300, 600), 91: (100, 100), 103: (100, 200),
             112: (300, 100), 124: (200, 100)}


def finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="tavo-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def gaze(outputs=2):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, 448, 448])
    inits = [helper.make_tensor("ramp", TensorProto.FLOAT, [1, 90], [float(i) for i in range(90)]),
             helper.make_tensor("Wp", TensorProto.FLOAT, [3, 1], [10.0, 0.0, 0.0]),
             helper.make_tensor("Wy", TensorProto.FLOAT, [3, 1], [0.0, 0.0, 10.0]),
             helper.make_tensor("middle", TensorProto.FLOAT, [], [45.0])]
    nodes = [helper.make_node("ReduceMean", ["X"], ["M"], axes=[2, 3], keepdims=0)]
    for name, weights in (("pitch", "Wp"), ("yaw", "Wy")):
        nodes += [helper.make_node("MatMul", ["M", weights], [name + "_w"]),
                  helper.make_node("Add", [name + "_w", "middle"], [name + "_c"]),
                  helper.make_node("Sub", ["ramp", name + "_c"], [name + "_d"]),
                  helper.make_node("Mul", [name + "_d", name + "_d"], [name + "_sq"]),
                  helper.make_node("Neg", [name + "_sq"], [name])]
    outs = [helper.make_tensor_value_info("pitch", TensorProto.FLOAT, [1, 90]),
            helper.make_tensor_value_info("yaw", TensorProto.FLOAT, [1, 90])][:outputs]
    return finish(helper.make_graph(nodes, "gaze", [x], outs, initializer=inits))


def body(rows, columns):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, 640, 640])
    boxes = []
    scores = []
    for row in rows:
        boxes += row[:4] + [0.0] * (columns - 4)
        scores += [0.0] * 4 + [row[4]] + [0.0] * (columns - 5)
    n = len(rows)
    inits = [helper.make_tensor("A", TensorProto.FLOAT, [1, n, columns], boxes[:n * columns]),
             helper.make_tensor("B", TensorProto.FLOAT, [1, n, columns], scores[:n * columns]),
             helper.make_tensor("starts", TensorProto.INT64, [4], [0, 2, 0, 0]),
             helper.make_tensor("ends", TensorProto.INT64, [4], [1, 3, 1, 1]),
             helper.make_tensor("shape111", TensorProto.INT64, [3], [1, 1, 1]),
             helper.make_tensor("half", TensorProto.FLOAT, [], [128.0])]
    nodes = [helper.make_node("Slice", ["X", "starts", "ends"], ["corner"]),
             helper.make_node("Reshape", ["corner", "shape111"], ["c111"]),
             helper.make_node("Greater", ["c111", "half"], ["bright"]),
             helper.make_node("Cast", ["bright"], ["gate"], to=TensorProto.FLOAT),
             helper.make_node("Mul", ["B", "gate"], ["gated"]),
             helper.make_node("Add", ["A", "gated"], ["dets"])]
    out = helper.make_tensor_value_info("dets", TensorProto.FLOAT, [1, n, columns])
    return finish(helper.make_graph(nodes, "body", [x], [out], initializer=inits))


def pose(keypoints):
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, 384, 288])
    ox = [0.0] * (keypoints * 576)
    oy = [0.0] * (keypoints * 768)
    for k in range(keypoints):
        px, py = KEYPOINTS.get(k, (0, 0))
        ox[k * 576 + px] = 1.0
        oy[k * 768 + py] = 1.0
    inits = [helper.make_tensor("OX", TensorProto.FLOAT, [1, keypoints, 576], ox),
             helper.make_tensor("OY", TensorProto.FLOAT, [1, keypoints, 768], oy),
             helper.make_tensor("W", TensorProto.FLOAT, [3, 1], [30.0, 0.0, 0.0]),
             helper.make_tensor("shape111", TensorProto.INT64, [3], [1, 1, 1])]
    nodes = [helper.make_node("ReduceMean", ["X"], ["M"], axes=[2, 3], keepdims=0),
             helper.make_node("MatMul", ["M", "W"], ["S"]),
             helper.make_node("Reshape", ["S", "shape111"], ["S111"]),
             helper.make_node("Mul", ["OX", "S111"], ["simcc_x"]),
             helper.make_node("Mul", ["OY", "S111"], ["simcc_y"])]
    outs = [helper.make_tensor_value_info("simcc_x", TensorProto.FLOAT, [1, keypoints, 576]),
            helper.make_tensor_value_info("simcc_y", TensorProto.FLOAT, [1, keypoints, 768])]
    return finish(helper.make_graph(nodes, "pose", [x], outs, initializer=inits))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    models = {"gaze": gaze(), "gaze_one_output": gaze(outputs=1),
              "body": body(BODIES, 5), "body_short_rows": body(BODIES[:2], 4),
              "pose": pose(133), "pose_short": pose(132)}
    for name, model in models.items():
        onnx.save(model, os.path.join(out, name + ".onnx"))


if __name__ == "__main__":
    main()
