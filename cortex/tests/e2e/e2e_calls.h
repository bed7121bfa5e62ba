/*
 * Builds EmbedImage requests from single-valued square images, checks that a reply holds a unit
 * vector, and runs a batch of such calls over one completion queue. ImageCalls starts its calls on
 * construction, finish() waits for them and hands back their replies and statuses, and the
 * destructor drains whatever was not waited for.
 */
#pragma once

// Requests and checks shared by the end-to-end tests of the semantic service.

#include "semantic.grpc.pb.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvane::cortex::testing {

// Four bytes a pixel, so a side of 32 gives 4096 bytes. The cast widens before multiplying, so a
// large side does not wrap at 32 bits.
inline std::string rgba(std::uint32_t side, char value = 40) {
  return std::string(static_cast<std::size_t>(side) * side * 4, value);
}

inline semantic::EmbedImageRequest image_request(std::string id, std::uint32_t side = 32) {
  semantic::EmbedImageRequest request;
  request.set_request_id(std::move(id));
  request.set_image_bytes(rgba(side));
  request.set_image_format_hint("rgba8:" + std::to_string(side) + "x" + std::to_string(side));
  return request;
}

template <typename Reply>
void expect_unit_vector(const Reply& reply) {
  EXPECT_EQ(reply.dimension(), 512u);
  ASSERT_EQ(reply.embedding_size(), 512);
  double sum = 0.0;
  for (float v : reply.embedding()) sum += static_cast<double>(v) * v;
  EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-4);
}

// EmbedImage calls in flight together on one completion queue.
class ImageCalls {
 public:
  struct Call {
    grpc::ClientContext context;
    semantic::EmbeddingResponse reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<semantic::EmbeddingResponse>> reader;
  };

  ImageCalls(semantic::SemanticService::Stub& stub, int count,
             std::chrono::milliseconds deadline = std::chrono::seconds(60))
      : calls_(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      auto& call = calls_[static_cast<std::size_t>(i)];
      call.context.set_deadline(std::chrono::system_clock::now() + deadline);
      call.reader = stub.AsyncEmbedImage(&call.context, image_request(std::to_string(i)), &queue_);
      call.reader->Finish(&call.reply, &call.status, &call);
    }
  }
  ImageCalls(const ImageCalls&) = delete;
  ImageCalls& operator=(const ImageCalls&) = delete;
  ~ImageCalls() {
    // gRPC requires a queue to be shut down and drained before it is destroyed. Calls still
    // running are waited for here, at longest until their deadline.
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  // Every call, once all have ended.
  std::vector<Call>& finish() {
    void* tag = nullptr;
    bool ok = false;
    while (finished_ < calls_.size() && queue_.Next(&tag, &ok)) ++finished_;
    return calls_;
  }

 private:
  grpc::CompletionQueue queue_;
  std::vector<Call> calls_;
  std::size_t finished_ = 0;
};

}  // namespace orvane::cortex::testing
