#!/usr/bin/env python3
"""Writes the same weight fixture as the C++ generator, from the standard library only.

usage: write_weight_fixture.py <bayer|xtrans> <checkpoint_sha256> <seed> <output path>

A second, independent writer: the test compares both files byte for byte, so a fault in
either one's names, shapes, metadata, header layout or value stream shows up.
"""
import struct
import sys

MASK = (1 << 64) - 1


class ValueStream:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def value(self, scale_log2):
        k = (self.next() >> 40) - (1 << 23)
        return k / float(1 << (23 + scale_log2))


def one_hot(out, inp, hot):
    return [1.0 if hot(o, c, ky, kx) else 0.0
            for o in range(out) for c in range(inp) for ky in range(2) for kx in range(2)]


def count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def build(variant, digest, seed):
    bayer = variant == "bayer"
    packed, trunk, depth = (4, 24, 8) if bayer else (12, 32, 4)
    metadata = {
        "format": "neuralcfa-pytorch-state_dict",
        "architecture": "bayer_s24_d8" if bayer else "xtrans_p2_s32_d4",
        "architecture_version": "1",
        "variant": variant,
        "cfa_period": "2" if bayer else "6",
        "pack_factor": "2",
        "tile_input": "1086" if bayer else "1048",
        "tile_output": "1024",
        "tile_border": "31" if bayer else "12",
        "tile_pad": "32" if bayer else "12",
        "tile_step": "1024" if bayer else "1020",
        "checkpoint_sha256": digest,
    }
    tensors = {}
    if bayer:
        tensors["pack.weight"] = ([4, 3, 2, 2], one_hot(4, 3, lambda o, c, ky, kx: o == 2 * ky + kx))
    else:
        tensors["pack.weight"] = ([12, 3, 2, 2], one_hot(12, 3, lambda o, c, ky, kx: o == 4 * c + 2 * ky + kx))
    tensors["unpack.weight"] = ([12, 1, 2, 2], one_hot(12, 1, lambda o, c, ky, kx: o % 4 == 2 * ky + kx))

    stream = ValueStream(seed)

    def random(name, shape, scale_log2):
        tensors[name] = (shape, [stream.value(scale_log2) for _ in range(count(shape))])

    random("trunk.0.weight", [trunk, packed, 3, 3], 1)
    random("trunk.0.bias", [trunk], 4)
    for i in range(1, depth):
        random("trunk.%d.weight" % i, [trunk, trunk, 3, 3], 3)
        random("trunk.%d.bias" % i, [trunk], 4)
    random("residual.weight", [12, trunk, 1, 1], 2)
    random("residual.bias", [12], 4)
    random("post_conv.weight", [trunk, 6, 3, 3], 2)
    random("post_conv.bias", [trunk], 4)
    random("output.weight", [3, trunk, 1, 1], 2)
    random("output.bias", [3], 4)
    return metadata, tensors


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def serialize(metadata, tensors):
    header = '{"__metadata__":{' + ",".join(
        quoted(k) + ":" + quoted(metadata[k]) for k in sorted(metadata)) + "}"
    data = bytearray()
    for name in sorted(tensors):
        shape, values = tensors[name]
        start = len(data)
        data += struct.pack("<%df" % len(values), *values)
        header += "," + quoted(name) + ':{"dtype":"F32","shape":[' + ",".join(str(d) for d in shape)
        header += '],"data_offsets":[%d,%d]}' % (start, len(data))
    header += "}"
    header += " " * ((8 - len(header) % 8) % 8)
    encoded = header.encode("utf-8")
    return struct.pack("<Q", len(encoded)) + encoded + bytes(data)


def main(argv):
    if len(argv) != 5 or argv[1] not in ("bayer", "xtrans"):
        sys.stderr.write(__doc__)
        return 2
    metadata, tensors = build(argv[1], argv[2], int(argv[3]))
    with open(argv[4], "wb") as out:
        out.write(serialize(metadata, tensors))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
