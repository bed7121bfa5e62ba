#pragma once

// orvane.ai.SegmentationService: each handler turns its request into one engine operation,
// runs it on the blocking pool when it can take long, and answers with the outcome in the
// response header; a call that reaches its handler always ends with gRPC status OK. The
// handlers log nothing on arrival, only a failure. A call whose client goes away while it
// waits for an engine lock leaves the lock's queue and ends unanswered; a load that already
// holds the model set runs to its end, and a start whose answer never reached its client ends
// the session it opened.

#include "runtime/blocking_pool.h"
#include "segmentation.pb.h"
#include "server/client_gone.h"
#include "server/handler.h"
#include "service/segmentation/segmentation_engine.h"

#include <asio/awaitable.hpp>

#include <memory>

namespace orvane::cortex::server::segmentation {

class SegmentationServer {
 public:
  SegmentationServer(std::shared_ptr<service::segmentation::SegmentationEngine> engine,
                     runtime::BlockingPool& pool);

  asio::awaitable<Answer<orvane::ai::LoadSegmentationModelsResponse>> load_segmentation_models(
      orvane::ai::LoadSegmentationModelsRequest request) const;
  asio::awaitable<Answer<orvane::ai::UnloadSegmentationModelsResponse>> unload_segmentation_models(
      orvane::ai::UnloadSegmentationModelsRequest request) const;
  // Waits for a load in progress without holding a thread, and reports what it left.
  asio::awaitable<Answer<orvane::ai::GetSegmentationStatusResponse>> get_segmentation_status(
      orvane::ai::GetSegmentationStatusRequest request) const;
  asio::awaitable<Answer<orvane::ai::StartSegmentationSessionResponse>> start_segmentation_session(
      orvane::ai::StartSegmentationSessionRequest request, ClientGone gone) const;
  // Every response, failed or not, reports the logit grid side 256.
  asio::awaitable<Answer<orvane::ai::DecodeSegmentationPromptResponse>> decode_segmentation_prompt(
      orvane::ai::DecodeSegmentationPromptRequest request) const;
  // Runs on the request task, never waiting for a model.
  asio::awaitable<Answer<orvane::ai::EndSegmentationSessionResponse>> end_segmentation_session(
      orvane::ai::EndSegmentationSessionRequest request) const;
  asio::awaitable<Answer<orvane::ai::RunSegmentationTaskResponse>> run_segmentation_task(
      orvane::ai::RunSegmentationTaskRequest request) const;

 private:
  asio::awaitable<service::segmentation::SegResult<service::segmentation::StartResult>>
  start_for_client(service::segmentation::StartRequest request, ClientGone gone) const;

  std::shared_ptr<service::segmentation::SegmentationEngine> engine_;
  runtime::BlockingPool* pool_;
};

}  // namespace orvane::cortex::server::segmentation
