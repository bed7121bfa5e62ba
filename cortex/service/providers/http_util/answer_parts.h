#pragma once

// The two parts a model's JSON answer can carry, read the same way by every driver: the
// understanding (description or caption, tags, scene, confidence) and the rating (a whole
// number from 1 to 5, rubric and reasons). Reading never fails; callers judge validity.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/excerpts.h"

#include <string_view>

namespace orvane::cortex::service::providers::http_util {

// The member, or null when the answer is not an object or lacks it.
const Json* answer_member(const Json& answer, std::string_view name);

// Caption trimmed (empty when missing), string tags, scene, and a confidence kept only
// within [0, 1].
ImageUnderstanding read_understanding(const Json& answer);

// The rating when it is a JSON number with a whole value from 1 to 5, else 0.
ImageRating read_rating(const Json& answer);

inline bool valid_rating(std::int32_t rating) { return rating >= 1 && rating <= 5; }

}  // namespace orvane::cortex::service::providers::http_util
