#!/usr/bin/env python3
"""Writes tiny segmentation model sets for the service's tests.

A set is a directory with the five models (point_encoder.onnx, point_decoder.onnx,
people_sky_head.onnx, subject_masks.onnx, sky_head.onnx), model_set.json and
people_sky_head.json. The models have the real input and output names and shapes, a few
kilobytes of weights, and behaviour a test can steer with the picture it sends:

- the encoder averages the normalised pixels: image_embed channels 0-2 are the R, G, B means
  of 16 x 16 blocks, high_res_feats_0 of 4 x 4 blocks and high_res_feats_1 of 8 x 8 blocks
  (the other channels are zero);
- the people and sky head puts a person centre logit 2 (R - G - B) - 8 in every cell, so a
  red 16 x 16 block of a 1024 x 1024 image becomes one person; offsets 0.5, boxes 4 x 4
  cells; the presence logit is the largest centre logit; sky logits 2 (B - R - G) - 8;
- the subject model's mask 0 is sigmoid(2 (R - G - B) - 8) (red is the subject), mask 1 its
  opposite, mask 2 is 0.5 everywhere; IoU scores 0.9, 0.2, 0.5;
- the sky head's alpha is sigmoid(2 (B - R - G) - 8) of the encoder input (blue is sky);
- the decoder's mask token t is m, -m, m + 1, m - 1 for
  m = high_res_feats_0[0] + has_mask_input * mask_input + mean(point_coords) / 1024, and its
  IoU scores are mean(point_labels) + mean(image_embed) + (0, 0.1, 0.2, 0.3).

Every other set breaks one rule that loading or running checks.

Usage: generate_segmentation_models.py --out DIR [--bench]
"""

import argparse
import json
import math
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, numpy_helper

import generate_encoder_models

FLOAT = TensorProto.FLOAT
FLOAT16 = TensorProto.FLOAT16


class Graph(generate_encoder_models.Graph):
    """The encoder generator's graph, with the constants and layers segmentation models use."""

    def __init__(self):
        super().__init__(seed=0)

    def const(self, values, dtype=np.float32):
        name = self.fresh("c")
        self.initializers.append(numpy_helper.from_array(np.asarray(values, dtype=dtype), name))
        return name

    def emit(self, value, name, shape, elem_type=FLOAT):
        """Declares `value` as the output `name`, cast when another element type is asked."""
        if elem_type != FLOAT:
            self.node("Cast", [value], name, to=elem_type)
        else:
            self.node("Identity", [value], name)
        self.output(name, elem_type, shape)

    def pool(self, value, block):
        return self.node("AveragePool", [value], kernel_shape=[block, block],
                         strides=[block, block])

    def conv1x1(self, value, rows, bias):
        """1 x 1 convolution: output channel k = rows[k] . input channels + bias[k]."""
        weight = np.asarray(rows, dtype=np.float32)[:, :, None, None]
        return self.node("Conv", [value, self.const(weight), self.const(bias)])

    def channels(self, value, start, end):
        return self.node("Slice", [value, self.const([start], np.int64),
                                   self.const([end], np.int64), self.const([1], np.int64)])

    def mean(self, value, axes, keepdims=1):
        return self.node("ReduceMean", [value], axes=axes, keepdims=keepdims)


def rgb_to_channels(count):
    """Rows of a 1 x 1 convolution copying R, G, B to the first three of `count` channels."""
    rows = np.zeros((count, 3), dtype=np.float32)
    rows[0, 0] = rows[1, 1] = rows[2, 2] = 1.0
    return rows, np.zeros(count, dtype=np.float32)


RED_LOGIT = ([2.0, -2.0, -2.0], -8.0)   # 2 (R - G - B) - 8
BLUE_LOGIT = ([-2.0, -2.0, 2.0], -8.0)  # 2 (B - R - G) - 8


def encoder(path, *, input_name="pixel_values", embed_type=FLOAT):
    g = Graph()
    pixels = g.input(input_name, FLOAT, [1, 3, 1024, 1024])
    for name, block, count, side in (("image_embed", 16, 256, 64),
                                     ("high_res_feats_0", 4, 32, 256),
                                     ("high_res_feats_1", 8, 64, 128)):
        rows, bias = rgb_to_channels(count)
        value = g.conv1x1(g.pool(pixels, block), rows, bias)
        g.emit(value, name, [1, count, side, side],
                 embed_type if name == "image_embed" else FLOAT)
    g.save(path, "point_encoder")


def head(path, *, offset_planes=2):
    g = Graph()
    embed = g.input("image_embed", FLOAT, [1, 256, 64, 64])
    rgb = g.channels(embed, 0, 3)
    rows = [RED_LOGIT[0], BLUE_LOGIT[0]] + [[0.0, 0.0, 0.0]] * (offset_planes + 2)
    bias = [RED_LOGIT[1], BLUE_LOGIT[1]] + [0.5] * offset_planes + [math.log(4.0)] * 2
    planes = g.conv1x1(rgb, rows, bias)
    centre = g.channels(planes, 0, 1)
    g.emit(g.channels(planes, 1, 2), "sky_logits", [1, 1, 64, 64])
    g.emit(centre, "center_logits", [1, 1, 64, 64])
    g.emit(g.channels(planes, 2, 2 + offset_planes), "center_offset",
             [1, offset_planes, 64, 64])
    g.emit(g.channels(planes, 2 + offset_planes, 4 + offset_planes), "log_size",
             [1, 2, 64, 64])
    strongest = g.node("ReduceMax", [centre], axes=[2, 3], keepdims=0)  # [1, 1]
    presence = g.node("Concat", [g.node("Mul", [strongest, g.const([[0.0]])]), strongest], axis=1)
    g.emit(presence, "presence_logits", [1, 2])
    g.save(path, "people_sky_head")


def subject(path, *, score_count=3):
    g = Graph()
    pixels = g.input("pixel_values", FLOAT, [1, 3, 1024, 1024])
    red = RED_LOGIT
    rows = [red[0], [-w for w in red[0]], [0.0, 0.0, 0.0]]
    masks = g.node("Sigmoid", [g.conv1x1(pixels, rows, [red[1], -red[1], 0.0])])
    g.emit(masks, "masks", [1, 3, 1024, 1024])
    scores = [0.9, 0.2, 0.5, 0.1][:score_count]
    # Tied to the input so the score is an output of the run, not a stored constant.
    zero = g.node("Mul", [g.mean(pixels, [1, 2, 3], keepdims=0), g.const([0.0])])  # [1]
    g.emit(g.node("Add", [g.const([scores]), zero]), "iou_scores", [1, score_count])
    g.save(path, "subject_masks")


def sky_head(path, *, alpha_side=1024):
    g = Graph()
    inputs = [g.input("image_embed", FLOAT, [1, 256, 64, 64]),
              g.input("high_res_feats_0", FLOAT, [1, 32, 256, 256]),
              g.input("high_res_feats_1", FLOAT, [1, 64, 128, 128])]
    pixels = g.input("pixel_values", FLOAT, [1, 3, 1024, 1024])
    logits = g.conv1x1(pixels, [BLUE_LOGIT[0]], [BLUE_LOGIT[1]])
    for features in inputs:  # read, weighted zero
        logits = g.node("Add", [logits, g.node("Mul", [g.mean(features, [1, 2, 3]),
                                                       g.const([0.0])])])
    alpha = g.node("Sigmoid", [logits])
    if alpha_side != 1024:
        alpha = g.pool(alpha, 1024 // alpha_side)
    g.emit(alpha, "sky_alpha", [1, 1, alpha_side, alpha_side])
    g.save(path, "sky_head")


def decoder(path, *, points="n", outputs=("mask_logits", "iou_scores"), logits_type=FLOAT,
            heavy=False):
    g = Graph()
    embed = g.input("image_embed", FLOAT, [1, 256, 64, 64])
    feats0 = g.input("high_res_feats_0", FLOAT, [1, 32, 256, 256])
    feats1 = g.input("high_res_feats_1", FLOAT, [1, 64, 128, 128])
    coords = g.input("point_coords", FLOAT, [1, points, 2])
    labels = g.input("point_labels", FLOAT, [1, points])
    mask = g.input("mask_input", FLOAT, [1, 1, 256, 256])
    has_mask = g.input("has_mask_input", FLOAT, [1])

    if heavy:
        # Enough arithmetic that a run costs about what the real decoder's does.
        rng = np.random.default_rng(7)
        hidden = g.node("Relu", [g.node("Conv", [feats0, g.const(
            rng.uniform(-0.05, 0.05, (16, 32, 3, 3))), g.const(np.zeros(16))], pads=[1, 1, 1, 1])])
        base = g.node("Conv", [hidden, g.const(rng.uniform(-0.05, 0.05, (1, 16, 3, 3))),
                               g.const(np.zeros(1))], pads=[1, 1, 1, 1])
    else:
        base = g.channels(feats0, 0, 1)
    shift = g.node("Div", [g.mean(coords, [1, 2], keepdims=0), g.const([1024.0])])  # [1]
    m = g.node("Add", [g.node("Add", [base, g.node("Mul", [has_mask, mask])]), shift])
    tokens = [m, g.node("Neg", [m]), g.node("Add", [m, g.const([1.0])]),
              g.node("Sub", [m, g.const([1.0])])]
    logits = g.node("Concat", tokens, axis=1)

    image_mean = g.mean(g.node("Flatten", [embed], axis=1), [1])  # [1, 1]
    feats1_zero = g.node("Mul", [g.mean(g.node("Flatten", [feats1], axis=1), [1]),
                                 g.const([[0.0]])])
    scores = g.node("Add", [g.node("Add", [g.mean(labels, [1]), image_mean]), feats1_zero])
    scores = g.node("Add", [scores, g.const([[0.0, 0.1, 0.2, 0.3]])])
    if "mask_logits" in outputs:
        g.emit(logits, "mask_logits", [1, 4, 256, 256], logits_type)
    if "iou_scores" in outputs:
        g.emit(scores, "iou_scores", [1, 4])
    g.save(path, "point_decoder")


MODEL_SET = {"schema": 1, "kind": "orvane-ai-model-set", "id": "orvane-ai-mask",
             "model_set_version": 1, "models": ["encoder", "decoder", "head", "subject",
                                                "sky_head"]}
HEAD_THRESHOLDS = {"validation": {"presence_best_f1_person": {"threshold": 0.5},
                                  "person_list_best_f1_nms": {"threshold": 0.3}},
                   "grid": 64}

MODELS = {
    "point_encoder.onnx": encoder,
    "point_decoder.onnx": decoder,
    "people_sky_head.onnx": head,
    "subject_masks.onnx": subject,
    "sky_head.onnx": sky_head,
}


def write_json(value):
    return lambda path: open(path, "w", encoding="utf-8").write(json.dumps(value, indent=2))


def write_text(text):
    return lambda path: open(path, "w", encoding="utf-8").write(text)


def make_directory(path):
    os.makedirs(path)


def without_key(value, *keys):
    copy = json.loads(json.dumps(value))
    target = copy
    for key in keys[:-1]:
        target = target[key]
    del target[keys[-1]]
    return copy


def variants():
    """Set name -> {file name: writer, or None to leave the file out}. Unnamed files are
    those of the complete set."""
    set_json = lambda **changes: write_json({**MODEL_SET, **changes})
    return {
        "complete": {},
        # Model files that fail to load or to run.
        "encoder_input_named_image": {"point_encoder.onnx": lambda p: encoder(p, input_name="image")},
        "encoder_float16_embed": {"point_encoder.onnx": lambda p: encoder(p, embed_type=FLOAT16)},
        "encoder_is_directory": {"point_encoder.onnx": make_directory},
        "encoder_not_a_model": {"point_encoder.onnx": write_text("this is not an ONNX model\n")},
        "decoder_five_points_only": {"point_decoder.onnx": lambda p: decoder(p, points=5)},
        "decoder_no_iou_scores": {"point_decoder.onnx": lambda p: decoder(
            p, outputs=("mask_logits",))},
        "decoder_float16_logits": {"point_decoder.onnx": lambda p: decoder(
            p, logits_type=FLOAT16)},
        "head_center_offset_4": {"people_sky_head.onnx": lambda p: head(p, offset_planes=4)},
        "subject_iou_scores_4": {"subject_masks.onnx": lambda p: subject(p, score_count=4)},
        "sky_alpha_512": {"sky_head.onnx": lambda p: sky_head(p, alpha_side=512)},
        "no_sky_head": {"sky_head.onnx": None},
        # Model set files.
        "no_model_set": {"model_set.json": None},
        "model_set_not_json": {"model_set.json": write_text("{\"schema\": 1,")},
        "model_set_not_object": {"model_set.json": write_text("[1]")},
        "model_set_schema_float": {"model_set.json": write_text(
            json.dumps(MODEL_SET).replace('"schema": 1', '"schema": 1.0'))},
        "model_set_kind_other": {"model_set.json": set_json(kind="other")},
        "model_set_id_other": {"model_set.json": set_json(id="other")},
        "model_set_version_0": {"model_set.json": set_json(model_set_version=0)},
        "model_set_version_2": {"model_set.json": set_json(model_set_version=2)},
        # Head thresholds.
        "no_head_thresholds": {"people_sky_head.json": None},
        "head_thresholds_not_json": {"people_sky_head.json": write_text("{")},
        "head_thresholds_no_presence": {"people_sky_head.json": write_json(without_key(
            HEAD_THRESHOLDS, "validation", "presence_best_f1_person", "threshold"))},
        "head_thresholds_no_person_list": {"people_sky_head.json": write_json(without_key(
            HEAD_THRESHOLDS, "validation", "person_list_best_f1_nms"))},
    }


def write_set(out, name, changes):
    """Writes one set beside the complete one; unchanged files link to the complete set's."""
    final = os.path.join(out, name)
    partial = final + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    files = {**{model: writer for model, writer in MODELS.items()},
             "model_set.json": write_json(MODEL_SET),
             "people_sky_head.json": write_json(HEAD_THRESHOLDS)}
    for file_name, writer in files.items():
        target = os.path.join(partial, file_name)
        if file_name in changes:
            if changes[file_name] is not None:
                changes[file_name](target)
        elif name == "complete":
            writer(target)
        else:
            os.symlink(os.path.join("..", "complete", file_name), target)
    shutil.rmtree(final, ignore_errors=True)
    os.replace(partial, final)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory to write the sets into")
    parser.add_argument("--bench", action="store_true",
                        help="write only point_decoder.onnx, a decoder with real work to do")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.bench:
        partial = os.path.join(args.out, "point_decoder.onnx.partial")
        decoder(partial, heavy=True)
        os.replace(partial, os.path.join(args.out, "point_decoder.onnx"))
        print(f"wrote the benchmark decoder to {args.out}")
        return 0
    sets = variants()
    write_set(args.out, "complete", {})
    for name, changes in sets.items():
        if name != "complete":
            write_set(args.out, name, changes)
    print(f"wrote {len(sets)} segmentation model sets to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
