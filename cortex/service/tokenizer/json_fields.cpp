/*
 * Reads typed members out of a JSON tree and turns a mismatch into a LoadError that starts with
 * the path in `where`. Each lookup goes through find, so a member set to null counts as missing.
 * The readers keep two cases apart: a member of the wrong type throws with the key added to the
 * path, while a missing one gives nothing, a fallback, or an error about the component itself,
 * depending on the reader.
 */
#include "service/tokenizer/json_fields.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/utf8.h"

#include <limits>

namespace orvane::cortex::service::tokenizer {
namespace fields {
namespace {

std::string field_where(std::string_view where, std::string_view key) {
  return std::string(where) + "." + std::string(key);
}

}  // namespace

void fail(std::string_view where, std::string_view reason) {
  throw LoadError(std::string(where) + ": " + std::string(reason));
}

// dump adds the quotes and the escapes, so a"b comes out as "a\"b"; it throws on text that is not
// valid UTF-8.
std::string quoted(std::string_view text) { return Json(std::string(text)).dump(); }

// The pointer leads into `object`, so it lasts only as long as that tree is unchanged. A value
// that is not an object yields nullptr too.
const Json* find(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void require_object(const Json& value, std::string_view where) {
  if (!value.is_object()) fail(where, "must be an object");
}

std::string type_of(const Json& component, std::string_view where) {
  require_object(component, where);
  const Json* type = find(component, "type");
  if (!type) fail(where, "has no \"type\"");
  if (!type->is_string()) fail(field_where(where, "type"), "must be a string");
  return type->get<std::string>();
}

std::optional<std::string> optional_string(const Json& object, std::string_view key,
                                           std::string_view where) {
  const Json* value = find(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) fail(field_where(where, key), "must be a string");
  return value->get<std::string>();
}

std::string string_or(const Json& object, std::string_view key, std::string_view where,
                      std::string fallback) {
  auto value = optional_string(object, key, where);
  return value ? std::move(*value) : std::move(fallback);
}

std::string required_string(const Json& object, std::string_view key, std::string_view where) {
  auto value = optional_string(object, key, where);
  // fail never returns, so the dereference below always has a value.
  if (!value) fail(where, "missing field \"" + std::string(key) + "\"");
  return std::move(*value);
}

bool bool_or(const Json& object, std::string_view key, std::string_view where, bool fallback) {
  const Json* value = find(object, key);
  if (!value) return fallback;
  if (!value->is_boolean()) fail(field_where(where, key), "must be true or false");
  return value->get<bool>();
}

bool required_bool(const Json& object, std::string_view key, std::string_view where) {
  if (!find(object, key)) fail(where, "missing field \"" + std::string(key) + "\"");
  // The member is known to be there, so the fallback passed here is never used.
  return bool_or(object, key, where, false);
}

std::size_t required_size(const Json& object, std::string_view key, std::string_view where) {
  const auto value = optional_unsigned(object, key, where);
  if (!value) fail(where, "missing field \"" + std::string(key) + "\"");
  return static_cast<std::size_t>(*value);
}

std::optional<std::uint64_t> optional_unsigned(const Json& object, std::string_view key,
                                               std::string_view where) {
  const Json* value = find(object, key);
  if (!value) return std::nullopt;
  // A whole number held in signed form passes if it is not negative; 3.0 is held as a float and is
  // refused.
  if (!value->is_number_unsigned() &&
      !(value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    fail(field_where(where, key), "must be a non-negative integer");
  }
  return value->get<std::uint64_t>();
}

std::uint32_t required_u32(const Json& object, std::string_view key, std::string_view where) {
  const auto value = optional_unsigned(object, key, where);
  if (!value) fail(where, "missing field \"" + std::string(key) + "\"");
  // Checked before the cast, which would turn 4294967296 into 0.
  if (*value > std::numeric_limits<std::uint32_t>::max())
    fail(field_where(where, key), "is out of range");
  return static_cast<std::uint32_t>(*value);
}

const Json& required_array(const Json& object, std::string_view key, std::string_view where) {
  const Json* value = find(object, key);
  if (!value) fail(where, "missing field \"" + std::string(key) + "\"");
  if (!value->is_array()) fail(field_where(where, key), "must be an array");
  return *value;
}

Pattern required_pattern(const Json& object, std::string_view where) {
  const std::string at = field_where(where, "pattern");
  const Json* pattern = find(object, "pattern");
  if (!pattern) fail(where, "missing field \"pattern\"");
  require_object(*pattern, at);
  // Counting members first refuses an object that holds both keys, rather than letting one win.
  // {"String": null} has one member but yields no text, so it falls through to the failure below.
  if (pattern->size() == 1) {
    if (const auto text = optional_string(*pattern, "String", at)) return {false, *text};
    if (const auto text = optional_string(*pattern, "Regex", at)) return {true, *text};
  }
  fail(at, "must hold exactly one of \"String\" or \"Regex\"");
}

std::string required_char(const Json& object, std::string_view key, std::string_view where) {
  std::string text = required_string(object, key, where);
  std::size_t length = 0;
  // decode sets `length` to the bytes of the first character, so "é" gives 2 of 2 and passes,
  // while "ab" gives 1 of 2 and fails. The empty test comes first because there is then nothing to
  // decode.
  if (text.empty() || (utf8::decode(text, 0, length), length != text.size())) {
    fail(field_where(where, key), "must be a single character");
  }
  return text;
}

}  // namespace fields
}  // namespace orvane::cortex::service::tokenizer
