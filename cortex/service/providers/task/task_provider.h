#pragma once

// A profile-driven provider whose tasks run the shared flow over its driver's dialect: the
// driver only supplies the dialect (and its model list, where it serves one).

#include "service/providers/profile/profile_provider.h"
#include "service/providers/task/dialect.h"

namespace orvane::cortex::service::providers::task {

class TaskProvider : public profile::ProfileProvider {
 public:
  using profile::ProfileProvider::ProfileProvider;

  asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageUnderstanding>>
  describe_image(image_analysis::DescribeImageParams params) override;
  asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageRating>> score_image(
      image_analysis::ScoreImageParams params) override;
  // The interface's own, which fails, for a dialect that offers no analysis.
  asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageAnalysis>> analyze_image(
      image_analysis::AnalyzeImageParams params) override;
  asio::awaitable<image_analysis::ProviderResult<image_analysis::BatchImageAnalysis>>
  batch_analyze_images(image_analysis::BatchAnalyzeParams params) override;

 protected:
  virtual const Dialect& dialect() const = 0;
};

}  // namespace orvane::cortex::service::providers::task
