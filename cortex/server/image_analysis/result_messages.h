#pragma once

// Provider results as protocol messages, and the checks a result must pass before it is
// answered: the service holds every provider to its output contract.

#include "image_analysis.pb.h"
#include "service/image_analysis/image_analysis_provider.h"

#include <optional>
#include <string>

namespace orvane::cortex::server::image_analysis {

orvane::ai::ImageUnderstandingResult understanding_to_proto(
    const service::image_analysis::ImageUnderstanding& understanding);
orvane::ai::ImageRatingResult rating_to_proto(const service::image_analysis::ImageRating& rating);
// Nothing when the provider reported no count.
std::optional<orvane::ai::UsageMetadata> usage_to_proto(
    const service::image_analysis::ProviderUsage& usage);

// A caption that is not blank.
bool understanding_acceptable(const service::image_analysis::ImageUnderstanding& understanding);
// A rating from 1 to 5.
bool rating_acceptable(const service::image_analysis::ImageRating& rating);
// At least one part, each part acceptable; which parts were asked for plays no part.
bool analysis_acceptable(const service::image_analysis::ImageAnalysis& analysis);

// The usage (when reported) and the provider's request id of a successful response.
template <typename Response>
void fill_usage_and_id(Response& response, const service::image_analysis::ProviderUsage& usage,
                       const std::string& provider_request_id) {
  if (auto metadata = usage_to_proto(usage)) *response.mutable_usage() = *metadata;
  response.set_provider_request_id(provider_request_id);
}

// Fills the parts, usage and provider request id of an analyze or batch item response.
template <typename Response>
void fill_analysis(Response& response, const service::image_analysis::ImageAnalysis& analysis) {
  if (analysis.understanding)
    *response.mutable_understanding() = understanding_to_proto(*analysis.understanding);
  if (analysis.rating) *response.mutable_rating() = rating_to_proto(*analysis.rating);
  fill_usage_and_id(response, analysis.usage, analysis.provider_request_id);
}

}  // namespace orvane::cortex::server::image_analysis
