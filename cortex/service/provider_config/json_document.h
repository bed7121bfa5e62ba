#pragma once

// One JSON text as the profile loader accepts it: exactly one value with optional white space
// around it, nested at most kMaxJsonDepth levels, no byte-order mark. Objects keep their keys
// sorted by bytes; a key given twice keeps its last value.

#include "base/expected.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::cortex::service::provider_config {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxJsonDepth = 128;

// How a refusal is told: as the JSON library words it (quoting the bytes it last read), or
// by the kind of error and its byte position alone, for texts that may hold secrets.
enum class JsonErrorText { quoting_input, kind_and_position };

// The value, or the reader's error text.
base::Expected<Json, std::string> parse_json_document(
    std::string_view text, JsonErrorText error_text = JsonErrorText::quoting_input);

}  // namespace orvane::cortex::service::provider_config
