/*
 * Copies a provider's analysis structs into protocol messages and decides whether an analysis may
 * be answered. The converters copy values as they stand and refuse nothing, so a blank caption or
 * a rating of 9 is caught only by the acceptance checks, which read the same structs. The check of
 * a whole analysis is built from the checks of its two optional parts.
 */
#include "server/image_analysis/result_messages.h"

#include "base/unicode_text.h"

namespace orvane::cortex::server::image_analysis {

namespace ai = orvane::ai;

ai::ImageUnderstandingResult understanding_to_proto(
    const service::image_analysis::ImageUnderstanding& understanding) {
  ai::ImageUnderstandingResult result;
  result.set_caption(understanding.caption);
  // Tags keep the provider's order, and repeated tags stay repeated.
  for (const auto& tag : understanding.tags) result.add_tags(tag);
  result.set_scene(understanding.scene);
  result.set_confidence(understanding.confidence);
  return result;
}

ai::ImageRatingResult rating_to_proto(const service::image_analysis::ImageRating& rating) {
  ai::ImageRatingResult result;
  result.set_rating(rating.rating);
  result.set_rubric_id(rating.rubric_id);
  result.set_rubric_version(rating.rubric_version);
  result.set_reasons(rating.reasons);
  return result;
}

std::optional<ai::UsageMetadata> usage_to_proto(
    const service::image_analysis::ProviderUsage& usage) {
  // One nonzero count is enough to report usage: counts of 0, 0 and 12 still give a message, with
  // both zeros copied into it.
  if (usage.input_tokens == 0 && usage.output_tokens == 0 && usage.total_tokens == 0)
    return std::nullopt;
  ai::UsageMetadata metadata;
  metadata.set_input_tokens(usage.input_tokens);
  metadata.set_output_tokens(usage.output_tokens);
  metadata.set_total_tokens(usage.total_tokens);
  return metadata;
}

bool understanding_acceptable(const service::image_analysis::ImageUnderstanding& understanding) {
  return !base::text::is_blank(understanding.caption);
}

bool rating_acceptable(const service::image_analysis::ImageRating& rating) {
  return rating.rating >= 1 && rating.rating <= 5;
}

bool analysis_acceptable(const service::image_analysis::ImageAnalysis& analysis) {
  if (!analysis.understanding && !analysis.rating) return false;
  if (analysis.understanding && !understanding_acceptable(*analysis.understanding)) return false;
  // Any understanding has passed by now, so a missing rating is accepted and a present one
  // decides.
  return !analysis.rating || rating_acceptable(*analysis.rating);
}

}  // namespace orvane::cortex::server::image_analysis
