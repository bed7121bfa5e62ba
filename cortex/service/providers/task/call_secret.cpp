/*
 * Takes a call's secrets out of text, result records, JSON and log fields. All of it rests on
 * secrets_, filled by the constructors: the record, JSON and event methods apply text to the
 * strings they hold, while held_in and held_by just test for a secret. The object keeps views of
 * the secrets, so the strings given to it must outlive it.
 */
#include "service/providers/task/call_secret.h"

#include "service/providers/http_util/reply_fields.h"

namespace orvane::cortex::service::providers::task {

using http_util::Json;

using http_util::compact_json;

CallSecret::CallSecret(std::optional<std::string_view> credential) : CallSecret(credential, {}) {}

CallSecret::CallSecret(std::optional<std::string_view> credential,
                       std::span<const std::string> more) {
  // Empty secrets are skipped, as an empty string is found in every text and would make held_in
  // true for all of them.
  if (credential && !credential->empty()) secrets_.push_back(*credential);
  for (const auto& secret : more)
    if (!secret.empty()) secrets_.push_back(secret);
}

CallSecret::CallSecret(std::span<const std::string_view> secrets) {
  for (const auto secret : secrets)
    if (!secret.empty()) secrets_.push_back(secret);
}

std::string CallSecret::text(std::string_view text) const {
  // Texts that reach here may have been cut before; a secret's start left at a cut goes too.
  return http_util::clean_reply_field(text, secrets_);
}

image_analysis::ProviderError CallSecret::error(const image_analysis::ProviderError& error) const {
  return error.with_message([this](std::string_view message) { return text(message); });
}

void CallSecret::clean(image_analysis::ImageUnderstanding& understanding) const {
  understanding.caption = text(understanding.caption);
  for (auto& tag : understanding.tags) tag = text(tag);
  understanding.scene = text(understanding.scene);
}

void CallSecret::clean(image_analysis::ImageRating& rating) const {
  rating.rubric_id = text(rating.rubric_id);
  rating.rubric_version = text(rating.rubric_version);
  rating.reasons = text(rating.reasons);
}

void CallSecret::clean(image_analysis::ImageAnalysis& analysis) const {
  if (analysis.understanding) clean(*analysis.understanding);
  if (analysis.rating) clean(*analysis.rating);
}

image_analysis::ProviderResult<image_analysis::ImageAnalysis> CallSecret::cleaned(
    image_analysis::ProviderResult<image_analysis::ImageAnalysis> result) const {
  if (!result.ok()) return error(result.error());
  clean(result.value());
  return result;
}

bool CallSecret::held_in(std::string_view text) const {
  for (const auto secret : secrets_)
    if (text.find(secret) != std::string_view::npos) return true;
  return false;
}

std::string CallSecret::excerpt(std::string_view text, std::size_t max_chars) const {
  return http_util::clean_excerpt(text, max_chars, secrets_);
}

Json CallSecret::json(const Json& value) const {
  if (value.is_string()) return text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(json(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Keys are cleaned as well as values. Should two keys clean to the same text, the later one
    // replaces the earlier, so the result can have fewer members.
    for (const auto& [key, member] : value.items()) out[text(key)] = json(member);
    return out;
  }
  // Numbers, booleans and null hold no string to clean and are copied as they are.
  return value;
}

std::string CallSecret::json_text(const Json& value) const { return compact_json(json(value)); }

bool CallSecret::held_by(const Json& value) const {
  if (value.is_string()) return held_in(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& element : value)
      if (held_by(element)) return true;
    return false;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (held_in(key) || held_by(member)) return true;
  }
  return false;
}

std::string CallSecret::reply_excerpt(const Json& reply,
                                      const std::function<std::string(const Json&)>& make) const {
  // When a secret is present, the full reply is cleaned before make sees it, so that any
  // shortening done there cannot split a secret first and leave a part that no longer matches. A
  // reply without one skips the cleaned copy.
  if (secrets_.empty() || !held_by(reply)) return make(reply);
  return make(json(reply));
}

std::string CallSecret::event(std::string_view message,
                              std::initializer_list<logging::Field> fields) const {
  // The message is copied as given, so callers must keep secrets out of it; just the field values
  // are cleaned, each before it is formatted.
  std::string line(message);
  for (const auto& field : fields)
    line += logging::format_event("", {{field.name, text(field.value)}});
  return line;
}

void CallSecret::warn(std::string_view target, std::string_view message,
                      std::initializer_list<logging::Field> fields) const {
  // The fields are cleaned only when the logger would take a warning, which spares the work when
  // its level is set higher.
  if (!logging::logger(target)->should_log(spdlog::level::warn)) return;
  logging::warn(target, event(message, fields));
}

}  // namespace orvane::cortex::service::providers::task
