#!/usr/bin/python3
"""Memory and throughput of the test build of orvane_cortex under an editor's load.

Each round starts fresh processes of the test build (orvane_cortex_testcat) with the tiny
model on a free loopback port and measures:

  batch  one EmbedImageBatch of --batch-images 1x1 images after a warm-up call: the peak
         resident memory (VmHWM) before and after it.
  load   --clients clients calling EmbedImage (64x64 RGBA) back to back for --load-seconds
         after a warm-up call, then closing their connections: resident memory (VmRSS)
         before, right after and --settle-seconds after the load, the peak, and the calls
         answered per second.

Every figure is one "key=value" line; the last lines give the median and the spread of each
figure over the rounds. Exit status 1 when a call fails or the service dies.
Example:
  service_load.py --binary build/bin/orvane_cortex_testcat \\
      --models-dir build/testing/models --tokenizer cortex/tests/.../clip_bpe.json --rounds 3
"""

import argparse
import asyncio
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import grpc

PROFILE = "tiny-clip-en"
REVISION = "feedfacecafebeef0123456789abcdef01234567"
EMBED_IMAGE = "/semantic.SemanticService/EmbedImage"
EMBED_IMAGE_BATCH = "/semantic.SemanticService/EmbedImageBatch"
START_LINE = "starting orvane_cortex on "


# The two requests, encoded by hand: the tool needs no generated code.
def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def embed_image_request(request_id, side):
    pixels = bytes([40]) * (side * side * 4)
    return (field(1, request_id.encode()) + field(2, pixels) +
            field(3, f"rgba8:{side}x{side}".encode()))


def embed_image_batch_request(count):
    return b"".join(field(1, embed_image_request(f"item-{i}", 1)) for i in range(count))


def memory_kib(pid):
    """VmRSS and VmHWM of the process, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Service:
    """The program in a scratch folder of its own (its log folder goes there), in its own
    process group, serving the tiny model from a model root under the scratch folder."""

    def __init__(self, args, extra_env):
        self.scratch = tempfile.mkdtemp(prefix="orvane-load-")
        root = os.path.join(self.scratch, "models", PROFILE)
        for source, target in ((os.path.join(args.models_dir, "mobileclip2_text.onnx"),
                                "onnx/text_model.onnx"),
                               (os.path.join(args.models_dir, "mobileclip2_vision.onnx"),
                                "onnx/vision_model.onnx"),
                               (args.tokenizer, "tokenizer.json")):
            os.makedirs(os.path.dirname(os.path.join(root, target)), exist_ok=True)
            shutil.copyfile(source, os.path.join(root, target))
        program = os.path.join(self.scratch, os.path.basename(args.binary))
        try:
            os.link(args.binary, program)
        except OSError:
            shutil.copy2(args.binary, program)
        env = dict(os.environ, NO_COLOR="1",
                   LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(args.binary)))
        env.update(extra_env)
        self.port = free_port()
        self.output_path = os.path.join(self.scratch, "stdout.txt")
        with open(self.output_path, "wb") as output:
            self.process = subprocess.Popen(
                [program, "--model-root", root, "--model-id", PROFILE, "--revision", REVISION,
                 "--device", "cpu", "--text-device", "cpu", "--port", str(self.port)]
                + args.service_args,
                stdout=output, stderr=subprocess.STDOUT, env=env, cwd=self.scratch,
                start_new_session=True)
        deadline = time.monotonic() + 30
        while START_LINE not in self.output():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("service did not start: " + self.output())
            time.sleep(0.05)
        self.address = f"127.0.0.1:{self.port}"

    def output(self):
        with open(self.output_path, errors="replace") as output:
            return output.read()

    def memory_mib(self):
        rss, hwm = memory_kib(self.process.pid)
        return rss / 1024, hwm / 1024

    def alive(self):
        return self.process.poll() is None

    def close(self):
        if self.alive():
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)


def open_channels(address, count):
    # A connection each: channels with distinct arguments share no subchannel.
    return [grpc.aio.insecure_channel(address, options=[
        ("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1),
        ("orvane.load.connection", index)]) for index in range(count)]


async def close(channels):
    for channel in channels:
        await channel.close()


async def ready(channels):
    for channel in channels:
        await asyncio.wait_for(channel.channel_ready(), 30)


async def call(channel, path, request, timeout=120):
    method = channel.unary_unary(path)  # bytes in, bytes out
    return await method(request, timeout=timeout)


async def batch_round(service, images):
    channels = open_channels(service.address, 1)
    try:
        await ready(channels)
        await call(channels[0], EMBED_IMAGE, embed_image_request("warm-up", 64))
        _, hwm_before = service.memory_mib()
        reply = await call(channels[0], EMBED_IMAGE_BATCH, embed_image_batch_request(images))
        if not reply:
            raise RuntimeError("empty batch reply")
        _, hwm_after = service.memory_mib()
        return {"batch_hwm_before_mib": hwm_before, "batch_hwm_mib": hwm_after}
    finally:
        await close(channels)


async def load_round(service, clients, connections, load_seconds, settle_seconds):
    channels = open_channels(service.address, connections)
    request = embed_image_request("load", 64)
    answered = 0
    failures = []

    async def client(channel, end):
        nonlocal answered
        while time.monotonic() < end:
            try:
                await call(channel, EMBED_IMAGE, request)
            except grpc.RpcError as error:
                failures.append(f"{error.code()} {error.details()}")
                return
            answered += 1

    try:
        await ready(channels)
        await call(channels[0], EMBED_IMAGE, embed_image_request("warm-up", 64))
        await asyncio.sleep(1)
        rss_before, _ = service.memory_mib()
        started = time.monotonic()
        end = started + load_seconds
        await asyncio.gather(*(client(channels[i % connections], end) for i in range(clients)))
        elapsed = time.monotonic() - started
    finally:
        # The clients go away with the load, as an editor's batch job would.
        await close(channels)
    rss_after, hwm = service.memory_mib()
    await asyncio.sleep(settle_seconds)
    rss_settled, _ = service.memory_mib()
    if failures:
        raise RuntimeError(f"{len(failures)} calls failed, first: {failures[0]}")
    return {"rss_before_mib": rss_before, "rss_after_load_mib": rss_after,
            "rss_settled_mib": rss_settled, "load_hwm_mib": hwm,
            "calls_per_s": answered / elapsed}


def run_phase(args, extra_env, body):
    service = Service(args, extra_env)
    try:
        figures = asyncio.run(body(service))
        if not service.alive():
            raise RuntimeError("service died: " + service.output()[-2000:])
        return figures
    except Exception:
        if not service.alive():
            print(service.output()[-4000:], file=sys.stderr)
        raise
    finally:
        service.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="orvane_cortex_testcat")
    parser.add_argument("--models-dir", required=True,
                        help="folder with mobileclip2_text.onnx and mobileclip2_vision.onnx")
    parser.add_argument("--tokenizer", required=True, help="the tiny profile's tokenizer.json")
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--connections", type=int, default=0, help="default: one per client")
    parser.add_argument("--load-seconds", type=float, default=60)
    parser.add_argument("--settle-seconds", type=float, default=10)
    parser.add_argument("--batch-images", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment of the service (LD_PRELOAD=..., MALLOC_...)")
    parser.add_argument("service_args", nargs="*", help="more arguments of the service")
    args = parser.parse_args()
    extra_env = dict(item.split("=", 1) for item in args.env)
    connections = args.connections or args.clients

    rounds = []
    try:
        for index in range(args.rounds):
            figures = {}
            if args.batch_images > 0:
                figures.update(run_phase(args, extra_env,
                                         lambda s: batch_round(s, args.batch_images)))
            if args.load_seconds > 0:
                figures.update(run_phase(args, extra_env, lambda s: load_round(
                    s, args.clients, connections, args.load_seconds, args.settle_seconds)))
            print(f"round={index + 1} " + " ".join(f"{k}={v:.1f}" for k, v in figures.items()),
                  flush=True)
            rounds.append(figures)
    except (RuntimeError, grpc.RpcError, asyncio.TimeoutError) as error:
        print(f"FAILED: {error}", file=sys.stderr)
        return 1
    for key in rounds[0]:
        values = [r[key] for r in rounds]
        print(f"{key} median={statistics.median(values):.1f} min={min(values):.1f} "
              f"max={max(values):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
