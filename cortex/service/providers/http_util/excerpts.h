#pragma once

// Short, single-line, secret-free views of provider text and JSON for error texts and logs.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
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

// The one way a text that may carry provider bytes is shortened: every occurrence of every
// secret replaced by "[REDACTED]" first, then white space collapsed, then cut as `excerpt`
// cuts; a cut that leaves the leading part (8 bytes or more) of a secret at its end masks
// that part too. A secret cut in two can then show no more than 7 of its bytes.
std::string clean_excerpt(std::string_view text, std::size_t max_chars,
                          std::span<const std::string_view> secrets);
std::string clean_excerpt(std::string_view text, std::size_t max_chars,
                          std::span<const std::string> secrets);
// `clean_excerpt` of the value written as compact JSON.
std::string clean_excerpt_json(const Json& value, std::size_t max_chars,
                               std::span<const std::string> secrets);

// Compact JSON, members in key order; text that is not UTF-8 is replaced rather than refused.
std::string compact_json(const Json& value);

// A member name that holds a credential once "_" and "-" are dropped and letters lowered:
// one of "token", "apikey", "bearer", "password", "credential", "authorization", or ending in
// "secret" or "token".
bool is_credential_name(std::string_view key);
// A request header that carries a credential: a credential name, or one ending in "apikey" or
// "authorization" ("x-api-key", "Proxy-Authorization").
bool is_credential_header(std::string_view name);

// A copy fit to show: provider reasoning blocks and members replaced by a note, and members
// whose name looks like a credential replaced by "[redacted]". The value itself is unchanged.
Json redact_reasoning(const Json& value);

}  // namespace orvane::cortex::service::providers::http_util
