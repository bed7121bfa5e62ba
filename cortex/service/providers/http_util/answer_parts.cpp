/*
 * Reads a model's JSON answer into the understanding and rating structures without rejecting
 * anything. Members are looked up through answer_member, directly or by the small typed readers,
 * and a missing or wrongly typed scene, confidence, rating or rubric field becomes an empty string
 * or zero. The description, tags and rating reasons are passed through the image_analysis
 * normalizers.
 */
#include "service/providers/http_util/answer_parts.h"

#include "service/image_analysis/answer_normalizers.h"

#include <cmath>

namespace orvane::cortex::service::providers::http_util {

namespace {

std::string string_member(const Json& answer, std::string_view name) {
  const Json* value = answer_member(answer, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// An out-of-range value is dropped, not clamped: 1.2 gives 0.0, the same result as a missing
// confidence.
double confidence_of(const Json& answer) {
  const Json* value = answer_member(answer, "confidence");
  if (!value || !value->is_number()) return 0.0;
  const double confidence = value->get<double>();
  return confidence >= 0.0 && confidence <= 1.0 ? confidence : 0.0;
}

// A whole number from 1 to 5, else 0 (which no caller accepts).
std::int32_t rating_of(const Json& answer) {
  const Json* value = answer_member(answer, "rating");
  if (!value || !value->is_number()) return 0;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values
  // and would turn a rating of 4 into 0.
  if (value->is_number_unsigned()) {
    const auto rating = value->get<std::uint64_t>();
    return rating >= 1 && rating <= 5 ? static_cast<std::int32_t>(rating) : 0;
  }
  if (value->is_number_integer()) return 0;  // negative
  const double rating = value->get<double>();
  // A float with a whole value passes, so 4.0 becomes 4 while 4.5 becomes 0. The range is tested
  // before the cast, which is undefined for values that do not fit.
  if (std::floor(rating) != rating || rating < 1.0 || rating > 5.0) return 0;
  return static_cast<std::int32_t>(rating);
}

}  // namespace

// The pointer refers into the answer itself, so it is valid only while that JSON lives unchanged.
const Json* answer_member(const Json& answer, std::string_view name) {
  if (!answer.is_object()) return nullptr;
  const auto found = answer.find(name);
  return found == answer.end() ? nullptr : &*found;
}

ImageUnderstanding read_understanding(const Json& answer) {
  ImageUnderstanding understanding;
  understanding.caption = image_analysis::normalize_description(answer);
  if (const Json* tags = answer_member(answer, "tags"); tags && tags->is_array()) {
    const auto& elements = tags->get_ref<const Json::array_t&>();
    understanding.tags = image_analysis::normalize_tags(elements);
  }
  understanding.scene = string_member(answer, "scene");
  understanding.confidence = confidence_of(answer);
  return understanding;
}

ImageRating read_rating(const Json& answer) {
  ImageRating rating;
  rating.rating = rating_of(answer);
  rating.rubric_id = string_member(answer, "rubric_id");
  rating.rubric_version = string_member(answer, "rubric_version");
  rating.reasons = image_analysis::normalize_rating_reason(answer);
  return rating;
}

}  // namespace orvane::cortex::service::providers::http_util
