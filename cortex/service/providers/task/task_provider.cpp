/*
 * Forwards each provider operation to the dialect that the derived class returns from dialect(),
 * the image tasks by way of the shared task coroutines. An asio awaitable starts only when it is
 * awaited, so the provider must stay alive until the operation has finished.
 */
#include "service/providers/task/task_provider.h"

#include "service/providers/task/batch_task.h"
#include "service/providers/task/single_task.h"

namespace orvane::cortex::service::providers::task {

orvane::ai::AiCapability TaskProvider::capability() const { return dialect().capability(); }

asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageUnderstanding>>
TaskProvider::describe_image(image_analysis::DescribeImageParams params) {
  auto running = describe_task(dialect(), std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageRating>>
TaskProvider::score_image(image_analysis::ScoreImageParams params) {
  auto running = score_task(dialect(), std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageAnalysis>>
TaskProvider::analyze_image(image_analysis::AnalyzeImageParams params) {
  // The call names the base class so that it runs the interface's own version; an unqualified call
  // would come back to this override without end.
  if (!dialect().traits().analyzes) {
    auto refused = image_analysis::ImageAnalysisProvider::analyze_image(std::move(params));
    co_return co_await std::move(refused);
  }
  auto running = analyze_task(dialect(), std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<image_analysis::ProviderResult<image_analysis::BatchImageAnalysis>>
TaskProvider::batch_analyze_images(image_analysis::BatchAnalyzeParams params) {
  // The batch depends on the same trait as the single analysis, so a dialect offers both or
  // neither.
  if (!dialect().traits().analyzes) {
    auto refused = image_analysis::ImageAnalysisProvider::batch_analyze_images(std::move(params));
    co_return co_await std::move(refused);
  }
  auto running = batch_task(dialect(), std::move(params));
  co_return co_await std::move(running);
}

// The coroutine keeps only a view of the credential, so the caller must hold its characters until
// the listing is done.
asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
TaskProvider::list_models(std::optional<std::string_view> credential) {
  auto listing = dialect().list_models(credential);
  co_return co_await std::move(listing);
}

void TaskProvider::credential_registered(std::string_view secret) {
  dialect().credential_registered(secret);
}

void TaskProvider::credential_revoked(std::string_view secret) {
  dialect().credential_revoked(secret);
}

}  // namespace orvane::cortex::service::providers::task
