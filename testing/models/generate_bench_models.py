#!/usr/bin/env python3
"""Writes the CLIP engine benchmark's encoder models.

MobileCLIP2-shaped (77 int64 ids, 256 px, 512 dims) but with enough arithmetic that the
session run dominates: the vision model is a few strided convolutions over the 256 x 256
input (several milliseconds per image), the text model an embedding table and two
feed-forward layers over the 77 positions (a millisecond or more per text). Only the
benchmark uses them; the tests keep the tiny models of generate_encoder_models.py.

Usage: generate_bench_models.py --out DIR
"""

import argparse
import os
import sys

from onnx import TensorProto

sys.dont_write_bytecode = True  # keep the source tree clean of caches
from generate_encoder_models import BATCH, Graph, project  # noqa: E402


def conv(g, x, channels_in, channels_out, stride):
    weight = g.weight((channels_out, channels_in, 3, 3))
    y = g.node("Conv", [x, weight, g.weight((channels_out,))], kernel_shape=[3, 3],
               pads=[1, 1, 1, 1], strides=[stride, stride])
    return g.node("Relu", [y])


def bench_vision_encoder(path, *, size=256, dim=512):
    g = Graph(11)
    x = g.input("pixel_values", TensorProto.FLOAT, [BATCH, 3, size, size])
    for channels_in, channels_out, stride in ((3, 32, 2), (32, 64, 2), (64, 128, 2),
                                              (128, 128, 1)):
        x = conv(g, x, channels_in, channels_out, stride)
    pooled = g.node("Flatten", [g.node("GlobalAveragePool", [x])], axis=1)
    project(g, pooled, 128, dim, "image_embeds")
    g.output("image_embeds", TensorProto.FLOAT, [BATCH, dim])
    g.save(path, "bench_vision_encoder")


def bench_text_encoder(path, *, vocab=1024, length=77, width=384, hidden=1536, dim=512):
    g = Graph(12)
    ids = g.input("input_ids", TensorProto.INT64, [BATCH, length])
    x = g.node("Gather", [g.weight((vocab, width)), ids], axis=0)
    for _ in range(2):
        inner = g.node("Relu", [g.node("MatMul", [x, g.weight((width, hidden))])])
        x = g.node("Add", [x, g.node("MatMul", [inner, g.weight((hidden, width))])])
    pooled = g.node("ReduceMean", [x], axes=[1], keepdims=0)
    project(g, pooled, width, dim, "text_embeds")
    g.output("text_embeds", TensorProto.FLOAT, [BATCH, dim])
    g.save(path, "bench_text_encoder")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory to write the models into")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, write in (("bench_text.onnx", bench_text_encoder),
                        ("bench_vision.onnx", bench_vision_encoder)):
        partial = os.path.join(args.out, name + ".partial")
        write(partial)
        os.replace(partial, os.path.join(args.out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
