#pragma once

// A profile-driven provider whose tasks run the shared flow over its driver's dialect: the
// driver only supplies the dialect (and its model list, where it serves one).

#include "service/providers/profile/profile_provider.h"
#include "service/providers/task/dialect.h"

namespace orvane::cortex::service::providers::task {

class TaskProvider : public ProfileProvider {
 public:
  using ProfileProvider::ProfileProvider;

  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) override;
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) override;
  // The interface's own, which fails, for a dialect that offers no analysis.
  asio::awaitable<ProviderResult<ImageAnalysis>> analyze_image(AnalyzeImageParams params) override;
  asio::awaitable<ProviderResult<BatchImageAnalysis>> batch_analyze_images(
      BatchAnalyzeParams params) override;

 protected:
  virtual const Dialect& dialect() const = 0;
};

}  // namespace orvane::cortex::service::providers::task
