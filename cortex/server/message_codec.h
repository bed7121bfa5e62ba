#pragma once

// Request bodies to messages and reply messages to bodies, under a service's limits,
// with the statuses and texts a client receives when either side does not fit.

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

namespace orvane::cortex::server {

enum class RequestBytes { plain, secret };

// A message of the prototype's type, or status 11 (longer than `decode_limit`) or 13
// (malformed, with the text of the wire check). With `secret` the body's slices and any
// joined copy are overwritten with zeros before they are let go, whatever the outcome.
std::variant<std::unique_ptr<google::protobuf::Message>, grpc::Status> decode_message(
    const grpc::ByteBuffer& body, const google::protobuf::Message& prototype,
    std::size_t decode_limit, RequestBytes kind = RequestBytes::plain);

// The encoded reply, or status 11 (longer than `encode_limit`) or 8 (beyond what one
// frame can carry). Negative zeros of plain float and double fields are made positive
// first, so they are left out like any other zero.
std::variant<grpc::ByteBuffer, grpc::Status> encode_message(
    google::protobuf::Message& reply, std::optional<std::size_t> encode_limit);

// Turns -0.0 into 0.0 in every singular float and double field without presence,
// through all nested messages.
void normalize_negative_zero(google::protobuf::Message& message);

}  // namespace orvane::cortex::server
