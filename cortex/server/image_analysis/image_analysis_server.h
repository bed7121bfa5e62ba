#pragma once

// The handlers of orvane.ai.ImageAnalysisService. After their input checks every failure is
// answered in the response header with the gRPC status OK: the provider lookup, the payload
// limit, the credential, then the provider call raced against a cancel and the deadline.
// The route races each call with its client's departure: a client that goes away abandons the
// call where it waits (operation_aborted), the provider operation, timer, registration and
// secret copy go with it, and nothing more is logged for the call. A
// provider converts the images it cannot send as they are on the blocking pool.

#include "image_analysis.pb.h"
#include "server/handler.h"
#include "server/image_analysis/call_steps.h"

#include <asio/awaitable.hpp>

#include <memory>

namespace orvane::cortex::server::image_analysis {

class ImageAnalysisServer {
 public:
  ImageAnalysisServer(std::shared_ptr<const service::image_analysis::ProviderMap> providers,
                      std::shared_ptr<service::ai_runtime::CredentialVault> vault,
                      std::shared_ptr<service::ai_runtime::CancellationRegistry> registry,
                      runtime::BlockingPool& blocking_pool);

  asio::awaitable<Answer<orvane::ai::DescribeImageResponse>> handle_describe_image(
      orvane::ai::DescribeImageRequest request) const;
  asio::awaitable<Answer<orvane::ai::ScoreImageResponse>> handle_score_image(
      orvane::ai::ScoreImageRequest request) const;
  asio::awaitable<Answer<orvane::ai::AnalyzeImageResponse>> handle_analyze_image(
      orvane::ai::AnalyzeImageRequest request) const;
  asio::awaitable<Answer<orvane::ai::BatchAnalyzeImageResponse>> handle_batch_analyze_image(
      orvane::ai::BatchAnalyzeImageRequest request) const;
  // Never a gRPC status; not registered for cancellation.
  asio::awaitable<Answer<orvane::ai::ListModelsResponse>> handle_list_models(
      orvane::ai::ListModelsRequest request) const;

 private:
  ServiceState state_;
};

}  // namespace orvane::cortex::server::image_analysis
