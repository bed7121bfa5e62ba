#!/usr/bin/env python3
"""Writes tiny CLIP-family encoder models for the service's tests.

Each model has the input and output names, element types and shapes that the engine's
session loaders check for one adapter, with a few kilobytes of weights instead of the real
network, so tests exercise real ONNX Runtime sessions without downloading anything. The
malformed variants each break exactly one rule the loaders enforce.

Usage: generate_encoder_models.py --out DIR
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Debian's python3-onnx writes IR 8 / opset 17, which ONNX Runtime 1.29 loads.
IR_VERSION = 8
OPSET = 17

BATCH = "batch"


class Graph:
    """Collects nodes, weights and declared values of one model."""

    def __init__(self, seed):
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []
        self.rng = np.random.default_rng(seed)
        self.counter = 0

    def fresh(self, stem):
        self.counter += 1
        return f"{stem}_{self.counter}"

    def weight(self, shape):
        name = self.fresh("w")
        values = self.rng.uniform(-0.05, 0.05, size=shape).astype(np.float32)
        self.initializers.append(numpy_helper.from_array(values, name))
        return name

    def node(self, op, inputs, output=None, **attrs):
        output = output or self.fresh(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def input(self, name, elem_type, shape):
        self.inputs.append(helper.make_tensor_value_info(name, elem_type, shape))
        return name

    def output(self, name, elem_type, shape):
        self.outputs.append(helper.make_tensor_value_info(name, elem_type, shape))

    def save(self, path, graph_name):
        graph = helper.make_graph(self.nodes, graph_name, self.inputs, self.outputs,
                                  self.initializers)
        model = helper.make_model(graph, producer_name="orvane-test-models",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        onnx.save(model, path)


def project(g, features, width, dim, output):
    """features [batch, width] (float) -> output [batch, dim] = features @ W + b."""
    product = g.node("MatMul", [features, g.weight((width, dim))])
    return g.node("Add", [product, g.weight((dim,))], output)


def ids_features(g, ids, length):
    """Token ids [batch, length] -> float features [batch, width]; a dynamic length is averaged."""
    as_float = g.node("Cast", [ids], to=TensorProto.FLOAT)
    if isinstance(length, int):
        return as_float, length
    return g.node("ReduceMean", [as_float], axes=[1], keepdims=1), 1


def pixel_features(g, pixels):
    """Pixels [batch, 3, S, S] -> per-channel means [batch, 3]."""
    return g.node("ReduceMean", [pixels], axes=[2, 3], keepdims=0), 3


def text_encoder(path, *, id_type=TensorProto.INT64, length=77, dim=512, batch=BATCH,
                 input_name="input_ids", output_name="text_embeds",
                 output_type=TensorProto.FLOAT, output_dim=None, extra_input=False,
                 extra_output=False, seed=1):
    g = Graph(seed)
    ids = g.input(input_name, id_type, [batch, length])
    features, width = ids_features(g, ids, length)
    if extra_input:
        mask = g.input("attention_mask", id_type, [batch, length])
        mask_features, _ = ids_features(g, mask, length)
        features = g.node("Add", [features, mask_features])
    declared_dim = output_dim or dim
    embedding = project(g, features, width, declared_dim,
                        None if output_type != TensorProto.FLOAT else output_name)
    if output_type != TensorProto.FLOAT:
        g.node("Cast", [embedding], output_name, to=output_type)
    g.output(output_name, output_type, [batch, declared_dim])
    if extra_output:
        g.node("Identity", [output_name], "pooled")
        g.output("pooled", output_type, [batch, declared_dim])
    g.save(path, "text_encoder")


def vision_encoder(path, *, size=256, dim=512, batch=BATCH, input_name="pixel_values",
                   output_name="image_embeds", seed=2):
    g = Graph(seed)
    pixels = g.input(input_name, TensorProto.FLOAT, [batch, 3, size, size])
    features, width = pixel_features(g, pixels)
    project(g, features, width, dim, output_name)
    g.output(output_name, TensorProto.FLOAT, [batch, dim])
    g.save(path, "vision_encoder")


def sequence_text_encoder(path, *, sequence_input, seed=5):
    """A text encoder whose input or output is a sequence of tensors instead of a tensor."""
    g = Graph(seed)
    if sequence_input:
        ids_type = helper.make_tensor_type_proto(TensorProto.INT64, [BATCH, 77])
        g.inputs.append(helper.make_value_info("input_ids", helper.make_sequence_type_proto(ids_type)))
        ids = g.node("SequenceAt", ["input_ids", g.node("Constant", [], value=helper.make_tensor(
            "position", TensorProto.INT64, [], [0]))])
    else:
        ids = g.input("input_ids", TensorProto.INT64, [BATCH, 77])
    features, width = ids_features(g, ids, 77)
    if sequence_input:
        project(g, features, width, 512, "text_embeds")
        g.output("text_embeds", TensorProto.FLOAT, [BATCH, 512])
    else:
        embedding = project(g, features, width, 512, None)
        g.node("SequenceConstruct", [embedding], "text_embeds")
        row_type = helper.make_tensor_type_proto(TensorProto.FLOAT, [BATCH, 512])
        g.outputs.append(helper.make_value_info("text_embeds", helper.make_sequence_type_proto(row_type)))
    g.save(path, "text_encoder_sequence")


def small_vocab_text_encoder(path, *, vocab=16, length=77, dim=512, seed=3):
    """An embedding-table text encoder: runs fail for token ids of vocab or more."""
    g = Graph(seed)
    ids = g.input("input_ids", TensorProto.INT64, [BATCH, length])
    rows = g.node("Gather", [g.weight((vocab, dim)), ids], axis=0)
    g.node("ReduceMean", [rows], "text_embeds", axes=[1], keepdims=0)
    g.output("text_embeds", TensorProto.FLOAT, [BATCH, dim])
    g.save(path, "text_encoder_small_vocab")


def multimodal_encoder(path, *, size=512, dim=1024, ids_type=TensorProto.INT64,
                       with_pixels=True, outputs=("text_embeddings", "image_embeddings",
                                                  "l2norm_text_embeddings",
                                                  "l2norm_image_embeddings"), seed=4):
    g = Graph(seed)
    ids = g.input("input_ids", ids_type, [BATCH, "sequence"])
    text_features, text_width = ids_features(g, ids, "sequence")
    text = project(g, text_features, text_width, dim, "text_embeddings")
    normalized = {"text_embeddings": text,
                  "l2norm_text_embeddings": g.node("LpNormalization", [text],
                                                   "l2norm_text_embeddings", axis=-1, p=2)}
    if with_pixels:
        pixels = g.input("pixel_values", TensorProto.FLOAT, [BATCH, 3, size, size])
        image_features, image_width = pixel_features(g, pixels)
        image = project(g, image_features, image_width, dim, "image_embeddings")
        normalized["image_embeddings"] = image
        normalized["l2norm_image_embeddings"] = g.node("LpNormalization", [image],
                                                       "l2norm_image_embeddings", axis=-1, p=2)
    for name in outputs:
        if name in normalized:
            g.output(name, TensorProto.FLOAT, [BATCH, dim])
    g.save(path, "multimodal_encoder")


def declared_value(g, name, elem_type, shape, as_sequence):
    """Declares an input or output as a tensor, or as a sequence of such tensors."""
    tensor_type = helper.make_tensor_type_proto(elem_type, shape)
    if as_sequence:
        return helper.make_value_info(name, helper.make_sequence_type_proto(tensor_type))
    return helper.make_value_info(name, tensor_type)


def first_of_sequence(g, name):
    return g.node("SequenceAt", [name, g.node("Constant", [], value=helper.make_tensor(
        "position", TensorProto.INT64, [], [0]))])


def declare_output(g, value, name, dim, form):
    """Writes `value` [batch, dim] as output `name`: "tensor", "sequence" or "float64"."""
    if form == "sequence":
        g.node("SequenceConstruct", [value], name)
    elif form == "float64":
        g.node("Cast", [value], name, to=TensorProto.DOUBLE)
    else:
        g.node("Identity", [value], name)
    elem_type = TensorProto.DOUBLE if form == "float64" else TensorProto.FLOAT
    g.outputs.append(declared_value(g, name, elem_type, [BATCH, dim], form == "sequence"))


def vision_output_variant(path, *, form, size=256, dim=512, seed=6):
    """A vision encoder whose only output is a sequence or holds 64-bit floats."""
    g = Graph(seed)
    pixels = g.input("pixel_values", TensorProto.FLOAT, [BATCH, 3, size, size])
    features, width = pixel_features(g, pixels)
    declare_output(g, project(g, features, width, dim, None), "image_embeds", dim, form)
    g.save(path, "vision_encoder_variant")


def multimodal_variant(path, *, size=512, dim=1024, ids_form="tensor", ids_type=TensorProto.INT64,
                       ids_rank=2, pixels_form="tensor", pixels_type=TensorProto.FLOAT,
                       text_output="tensor", seed=7):
    """A multimodal model breaking one declared-value rule: ids or pixels as a sequence, of
    another type or rank; the text output missing, a sequence or of 64-bit floats."""
    g = Graph(seed)
    ids_shape = [BATCH, "sequence"] + [1] * (ids_rank - 2)
    g.inputs.append(declared_value(g, "input_ids", ids_type, ids_shape, ids_form == "sequence"))
    ids = first_of_sequence(g, "input_ids") if ids_form == "sequence" else "input_ids"
    ids_mean = g.node("ReduceMean", [g.node("Cast", [ids], to=TensorProto.FLOAT)],
                      axes=list(range(1, ids_rank)), keepdims=1)
    text = project(g, g.node("Flatten", [ids_mean], axis=1), 1, dim, None)
    pixel_shape = [BATCH, 3, size, size]
    g.inputs.append(declared_value(g, "pixel_values", pixels_type, pixel_shape,
                                   pixels_form == "sequence"))
    pixels = first_of_sequence(g, "pixel_values") if pixels_form == "sequence" else "pixel_values"
    pixels = g.node("Cast", [pixels], to=TensorProto.FLOAT)
    image_features, image_width = pixel_features(g, pixels)
    image = project(g, image_features, image_width, dim, None)
    if text_output != "missing":
        declare_output(g, g.node("LpNormalization", [text], axis=-1, p=2),
                       "l2norm_text_embeddings", dim, text_output)
    declare_output(g, g.node("LpNormalization", [image], axis=-1, p=2),
                   "l2norm_image_embeddings", dim, "tensor")
    g.save(path, "multimodal_variant")


def mixed_multimodal_encoder(path, *, size=512, dim=1024, seed=8):
    """A multimodal model whose two outputs each depend on both inputs, so a run shows which
    dummy input went in beside the real one."""
    g = Graph(seed)
    ids = g.input("input_ids", TensorProto.INT64, [BATCH, "sequence"])
    text_features, text_width = ids_features(g, ids, "sequence")
    pixels = g.input("pixel_values", TensorProto.FLOAT, [BATCH, 3, size, size])
    image_features, image_width = pixel_features(g, pixels)
    features = g.node("Concat", [text_features, image_features], axis=1)
    width = text_width + image_width
    for name in ("l2norm_text_embeddings", "l2norm_image_embeddings"):
        g.node("LpNormalization", [project(g, features, width, dim, None)], name, axis=-1, p=2)
        g.output(name, TensorProto.FLOAT, [BATCH, dim])
    g.save(path, "multimodal_mixed")

def models():
    """File name -> writer. Names say which adapter each model serves or which rule it breaks."""
    return {
        # MobileCLIP2 S2 (adapter mobileclip2-openclip): 77 int64 ids, 256 px, 512 dims.
        "mobileclip2_text.onnx": lambda p: text_encoder(p),
        "mobileclip2_vision.onnx": lambda p: vision_encoder(p),
        # SigLIP2 B/32 256 (adapter siglip2-openclip): 64 int32 ids, 256 px, 768 dims.
        "siglip2_text.onnx": lambda p: text_encoder(
            p, id_type=TensorProto.INT32, length=64, dim=768, input_name="text",
            output_name="embedding"),
        "siglip2_vision.onnx": lambda p: vision_encoder(
            p, dim=768, input_name="image", output_name="embedding"),
        # Jina CLIP v2 (adapter jina-clip-v2-onnx-int8): one session, 512 px, 1024 dims.
        "jina_multimodal.onnx": lambda p: multimodal_encoder(p),
        # Accepted variants.
        "text_fixed_batch_1.onnx": lambda p: text_encoder(p, batch=1),
        "vision_fixed_batch_1.onnx": lambda p: vision_encoder(p, batch=1),
        "text_small_vocab.onnx": lambda p: small_vocab_text_encoder(p),
        # Malformed variants, one broken rule each.
        "text_dynamic_length.onnx": lambda p: text_encoder(p, length="sequence"),
        "text_two_inputs.onnx": lambda p: text_encoder(p, extra_input=True),
        "text_two_outputs.onnx": lambda p: text_encoder(p, extra_output=True),
        "text_sequence_input.onnx": lambda p: sequence_text_encoder(p, sequence_input=True),
        "text_sequence_output.onnx": lambda p: sequence_text_encoder(p, sequence_input=False),
        "text_float64_output.onnx": lambda p: text_encoder(p, output_type=TensorProto.DOUBLE),
        "text_output_256.onnx": lambda p: text_encoder(p, output_dim=256),
        "vision_size_224.onnx": lambda p: vision_encoder(p, size=224),
        "vision_output_256.onnx": lambda p: vision_encoder(p, dim=256),
        "multimodal_no_pixel_values.onnx": lambda p: multimodal_encoder(
            p, ids_type=TensorProto.INT32, with_pixels=False),
        "multimodal_no_image_output.onnx": lambda p: multimodal_encoder(
            p, outputs=("text_embeddings", "l2norm_text_embeddings")),
        "multimodal_output_512.onnx": lambda p: multimodal_encoder(p, dim=512),
        "vision_sequence_output.onnx": lambda p: vision_output_variant(p, form="sequence"),
        "vision_float64_output.onnx": lambda p: vision_output_variant(p, form="float64"),
        "multimodal_sequence_ids.onnx": lambda p: multimodal_variant(p, ids_form="sequence"),
        "multimodal_int32_ids.onnx": lambda p: multimodal_variant(p, ids_type=TensorProto.INT32),
        "multimodal_ids_rank3.onnx": lambda p: multimodal_variant(p, ids_rank=3),
        "multimodal_sequence_pixels.onnx": lambda p: multimodal_variant(p, pixels_form="sequence"),
        "multimodal_float64_pixels.onnx": lambda p: multimodal_variant(
            p, pixels_type=TensorProto.DOUBLE),
        "multimodal_no_text_output.onnx": lambda p: multimodal_variant(p, text_output="missing"),
        "multimodal_sequence_text_output.onnx": lambda p: multimodal_variant(
            p, text_output="sequence"),
        "multimodal_float64_text_output.onnx": lambda p: multimodal_variant(
            p, text_output="float64"),
        # Both outputs read both inputs: shows the dummy input of each run.
        "multimodal_mixed.onnx": lambda p: mixed_multimodal_encoder(p),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory to write the models into")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, write in models().items():
        partial = os.path.join(args.out, name + ".partial")
        write(partial)
        os.replace(partial, os.path.join(args.out, name))
    # Not a model at all: bytes that no ONNX parser accepts.
    with open(os.path.join(args.out, "not_a_model.onnx"), "wb") as corrupt:
        corrupt.write(b"this is not an ONNX model\n" * 4)
    print(f"wrote {len(models()) + 1} test models to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
