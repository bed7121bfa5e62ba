#!/usr/bin/python3
"""Outside check of a running orvane_cortex with Debian's grpcio.

Server reflection must list exactly the seven services; the health service's file, with
its comments, is fetched through reflection, and a Ping built from that descriptor must
answer "OK". Usage: outside_client_check.py PORT. Exit status 0 when every check holds.
"""

import sys

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

PACKAGE = "grpc.reflection.v1alpha"
EXPECTED_SERVICES = {
    "grpc.reflection.v1alpha.ServerReflection",
    "common.HealthService",
    "semantic.SemanticService",
    "semantic.ModelManagerService",
    "orvane.ai.AiRuntimeService",
    "orvane.ai.ImageAnalysisService",
    "orvane.ai.SegmentationService",
}

Field = descriptor_pb2.FieldDescriptorProto


def reflection_classes():
    """The reflection messages this check needs, declared here: grpcio ships no client."""
    file = descriptor_pb2.FileDescriptorProto(
        name="reflection_client.proto", package=PACKAGE, syntax="proto3")

    def message(name, *fields, oneof=None):
        out = file.message_type.add(name=name)
        if oneof:
            out.oneof_decl.add(name=oneof)
        for number, field_name, kind, repeated, type_name in fields:
            field = out.field.add(name=field_name, number=number, type=kind,
                                  label=Field.LABEL_REPEATED if repeated else Field.LABEL_OPTIONAL)
            if type_name:
                field.type_name = "." + PACKAGE + "." + type_name
            # The request kinds are members of one oneof, so an empty text is still sent.
            if oneof and number != 1:
                field.oneof_index = 0

    message("ServerReflectionRequest",
            (1, "host", Field.TYPE_STRING, False, None),
            (4, "file_containing_symbol", Field.TYPE_STRING, False, None),
            (7, "list_services", Field.TYPE_STRING, False, None),
            oneof="message_request")
    message("ServerReflectionResponse",
            (4, "file_descriptor_response", Field.TYPE_MESSAGE, False, "FileDescriptorResponse"),
            (6, "list_services_response", Field.TYPE_MESSAGE, False, "ListServiceResponse"),
            (7, "error_response", Field.TYPE_MESSAGE, False, "ErrorResponse"))
    message("FileDescriptorResponse", (1, "file_descriptor_proto", Field.TYPE_BYTES, True, None))
    message("ListServiceResponse", (1, "service", Field.TYPE_MESSAGE, True, "ServiceResponse"))
    message("ServiceResponse", (1, "name", Field.TYPE_STRING, False, None))
    message("ErrorResponse",
            (1, "error_code", Field.TYPE_INT32, False, None),
            (2, "error_message", Field.TYPE_STRING, False, None))
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file)
    factory = message_factory.MessageFactory(pool)
    get = lambda name: factory.GetPrototype(pool.FindMessageTypeByName(PACKAGE + "." + name))
    return get("ServerReflectionRequest"), get("ServerReflectionResponse")


def main():
    port = int(sys.argv[1])
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    request_type, response_type = reflection_classes()
    info = channel.stream_stream(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
        request_serializer=request_type.SerializeToString,
        response_deserializer=response_type.FromString)
    requests = [request_type(list_services=""),
                request_type(file_containing_symbol="common.HealthService")]
    listed, health = list(info(iter(requests), timeout=20))

    names = {service.name for service in listed.list_services_response.service}
    if len(listed.list_services_response.service) != 7 or names != EXPECTED_SERVICES:
        print(f"listed services: {sorted(names)}", file=sys.stderr)
        return 1

    files = [descriptor_pb2.FileDescriptorProto.FromString(raw)
             for raw in health.file_descriptor_response.file_descriptor_proto]
    if [f.name for f in files] != ["common.proto"]:
        print(f"files for common.HealthService: {[f.name for f in files]}", file=sys.stderr)
        return 1
    comments = [location.leading_comments for location in files[0].source_code_info.location]
    if not any("Liveness probe" in comment for comment in comments):
        print("common.proto came without its comments", file=sys.stderr)
        return 1

    pool = descriptor_pool.DescriptorPool()
    pool.Add(files[0])
    ping = pool.FindServiceByName("common.HealthService").FindMethodByName("Ping")
    factory = message_factory.MessageFactory(pool)
    ping_request = factory.GetPrototype(ping.input_type)
    ping_response = factory.GetPrototype(ping.output_type)
    call = channel.unary_unary("/common.HealthService/Ping",
                               request_serializer=ping_request.SerializeToString,
                               response_deserializer=ping_response.FromString)
    reply = call(ping_request(), timeout=20)
    if reply.message != "OK":
        print(f"Ping answered {reply.message!r}", file=sys.stderr)
        return 1
    print("reflection lists 7 services; Ping answered OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
