// The test build under a few seconds of concurrent load from several connections: single
// images (which the batch worker collects), image batches and status calls at once, with the
// shortest batch waits, where a batch wait that races a queued job on several threads once
// brought the process down. Every call must be answered and the process must still serve.

#include "tests/e2e/e2e_calls.h"
#include "tests/e2e/semantic_process.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 4;
constexpr int kClientsPerConnection = 6;
constexpr auto kLoadTime = 3s;
constexpr auto kCallDeadline = 60s;

struct Tally {
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::string> failures;

  void fail(const std::string& what) {
    std::lock_guard lock(mutex);
    if (failures.size() < 10) failures.push_back(what);
  }
};

// A connection of its own: channels with distinct arguments share no subchannel.
std::shared_ptr<grpc::Channel> own_connection(int port, int index) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt("orvane.test.connection", index);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// One client: calls of kind `kind` back to back until the load time is over.
void client(semantic::SemanticService::Stub& stub, int kind,
            std::chrono::steady_clock::time_point end, Tally& tally) {
  int n = 0;
  while (std::chrono::steady_clock::now() < end) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    grpc::Status status;
    const std::string id = std::to_string(kind) + "-" + std::to_string(n++);
    if (kind == 0) {
      semantic::EmbeddingResponse reply;
      status = stub.EmbedImage(&context, image_request(id, 16), &reply);
      if (status.ok() && reply.embedding_size() != 512) tally.fail(id + ": short embedding");
    } else if (kind == 1) {
      semantic::EmbedImageBatchRequest request;
      for (int k = 0; k < 3; ++k)
        *request.add_items() = image_request(id + "." + std::to_string(k), 8);
      semantic::EmbeddingBatchResponse reply;
      status = stub.EmbedImageBatch(&context, request, &reply);
      if (status.ok() && reply.items_size() != 3) tally.fail(id + ": items missing");
    } else {
      semantic::GetRuntimeStatusResponse reply;
      status = stub.GetRuntimeStatus(&context, {}, &reply);
    }
    if (!status.ok()) {
      tally.fail(id + ": " + std::to_string(status.error_code()) + " " + status.error_message());
      return;
    }
    ++tally.answered;
  }
}

class ConcurrentLoadE2e : public ::testing::TestWithParam<const char*> {};

TEST_P(ConcurrentLoadE2e, AnswersEveryCallAndKeepsServing) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args({"--batch-wait-ms", GetParam()}));

  std::vector<std::unique_ptr<semantic::SemanticService::Stub>> stubs;
  for (int c = 0; c < kConnections; ++c) {
    stubs.push_back(semantic::SemanticService::NewStub(own_connection(service.port(), c)));
  }
  Tally tally;
  const auto end = std::chrono::steady_clock::now() + kLoadTime;
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    for (int k = 0; k < kClientsPerConnection; ++k) {
      // Mostly single images: they are what the batch worker collects.
      const int kind = k < 4 ? 0 : k - 3;
      clients.emplace_back(client, std::ref(*stubs[static_cast<std::size_t>(c)]), kind, end,
                           std::ref(tally));
    }
  }
  for (auto& t : clients) t.join();

  EXPECT_TRUE(tally.failures.empty())
      << ::testing::PrintToString(tally.failures) << service.output();
  EXPECT_GT(tally.answered.load(), kConnections * kClientsPerConnection);

  grpc::ClientContext context;
  semantic::GetRuntimeStatusResponse status;
  EXPECT_TRUE(service.semantic()->GetRuntimeStatus(&context, {}, &status).ok())
      << "the service stopped serving after the load";
}

INSTANTIATE_TEST_SUITE_P(ShortBatchWaits, ConcurrentLoadE2e, ::testing::Values("1", "0"),
                         [](const auto& info) { return std::string("wait_") + info.param + "ms"; });

}  // namespace
}  // namespace orvane::cortex::testing
