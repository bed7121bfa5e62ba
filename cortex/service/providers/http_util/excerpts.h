#pragma once

// Short, single-line, secret-free views of provider text and JSON for error texts and logs.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::http_util {

using Json = nlohmann::json;

// Runs of Unicode white space become one space; none is left at either end.
std::string collapse_whitespace(std::string_view text);

// The collapsed text, cut after `max_chars` characters (Unicode scalar values) with "..."
// appended when it was longer.
std::string excerpt(std::string_view text, std::size_t max_chars);

// `excerpt` of the value written as compact JSON.
std::string excerpt_json(const Json& value, std::size_t max_chars);

// Compact JSON, members in key order; text that is not UTF-8 is replaced rather than refused.
std::string compact_json(const Json& value);

// A copy fit to show: provider reasoning blocks and members replaced by a note, and members
// whose name looks like a credential replaced by "[redacted]". The value itself is unchanged.
Json redact_reasoning(const Json& value);

}  // namespace orvane::cortex::service::providers::http_util
