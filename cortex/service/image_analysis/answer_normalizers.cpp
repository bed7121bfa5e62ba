/*
 * Reads text fields out of a parsed answer without throwing on an unexpected shape: a shared
 * lookup yields a pointer into the JSON, and the public functions return copies that outlive it.
 */
#include "service/image_analysis/answer_normalizers.h"

#include "base/unicode_text.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace orvane::cortex::service::image_analysis {

namespace {

// The first of the members that is a JSON string.
const std::string* first_string_member(const nlohmann::json& answer,
                                       std::initializer_list<const char*> names) {
  if (!answer.is_object()) return nullptr;
  // A member of another kind does not end the search: a numeric "description" falls through to
  // "caption". An empty string is still a string, so it wins.
  for (const char* name : names) {
    auto member = answer.find(name);
    if (member != answer.end() && member->is_string()) return member->get_ptr<const std::string*>();
  }
  return nullptr;
}

}  // namespace

std::string normalize_description(const nlohmann::json& answer) {
  const std::string* text = first_string_member(answer, {"description", "caption"});
  if (text == nullptr) return {};
  return std::string(base::text::trim_unicode_whitespace(*text));
}

std::string normalize_rating_reason(const nlohmann::json& answer) {
  const std::string* text = first_string_member(answer, {"rating_reason", "reasons"});
  return text == nullptr ? std::string() : *text;
}

std::vector<std::string> normalize_tags(std::span<const nlohmann::json> tags) {
  std::vector<std::string> usable;
  for (const nlohmann::json& tag : tags) {
    if (!tag.is_string()) continue;
    // The view points into the tag's own string, so the text is copied into the result only if
    // something is left.
    std::string_view trimmed =
        base::text::trim_unicode_whitespace(tag.get_ref<const std::string&>());
    if (!trimmed.empty()) usable.emplace_back(trimmed);
  }
  return usable;
}

}  // namespace orvane::cortex::service::image_analysis
