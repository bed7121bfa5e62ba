#pragma once

// Reading the fields of definition components with load errors that name the component
// and the field.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::tokenizer {
namespace fields {

using Json = nlohmann::json;

// The field, or nullptr when it is missing or null.
const Json* find(const Json& object, std::string_view key);

// Throws LoadError "{where}: must be an object" unless `value` is an object.
void require_object(const Json& value, std::string_view where);

// The component's "type" string (required).
std::string type_of(const Json& component, std::string_view where);

std::string string_or(const Json& object, std::string_view key, std::string_view where,
                      std::string fallback);
std::optional<std::string> optional_string(const Json& object, std::string_view key,
                                           std::string_view where);
std::string required_string(const Json& object, std::string_view key, std::string_view where);
bool required_bool(const Json& object, std::string_view key, std::string_view where);
std::size_t required_size(const Json& object, std::string_view key, std::string_view where);
bool bool_or(const Json& object, std::string_view key, std::string_view where, bool fallback);
std::optional<std::uint64_t> optional_unsigned(const Json& object, std::string_view key,
                                               std::string_view where);
std::uint32_t required_u32(const Json& object, std::string_view key, std::string_view where);
const Json& required_array(const Json& object, std::string_view key, std::string_view where);

// The field's single character (as UTF-8), e.g. a Metaspace replacement.
std::string required_char(const Json& object, std::string_view key, std::string_view where);

// A {"String": "..."} or {"Regex": "..."} pattern field (Replace, Split).
struct Pattern {
  bool is_regex = false;
  std::string text;
};
Pattern required_pattern(const Json& object, std::string_view where);

[[noreturn]] void fail(std::string_view where, std::string_view reason);

// `text` in double quotes with JSON string escapes.
std::string quoted(std::string_view text);

}  // namespace fields
}  // namespace orvane::cortex::service::tokenizer
