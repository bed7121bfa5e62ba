#include "service/providers/task/task_provider.h"

#include "service/providers/task/batch_task.h"
#include "service/providers/task/single_task.h"

namespace orvane::cortex::service::providers::task {

asio::awaitable<ProviderResult<ImageUnderstanding>> TaskProvider::describe_image(
    DescribeImageParams params) {
  auto running = describe_task(dialect(), std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<ProviderResult<ImageRating>> TaskProvider::score_image(ScoreImageParams params) {
  auto running = score_task(dialect(), std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<ProviderResult<ImageAnalysis>> TaskProvider::analyze_image(
    AnalyzeImageParams params) {
  if (!dialect().traits().analyzes) {
    auto refused = ImageAnalysisProvider::analyze_image(std::move(params));
    co_return co_await std::move(refused);
  }
  auto running = analyze_task(dialect(), std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<ProviderResult<BatchImageAnalysis>> TaskProvider::batch_analyze_images(
    BatchAnalyzeParams params) {
  if (!dialect().traits().analyzes) {
    auto refused = ImageAnalysisProvider::batch_analyze_images(std::move(params));
    co_return co_await std::move(refused);
  }
  auto running = batch_task(dialect(), std::move(params));
  co_return co_await std::move(running);
}

}  // namespace orvane::cortex::service::providers::task
