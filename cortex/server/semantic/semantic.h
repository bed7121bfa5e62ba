#pragma once

// semantic.SemanticService: text and image embeddings, single and batched, in a V1 form
// without AI headers and a V2 form with them, the active model's description and the
// engine's runtime status. Model work never runs on the caller's thread: each handler hands
// it to the blocking pool (EmbedImage to the image batch worker) and completes when it is
// done.

#include "runtime/blocking_pool.h"
#include "semantic.pb.h"
#include "server/handler.h"
#include "server/semantic/image_batch_worker.h"
#include "service/embedding/embedding.h"

#include <grpcpp/support/status.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace orvane::cortex::server::semantic {

class SemanticServer {
 public:
  SemanticServer(std::shared_ptr<service::embedding::SemanticEngine> engine, std::size_t batch_cap,
                 semantic::ImageJobSender batch_sender, std::chrono::milliseconds batch_wait,
                 runtime::BlockingPool& pool,
                 std::shared_ptr<semantic::ImageBatchRunner> batch_runner);

  asio::awaitable<Answer<::semantic::PingResponse>> ping(::semantic::PingRequest request);
  asio::awaitable<Answer<::semantic::EmbeddingResponse>> embed_text(
      ::semantic::EmbedTextRequest request);
  asio::awaitable<Answer<::semantic::EmbeddingResponse>> embed_image(
      ::semantic::EmbedImageRequest request);
  // EmbedImage without a task of its own: the request is checked and queued on the calling
  // thread, and `answer` is called once, on the thread that has the answer (the caller's for
  // a refused request, the blocking pool's once the batch has run), so no thread of the
  // runtime is woken on the way in or out. Only a call that meets a full queue waits for
  // room, as a task on `executor`. The coroutine above runs the same steps.
  void start_embed_image(::semantic::EmbedImageRequest request, semantic::ImageAnswer answer,
                         const asio::any_io_executor& executor);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_text_batch(
      ::semantic::EmbedTextBatchRequest request);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_image_batch(
      ::semantic::EmbedImageBatchRequest request);
  asio::awaitable<Answer<::semantic::EmbeddingResponseV2>> embed_text_v2(
      ::semantic::EmbedTextRequestV2 request);
  asio::awaitable<Answer<::semantic::EmbeddingResponseV2>> embed_image_v2(
      ::semantic::EmbedImageRequestV2 request);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponseV2>> embed_text_batch_v2(
      ::semantic::EmbedTextBatchRequestV2 request);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponseV2>> embed_image_batch_v2(
      ::semantic::EmbedImageBatchRequestV2 request);
  asio::awaitable<Answer<::semantic::GetModelInfoResponse>> get_model_info(
      ::semantic::GetModelInfoRequest request);
  // Never prepares the model. The residency report waits for running encoders, so it is
  // read on the blocking pool; should that job fail, it is logged and the report is answered
  // without it.
  asio::awaitable<Answer<::semantic::GetRuntimeStatusResponse>> get_runtime_status(
      ::semantic::GetRuntimeStatusRequest request);

 private:
  // The V1 calls on behalf of `method`, the gRPC method whose call they answer (the V2 calls
  // run them too): a blocking job that fails is logged as that method's, at the service's
  // target, and answered with the call's own text as before. `method` is a static text.
  asio::awaitable<Answer<::semantic::EmbeddingResponse>> embed_text_as(
      ::semantic::EmbedTextRequest request, std::string_view method);
  asio::awaitable<Answer<::semantic::EmbeddingResponse>> embed_image_as(
      ::semantic::EmbedImageRequest request, std::string_view method);
  void start_embed_image_as(::semantic::EmbedImageRequest request, semantic::ImageAnswer answer,
                            const asio::any_io_executor& executor, std::string_view method);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_text_batch_as(
      ::semantic::EmbedTextBatchRequest request, std::string_view method);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_image_batch_as(
      ::semantic::EmbedImageBatchRequest request, std::string_view method);

  // Ready, or why the model cannot embed, or the status of a readiness job that failed.
  struct Readiness;
  asio::awaitable<Readiness> prepare_model(std::string_view method);
  // Readiness first (the not-ready answer when the model cannot embed), then the V1 call
  // that `run_v1` starts, its answer wrapped with the success header.
  template <typename V2Response, typename RunV1>
  asio::awaitable<Answer<V2Response>> run_v2(std::string_view method,
                                             orvane::ai::AiRequestHeader header, RunV1 run_v1);

  const std::shared_ptr<service::embedding::SemanticEngine> engine_;
  const std::size_t batch_cap_;
  semantic::ImageJobSender batch_sender_;
  const std::chrono::milliseconds batch_wait_;
  runtime::BlockingPool& pool_;
  // Where EmbedImage hands its batch when every batch is one job (the worker is passed over).
  const std::shared_ptr<semantic::ImageBatchRunner> batch_runner_;
  const std::chrono::steady_clock::time_point started_at_;
};

// Creates the image channel, starts the image batch worker on `executor` (nothing keeps its
// handle) and returns the server that feeds it. `batch_cap` is at least 1.
std::shared_ptr<SemanticServer> spawn_image_batch_worker(
    const asio::any_io_executor& executor, runtime::BlockingPool& pool,
    std::shared_ptr<service::embedding::SemanticEngine> engine, std::uint64_t batch_cap,
    std::chrono::milliseconds batch_wait);

}  // namespace orvane::cortex::server::semantic
