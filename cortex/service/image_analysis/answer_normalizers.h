#pragma once

// The shared rules by which every driver reads the description, the rating rationale and the
// tags out of a model's JSON answer. Model output is never trusted: members of the wrong kind
// count as absent.

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <vector>

namespace orvane::cortex::service::image_analysis {

// "description", else "caption" (only when "description" is missing or not a string), trimmed
// of Unicode white space; empty when neither is a string.
std::string normalize_description(const nlohmann::json& answer);

// "rating_reason", else "reasons", exactly as written; empty when neither is a string.
std::string normalize_rating_reason(const nlohmann::json& answer);

// The string elements, trimmed, without the ones left empty; order, case and repeats kept.
std::vector<std::string> normalize_tags(std::span<const nlohmann::json> tags);

}  // namespace orvane::cortex::service::image_analysis
