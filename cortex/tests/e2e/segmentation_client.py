#!/usr/bin/env python3
"""A segmentation round trip against a running orvane_cortex, as an outside client sees it:
load a model set, start a session on an RGB8 picture, decode one click, run the Subject mask,
end the session and unload.

Usage: segmentation_client.py --address 127.0.0.1:50051 --models DIR [--device cpu]

The message classes come from the protocol files: protoc --python_out=OUT -I proto
proto/ai_common.proto proto/segmentation.proto, with OUT on PYTHONPATH. grpcio needs no
generated service stubs: each method is called by its path.
"""

import argparse
import sys

import grpc

import segmentation_pb2 as seg

SERVICE = "/orvane.ai.SegmentationService/"
OK = 1  # AI_STATUS_OK


def caller(channel, method, response_type):
    return channel.unary_unary(SERVICE + method,
                               request_serializer=lambda message: message.SerializeToString(),
                               response_deserializer=response_type.FromString)


def checked(name, response):
    header = response.header
    print(f"{name}: status {header.status} task {header.task_id} "
          f"{header.elapsed_ms} ms {header.error_message}".rstrip())
    if header.status != OK:
        sys.exit(1)
    return response


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051")
    parser.add_argument("--models", required=True, help="absolute model set directory")
    parser.add_argument("--device", default="cpu")
    args = parser.parse_args()

    channel = grpc.insecure_channel(args.address, options=[
        ("grpc.max_receive_message_length", 64 << 20),
        ("grpc.max_send_message_length", 64 << 20)])
    call = {name: caller(channel, name, getattr(seg, name + "Response"))
            for name in ("LoadSegmentationModels", "GetSegmentationStatus",
                         "StartSegmentationSession", "DecodeSegmentationPrompt",
                         "RunSegmentationTask", "EndSegmentationSession",
                         "UnloadSegmentationModels")}

    checked("load", call["LoadSegmentationModels"](seg.LoadSegmentationModelsRequest(
        model_directory=args.models, device=args.device)))
    status = checked("status", call["GetSegmentationStatus"](seg.GetSegmentationStatusRequest()))
    print("  models:", ", ".join(f"{m.role} {m.load_ms} ms" for m in status.models))

    # A black 256 x 192 picture with a red square in the middle.
    width, height = 256, 192
    pixels = bytearray(width * height * 3)
    for y in range(64, 128):
        for x in range(96, 160):
            pixels[(y * width + x) * 3] = 255
    start = checked("start", call["StartSegmentationSession"](seg.StartSegmentationSessionRequest(
        width=width, height=height, rgb8_pixels=bytes(pixels), image_key="readme-picture")))
    print(f"  session {start.session_id}, encoder {start.encoder_ms} ms")

    decoded = checked("decode", call["DecodeSegmentationPrompt"](seg.DecodeSegmentationPromptRequest(
        session_id=start.session_id,
        points=[seg.SegmentationPoint(x=0.5, y=0.5, label=seg.SEGMENTATION_POINT_LABEL_ADD)])))
    print("  levels (token, area):", [(m.token, m.area) for m in decoded.masks],
          "selected", decoded.selected_index)

    subject = checked("subject", call["RunSegmentationTask"](seg.RunSegmentationTaskRequest(
        session_id=start.session_id, task=seg.SEGMENTATION_TASK_SUBJECT)))
    print(f"  found {subject.found}, {subject.mask_width}x{subject.mask_height}, "
          f"area {subject.mask_area}")

    ended = checked("end", call["EndSegmentationSession"](seg.EndSegmentationSessionRequest(
        session_id=start.session_id)))
    print("  ended", ended.ended)
    checked("unload", call["UnloadSegmentationModels"](seg.UnloadSegmentationModelsRequest()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
