/*
 * Reads a model's JSON answer into an understanding, a rating or both, with the caller's stamp
 * applied to each result. Secondary fields are read leniently: a missing or mistyped scene,
 * confidence or rubric field becomes an empty string or 0.0. The caption and the rating decide
 * success, and an empty caption or a rating outside 1 to 5 gives a schema-validation error.
 * parse_flat_analysis first checks that the requested members are present, then hands over to
 * read_analysis_parts, which calls the two single readers.
 */
#include "service/providers/task/answer_reading.h"

#include "service/image_analysis/answer_normalizers.h"
#include "service/providers/http_util/reply_fields.h"

#include <cmath>

namespace orvane::cortex::service::providers::task {

using http_util::Json;

using http_util::read_usage;
using http_util::resolve_pointer;

namespace {

std::string string_member(const Json& answer, std::string_view name) {
  const Json* value = answer_member(answer, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

double confidence_of(const Json& answer) {
  const Json* value = answer_member(answer, "confidence");
  if (!value || !value->is_number()) return 0.0;
  const double confidence = value->get<double>();
  // Out-of-range values are dropped, not clamped: 0.85 is kept, while 85 becomes 0.0. NaN fails
  // both comparisons and also gives 0.0.
  return confidence >= 0.0 && confidence <= 1.0 ? confidence : 0.0;
}

// A whole number from 1 to 5, else 0 (which no caller accepts).
std::int32_t rating_of(const Json& answer) {
  const Json* value = answer_member(answer, "rating");
  if (!value || !value->is_number()) return 0;
  // Tested before is_number_integer, which is true for unsigned values too. The range check comes
  // before the narrowing cast, so a huge number cannot wrap into 1 to 5.
  if (value->is_number_unsigned()) {
    const auto rating = value->get<std::uint64_t>();
    return rating >= 1 && rating <= 5 ? static_cast<std::int32_t>(rating) : 0;
  }
  if (value->is_number_integer()) return 0;  // negative
  const double rating = value->get<double>();
  // A whole number written as a float is accepted: 4.0 gives 4, while 4.5 gives 0. No rounding
  // takes place.
  if (std::floor(rating) != rating || rating < 1.0 || rating > 5.0) return 0;
  return static_cast<std::int32_t>(rating);
}

image_analysis::ImageUnderstanding understanding_of(const Json& answer) {
  image_analysis::ImageUnderstanding understanding;
  understanding.caption = image_analysis::normalize_description(answer);
  // Tags that are missing or not an array leave the list empty and do not fail the answer.
  if (const Json* tags = answer_member(answer, "tags"); tags && tags->is_array()) {
    const auto& elements = tags->get_ref<const Json::array_t&>();
    understanding.tags = image_analysis::normalize_tags(elements);
  }
  understanding.scene = string_member(answer, "scene");
  understanding.confidence = confidence_of(answer);
  return understanding;
}

image_analysis::ImageRating rating_part_of(const Json& answer) {
  image_analysis::ImageRating rating;
  rating.rating = rating_of(answer);
  rating.rubric_id = string_member(answer, "rubric_id");
  rating.rubric_version = string_member(answer, "rubric_version");
  rating.reasons = image_analysis::normalize_rating_reason(answer);
  return rating;
}

}  // namespace

// Gives nullptr for an absent name or an answer that is not an object. A member holding JSON null
// is still found, so callers check the type themselves. The pointer leads into the answer and must
// not outlive it.
const Json* answer_member(const Json& answer, std::string_view name) {
  if (!answer.is_object()) return nullptr;
  const auto found = answer.find(name);
  return found == answer.end() ? nullptr : &*found;
}

image_analysis::ProviderUsage reply_usage(const provider_config::ProviderConfig& profile,
                                          const Json& reply) {
  // A profile without a usage pointer yields a default usage, and the reply is not searched.
  if (!profile.response.usage_json_pointer) return {};
  return read_usage(resolve_pointer(reply, *profile.response.usage_json_pointer));
}

image_analysis::ProviderResult<image_analysis::ImageUnderstanding> read_understanding(
    const Json& answer, const ReplyStamp& stamp) {
  image_analysis::ImageUnderstanding understanding = understanding_of(answer);
  apply_stamp(understanding, stamp);
  if (understanding.caption.empty()) return image_analysis::ProviderError::schema_validation();
  return understanding;
}

image_analysis::ProviderResult<image_analysis::ImageRating> read_rating(const Json& answer,
                                                                        const ReplyStamp& stamp) {
  image_analysis::ImageRating rating = rating_part_of(answer);
  apply_stamp(rating, stamp);
  if (rating.rating < 1 || rating.rating > 5)
    return image_analysis::ProviderError::schema_validation();
  return rating;
}

image_analysis::ProviderResult<image_analysis::ImageAnalysis> parse_flat_analysis(
    const Json& answer, const ReplyStamp& stamp, AnalysisParts parts) {
  // Either name satisfies the check. Only presence is tested here, and only for the parts asked
  // for.
  if (parts.understanding && !answer_member(answer, "description") &&
      !answer_member(answer, "caption")) {
    return image_analysis::ProviderError::invalid_response(
        "provider response did not contain description");
  }
  // A missing rating is an invalid response, while a present but unusable one, such as 9 or null,
  // passes here and fails in read_rating as a schema-validation error.
  if (parts.rating && !answer_member(answer, "rating")) {
    return image_analysis::ProviderError::invalid_response(
        "provider response did not contain rating");
  }
  return read_analysis_parts(answer, stamp, parts);
}

image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_analysis_parts(
    const Json& answer, const ReplyStamp& stamp, AnalysisParts parts) {
  image_analysis::ImageAnalysis analysis;
  apply_stamp(analysis, stamp);
  if (parts.understanding) {
    auto understanding = read_understanding(answer, stamp);
    // The first failing part fails the whole analysis: with both requested, a good caption is
    // discarded when the rating is bad. With neither requested, the result carries only the stamp.
    if (!understanding.ok()) return understanding.error();
    analysis.understanding = std::move(understanding.value());
  }
  if (parts.rating) {
    auto rating = read_rating(answer, stamp);
    if (!rating.ok()) return rating.error();
    analysis.rating = std::move(rating.value());
  }
  return analysis;
}

}  // namespace orvane::cortex::service::providers::task
