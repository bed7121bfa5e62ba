#include "service/providers/http_util/excerpts.h"

#include "base/unicode_text.h"
#include "service/ai_runtime/secret_redaction.h"

#include <algorithm>
#include <array>
#include <vector>

namespace orvane::cortex::service::providers::http_util {

namespace {

bool is_whitespace_char(std::string_view character) {
  return base::text::trim_unicode_whitespace(character).empty();
}

constexpr std::array<std::string_view, 3> kReasoningTypes = {"thinking", "reasoning",
                                                             "redacted_thinking"};

// Names whose normalised form ends in one of these hold credentials: "api_key", "Access-Token",
// "client_secret" and "id_token" alike.
constexpr std::array<std::string_view, 9> kCredentialNames = {
    "token",      "apikey",      "bearer",       "secret",       "password",
    "credential", "accesstoken", "refreshtoken", "authorization"};
constexpr std::array<std::string_view, 2> kCredentialEndings = {"secret", "token"};

constexpr std::array<std::string_view, 7> kReasoningMembers = {
    "thinking",         "thoughts",          "signature",        "reasoning",
    "chain_of_thought", "reasoning_content", "redacted_thinking"};

std::string normalised_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

bool is_credential_name(std::string_view key) {
  const std::string normal = normalised_key(key);
  if (std::ranges::find(kCredentialNames, normal) != kCredentialNames.end()) return true;
  return std::ranges::any_of(kCredentialEndings,
                             [&](std::string_view end) { return normal.ends_with(end); });
}

bool is_credential_header(std::string_view name) {
  const std::string normal = normalised_key(name);
  return is_credential_name(name) || normal.ends_with("apikey") ||
         normal.ends_with("authorization");
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = base::text::decode_utf8_at(text, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    const std::string_view character = text.substr(pos, length);
    pos += length;
    if (decoded && is_whitespace_char(character)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(character);
  }
  return out;
}

namespace {

// The collapsed text cut after `max_chars` characters, "..." appended when it was longer or
// when `bounded` says the text it came from was cut before; the end of what is kept is masked
// when it starts one of `secrets`.
std::string cut_collapsed(std::string collapsed, std::size_t max_chars,
                          std::span<const std::string_view> secrets, bool bounded) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < collapsed.size();) {
    if (chars == max_chars) {
      collapsed.resize(pos);
      bounded = true;
      break;
    }
    const auto decoded = base::text::decode_utf8_at(collapsed, pos);
    pos += decoded ? decoded->length : 1;
    ++chars;
  }
  if (!bounded) return collapsed;
  ai_runtime::mask_secret_start_at_end(collapsed, secrets);
  collapsed += "...";
  return collapsed;
}

// How much of a text an excerpt of `max_chars` characters reads: four bytes a character, and
// room for a secret in its longest spelling (six bytes a byte) to be seen whole at the cut.
std::size_t read_bound(std::size_t max_chars, std::span<const std::string_view> secrets) {
  std::size_t longest = 0;
  for (std::string_view secret : secrets) longest = std::max(longest, secret.size());
  return max_chars * 4 + longest * 6 + 16;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max_chars) {
  return clean_excerpt(text, max_chars, std::span<const std::string_view>());
}

std::string clean_excerpt(std::string_view text, std::size_t max_chars,
                          std::span<const std::string_view> secrets) {
  // Bounded before anything else reads it: a reply of megabytes costs what its excerpt does.
  const std::size_t bound = read_bound(max_chars, secrets);
  const bool bounded = text.size() > bound;
  if (bounded) text = text.substr(0, base::text::utf8_prefix_length(text, bound));
  std::vector<std::string_view> views(secrets.begin(), secrets.end());
  std::string cleaned = views.empty() ? std::string(text) : ai_runtime::redact_secrets(text, views);
  return cut_collapsed(collapse_whitespace(cleaned), max_chars, views, bounded);
}

std::string clean_excerpt(std::string_view text, std::size_t max_chars,
                          std::span<const std::string> secrets) {
  const std::vector<std::string_view> views(secrets.begin(), secrets.end());
  return clean_excerpt(text, max_chars, views);
}

std::string clean_excerpt_json(const Json& value, std::size_t max_chars,
                               std::span<const std::string> secrets) {
  // A secret inside a JSON string is written escaped; the redaction reads escapes.
  return clean_excerpt(compact_json(value), max_chars, secrets);
}

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string excerpt_json(const Json& value, std::size_t max_chars) {
  return excerpt(compact_json(value), max_chars);
}

Json redact_reasoning(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(redact_reasoning(element));
    return out;
  }
  if (!value.is_object()) return value;
  if (const auto type = value.find("type"); type != value.end() && type->is_string()) {
    const auto& word = type->get_ref<const std::string&>();
    if (std::ranges::find(kReasoningTypes, word) != kReasoningTypes.end()) {
      return Json{{"type", word}, {"omitted", "provider reasoning omitted"}};
    }
  }
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (is_credential_name(key)) {
      out[key] = "[redacted]";
    } else if (std::ranges::find(kReasoningMembers, key) != kReasoningMembers.end()) {
      out[key] = "[provider reasoning omitted]";
    } else {
      out[key] = redact_reasoning(member);
    }
  }
  return out;
}

}  // namespace orvane::cortex::service::providers::http_util
