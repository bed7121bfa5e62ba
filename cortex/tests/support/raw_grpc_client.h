#pragma once

// gRPC calls with raw message bytes on any path, for tests that need what a typed stub
// cannot send: no request at all, several requests, malformed bodies, unknown paths.

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testing {

struct RawReply {
  grpc::Status status;
  std::vector<std::string> messages;
};

// A channel to 127.0.0.1:port with a connection of its own and no message size limits.
std::shared_ptr<grpc::Channel> loopback_channel(int port);

// Opens a call on `path`, sends `requests` (possibly none), half-closes, reads every
// reply message and the final status.
RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::vector<std::string>& requests,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The service's health Ping on `channel` answered "OK" within `within`.
bool ping_answers(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds within);

// Expects a call that ended with `code` and `message` and no reply message.
void expect_status(const RawReply& reply, grpc::StatusCode code, const std::string& message);

// "0A 02 4F 4B" to bytes and back.
std::string from_hex(std::string_view text);
std::string to_hex(std::string_view bytes);

}  // namespace orvane::testing
