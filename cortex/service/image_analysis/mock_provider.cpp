/*
 * Answers image-analysis calls from the settings given at construction, never looking at the
 * image. Each of the three analysis operations first awaits behave(), which may wait or yield a
 * failure, and only then builds its canned result. InvalidOutput passes through that step as a
 * success and is applied later, when the values are filled in. Batches use the inherited loop over
 * analyze_image, so two images report usage of {256, 144, 400}.
 */
#include "service/image_analysis/mock_provider.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::cortex::service::image_analysis {

// The settings are const from here on, so overlapping calls read them without a lock.
MockImageAnalysisProvider::MockImageAnalysisProvider(MockProviderSettings settings)
    : settings_(std::move(settings)) {}

orvane::ai::AiCapability MockImageAnalysisProvider::capability() const {
  orvane::ai::AiCapability capability;
  capability.set_task_id("image_understanding.describe");
  capability.set_provider_id(settings_.provider_id);
  capability.set_model_id(settings_.model_id);
  capability.add_input_kinds(orvane::ai::AI_INPUT_THUMBNAIL);
  capability.add_input_kinds(orvane::ai::AI_INPUT_PREVIEW);
  capability.add_input_kinds(orvane::ai::AI_INPUT_IMAGE);
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_CAPTION);
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_TAGS);
  // Describes the driver itself: a batch call is still answered, one image at a time, by the base
  // class.
  capability.set_supports_batch(false);
  capability.set_supports_cancel(true);
  capability.set_requires_credential(settings_.requires_credential);
  capability.set_max_payload_bytes(0);
  return capability;
}

asio::awaitable<std::optional<ProviderError>> MockImageAnalysisProvider::behave() const {
  using Kind = MockBehavior::Kind;
  switch (settings_.behavior.kind) {
    case Kind::Delay: {
      // A timer wait: the call stays pending without holding a thread, and ends early when
      // the handler drops it.
      asio::steady_timer timer(co_await asio::this_coro::executor, settings_.behavior.delay);
      // A cancelled wait throws out of this co_await, so the caller never goes on to build a
      // canned answer. The timer lives in the coroutine frame and is destroyed with it.
      co_await timer.async_wait(asio::use_awaitable);
      co_return std::nullopt;
    }
    case Kind::FailUpstream: co_return ProviderError::upstream("mock provider failed");
    case Kind::FailTransient: co_return ProviderError::transient();
    // InvalidOutput is no failure at this point: the call succeeds and the canned builders spoil
    // the values instead.
    case Kind::Succeed:
    case Kind::InvalidOutput: co_return std::nullopt;
  }
  co_return std::nullopt;
}

ImageUnderstanding MockImageAnalysisProvider::canned_understanding() const {
  ImageUnderstanding understanding;
  understanding.caption = "A mock caption describing the image.";
  understanding.tags = {"mock", "test"};
  understanding.scene = "studio";
  understanding.confidence = 0.9;
  understanding.model = settings_.model_id;
  understanding.provider_request_id = "mock-req-1";
  understanding.usage = {128, 32, 160};
  // An empty caption breaks the minLength of 1 that the output schema sets for a description; the
  // other fields stay usable.
  if (settings_.behavior.kind == MockBehavior::Kind::InvalidOutput) understanding.caption.clear();
  return understanding;
}

ImageRating MockImageAnalysisProvider::canned_rating(bool include_reasons) const {
  ImageRating rating;
  // 0 lies just below the schema's range of 1 to 5, so InvalidOutput gives a rating that a range
  // check must reject.
  rating.rating = settings_.behavior.kind == MockBehavior::Kind::InvalidOutput ? 0 : 4;
  rating.rubric_id = "orvane-default-v1";
  rating.rubric_version = "1";
  if (include_reasons) rating.reasons = "Mock rubric reasons.";
  rating.model = settings_.model_id;
  rating.provider_request_id = "mock-req-2";
  rating.usage = {128, 48, 176};
  return rating;
}

asio::awaitable<ProviderResult<ImageUnderstanding>> MockImageAnalysisProvider::describe_image(
    DescribeImageParams) {
  if (auto failure = co_await behave()) co_return *failure;
  ImageUnderstanding understanding = canned_understanding();
  // Set here and not in the shared builder, so a combined analysis under InvalidOutput has the
  // empty caption but keeps a confidence of 0.9.
  if (settings_.behavior.kind == MockBehavior::Kind::InvalidOutput) understanding.confidence = 1.5;
  co_return understanding;
}

asio::awaitable<ProviderResult<ImageRating>> MockImageAnalysisProvider::score_image(
    ScoreImageParams params) {
  if (auto failure = co_await behave()) co_return *failure;
  co_return canned_rating(params.include_rating_reasons);
}

ImageAnalysis MockImageAnalysisProvider::canned_analysis(const AnalyzeImageParams& params) const {
  ImageAnalysis analysis;
  // A part that was not requested stays nullopt. With neither requested the call still succeeds,
  // carrying only model, request id and usage.
  if (params.include_understanding) analysis.understanding = canned_understanding();
  if (params.include_rating) analysis.rating = canned_rating(params.include_rating_reasons);
  analysis.model = settings_.model_id;
  analysis.provider_request_id = "mock-req-combined";
  // Fixed whichever parts are present, and not the sum of their own usages: 128 + 72 = 200, while
  // the parts report 160 and 176.
  analysis.usage = {128, 72, 200};
  return analysis;
}

asio::awaitable<ProviderResult<ImageAnalysis>> MockImageAnalysisProvider::analyze_image(
    AnalyzeImageParams params) {
  if (auto failure = co_await behave()) co_return *failure;
  co_return canned_analysis(params);
}

asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>>
MockImageAnalysisProvider::list_models(std::optional<std::string_view>) {
  // An empty list means discovery is unsupported, with the same error as the base class, so this
  // provider cannot report a successful listing of no models. The behaviour setting plays no part
  // here.
  if (settings_.listed_models.empty())
    co_return ProviderError::upstream(std::string(kModelDiscoveryUnsupported));
  co_return settings_.listed_models;
}

}  // namespace orvane::cortex::service::image_analysis
