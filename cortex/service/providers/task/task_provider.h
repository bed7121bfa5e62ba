#pragma once

// A profile-driven provider whose operations go to its driver's dialect: the tasks run the
// shared flow over it, and the capability and model list are its own.

#include "service/providers/profile/profile_provider.h"
#include "service/providers/task/dialect.h"

namespace orvane::cortex::service::providers::task {

class TaskProvider : public profile::ProfileProvider {
 public:
  using profile::ProfileProvider::ProfileProvider;

  orvane::ai::AiCapability capability() const override;
  asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageUnderstanding>>
  describe_image(image_analysis::DescribeImageParams params) override;
  asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageRating>> score_image(
      image_analysis::ScoreImageParams params) override;
  // The interface's own, which fails, for a dialect that offers no analysis.
  asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageAnalysis>> analyze_image(
      image_analysis::AnalyzeImageParams params) override;
  asio::awaitable<image_analysis::ProviderResult<image_analysis::BatchImageAnalysis>>
  batch_analyze_images(image_analysis::BatchAnalyzeParams params) override;
  asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) override;
  void credential_registered(std::string_view secret) override;
  void credential_revoked(std::string_view secret) override;

  virtual const Dialect& dialect() const = 0;
};

}  // namespace orvane::cortex::service::providers::task
