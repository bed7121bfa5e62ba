#pragma once

// What the load tests of the real program share: its thread count, connections of their own
// for calls beyond one connection's limit, one asynchronous call, a timed listing that shows
// whether the service still answers, and settings read from the environment so a run by hand
// can use the full-size figures.

#include "semantic.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

namespace orvane::cortex::testing {

inline int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::atoi(text);
}

inline std::size_t thread_count(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                std::filesystem::directory_iterator()));
}

// The server admits 128 calls at once on one connection; calls beyond that would wait in the
// client instead of in the service.
inline constexpr int kCallsPerConnection = 100;

// A connection of its own.
inline std::shared_ptr<grpc::Channel> own_connection(const std::string& address, int index) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("orvane.test_connection", index);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// One call in flight on a completion queue; its address is the call's tag.
template <typename Response>
struct AsyncCall {
  grpc::ClientContext context;
  Response reply;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader;
};

// One ListModelProfiles under `root`, timed; every call to it must succeed.
inline std::chrono::milliseconds timed_list_profiles(semantic::ModelManagerService::Stub& manager,
                                                     const std::string& root) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  semantic::ListModelProfilesRequest request;
  request.set_model_root(root);
  semantic::ListModelProfilesResponse reply;
  const auto started = std::chrono::steady_clock::now();
  const grpc::Status status = manager.ListModelProfiles(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

}  // namespace orvane::cortex::testing
