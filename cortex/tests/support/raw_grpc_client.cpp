#include "tests/support/raw_grpc_client.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace orvane::testing {
namespace {

// Servers and channels come and go within a test program; gRPC stays initialised all the
// while, so the last of them going away does not wait for gRPC's own threads to wind down.
[[maybe_unused]] const bool kGrpcInitialised = (grpc_init(), true);

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const auto& slice : slices)
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

}  // namespace

std::shared_ptr<grpc::Channel> loopback_channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A connection of its own: a refused attempt on another channel (a server still
  // starting) must not hold this one back with gRPC's shared reconnect backoff.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::vector<std::string>& requests, std::chrono::milliseconds deadline) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::CompletionQueue queue;
  auto call = stub.PrepareCall(&context, path, &queue);
  int tag = 0;
  // One operation is outstanding at a time, so the next event is always its completion.
  auto complete = [&] {
    void* got = nullptr;
    bool ok = false;
    return queue.Next(&got, &ok) && ok;
  };

  RawReply reply;
  call->StartCall(&tag);
  if (complete()) {
    for (const auto& request : requests) {
      call->Write(to_buffer(request), &tag);
      if (!complete()) break;
    }
    call->WritesDone(&tag);
    complete();
    grpc::ByteBuffer incoming;
    for (;;) {
      call->Read(&incoming, &tag);
      if (!complete()) break;
      reply.messages.push_back(to_string(incoming));
    }
  }
  call->Finish(&reply.status, &tag);
  complete();
  queue.Shutdown();
  void* got = nullptr;
  bool ok = false;
  while (queue.Next(&got, &ok)) {
  }
  return reply;
}

void expect_status(const RawReply& reply, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(reply.status.error_code(), code) << reply.status.error_message();
  EXPECT_EQ(reply.status.error_message(), message);
  EXPECT_TRUE(reply.messages.empty());
}

bool ping_answers(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds within) {
  const auto reply = raw_call(channel, "/common.HealthService/Ping", {""}, within);
  return reply.status.ok() && reply.messages.size() == 1 &&
         reply.messages[0] == from_hex("0A 02 4F 4B");
}

std::string from_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  char buffer[4];
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof(buffer), out.empty() ? "%02X" : " %02X", c);
    out += buffer;
  }
  return out;
}

}  // namespace orvane::testing
