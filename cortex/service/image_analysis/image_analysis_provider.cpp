/*
 * Supplies the base behaviour a provider driver inherits when it does not override an operation.
 * Combined analysis and model discovery answer with an error, while the batch operation is built
 * on the virtual analyze_image, so a driver that overrides only that one gets batches too.
 * Failures travel as ProviderError values in the result.
 */
#include "service/image_analysis/image_analysis_provider.h"

#include <limits>

namespace orvane::cortex::service::image_analysis {

namespace {

// Token counts come from outside; a sum past the range holds at its end.
std::int64_t add_tokens(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so b alone tells which end was
  // passed: max + 1 stays at max, min + (-1) at min.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::string ProviderError::text() const {
  switch (kind_) {
    case Kind::SchemaValidation: return "provider response failed schema validation";
    case Kind::InvalidResponse: return message_;
    case Kind::Transient: return "provider returned a transient error";
    case Kind::Upstream: return "provider returned an error";
    case Kind::UnknownModel: return "unknown model id; not present in provider config";
  }
  return {};
}

asio::awaitable<ProviderResult<ImageAnalysis>> ImageAnalysisProvider::analyze_image(
    AnalyzeImageParams) {
  co_return ProviderError::upstream(
      "combined image analysis is not supported by this provider driver");
}

asio::awaitable<ProviderResult<BatchImageAnalysis>> ImageAnalysisProvider::batch_analyze_images(
    BatchAnalyzeParams params) {
  BatchImageAnalysis batch;
  batch.results.reserve(params.images.size());
  for (const BatchImageInput& input : params.images) {
    AnalyzeImageParams single;
    // Assigning through the base copies the fields shared by every call, credential and blocking
    // pool included; a field added to ProviderCallParams follows without a change here.
    static_cast<ProviderCallParams&>(single) = params;
    single.image = input.image;
    single.camera_context = input.camera_context;
    single.include_understanding = params.include_understanding;
    single.include_rating = params.include_rating;
    single.include_rating_reasons = params.include_rating_reasons;
    auto task = analyze_image(single);
    auto analysis = co_await std::move(task);
    // The results gathered so far are dropped with the batch; the caller gets the error alone.
    if (!analysis.ok()) co_return analysis.error();
    ImageAnalysis& result = analysis.value();
    if (batch.model.empty()) batch.model = result.model;
    if (batch.provider_request_id.empty()) batch.provider_request_id = result.provider_request_id;
    batch.usage.input_tokens = add_tokens(batch.usage.input_tokens, result.usage.input_tokens);
    batch.usage.output_tokens = add_tokens(batch.usage.output_tokens, result.usage.output_tokens);
    batch.usage.total_tokens = add_tokens(batch.usage.total_tokens, result.usage.total_tokens);
    // Moved last, because the model, request id and usage are read from it above. Appending in
    // loop order keeps results[i] the answer for images[i].
    batch.results.push_back(std::move(result));
  }
  co_return batch;
}

asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>> ImageAnalysisProvider::list_models(
    std::optional<std::string_view>) {
  co_return ProviderError::upstream(std::string(kModelDiscoveryUnsupported));
}

void ImageAnalysisProvider::credential_registered(std::string_view) {}

void ImageAnalysisProvider::credential_revoked(std::string_view) {}

}  // namespace orvane::cortex::service::image_analysis
