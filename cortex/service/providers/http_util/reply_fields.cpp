#include "service/providers/http_util/reply_fields.h"

#include "base/unicode_text.h"
#include "service/ai_runtime/secret_redaction.h"

#include <charconv>

namespace orvane::cortex::service::providers::http_util {

namespace {

constexpr std::uint64_t kLongestRetryAfterSeconds = 5;
constexpr std::size_t kModelListExcerptChars = 1200;

std::int64_t token_count(const Json& usage, std::string_view preferred, std::string_view fallback) {
  auto member = usage.find(preferred);
  if (member == usage.end() && !fallback.empty()) member = usage.find(fallback);
  if (member == usage.end()) return 0;
  if (member->is_number_integer() && !member->is_number_unsigned())
    return member->get<std::int64_t>();
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  return 0;
}

std::string trimmed(const std::optional<std::string>& text) {
  if (!text) return {};
  return std::string(base::text::trim_unicode_whitespace(*text));
}

const Json* string_at(const Json& element, std::string_view pointer) {
  const Json* found = resolve_pointer(element, pointer);
  return found && found->is_string() ? found : nullptr;
}

const Json* string_member(const Json& element, std::string_view name) {
  if (!element.is_object()) return nullptr;
  const auto found = element.find(name);
  return found != element.end() && found->is_string() ? &*found : nullptr;
}

}  // namespace

image_analysis::ProviderUsage read_usage(const Json* usage) {
  if (!usage || !usage->is_object()) return {};
  return image_analysis::ProviderUsage{token_count(*usage, "input_tokens", "prompt_tokens"),
                                       token_count(*usage, "output_tokens", "completion_tokens"),
                                       token_count(*usage, "total_tokens", {})};
}

const Json* resolve_pointer(const Json& document, std::string_view pointer) {
  if (pointer.empty()) return &document;
  if (pointer.front() != '/') return nullptr;
  const Json* current = &document;
  std::size_t pos = 1;
  while (true) {
    const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    for (std::size_t i = pos; i < end; ++i) {
      if (pointer[i] != '~') {
        token.push_back(pointer[i]);
        continue;
      }
      if (i + 1 >= end || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return nullptr;
      token.push_back(pointer[i + 1] == '0' ? '~' : '/');
      ++i;
    }
    if (current->is_object()) {
      const auto found = current->find(token);
      if (found == current->end()) return nullptr;
      current = &*found;
    } else if (current->is_array()) {
      // Decimal without leading zeros; "-" names no element.
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      const auto [stop, error] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (error != std::errc() || stop != token.data() + token.size() || index >= current->size())
        return nullptr;
      current = &(*current)[index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return current;
    pos = end + 1;
  }
}

std::string clean_reply_field(std::string_view text, std::span<const std::string_view> secrets) {
  return ai_runtime::bounded_clean(text, kMaxReplyFieldBytes, ai_runtime::SecretList(secrets));
}

std::string clean_reply_field(std::string_view text, std::span<const std::string> secrets) {
  const std::vector<std::string_view> views(secrets.begin(), secrets.end());
  return clean_reply_field(text, views);
}

std::string provider_request_id(const HeaderMap& headers, const Json& body,
                                const std::optional<std::string>& header_name,
                                const std::optional<std::string>& json_pointer,
                                std::span<const std::string> secrets) {
  if (header_name) {
    const auto value = headers.first(*header_name);
    if (value && !value->empty() && is_visible_ascii(*value))
      return clean_reply_field(*value, secrets);
  }
  if (json_pointer) {
    if (const Json* found = resolve_pointer(body, *json_pointer); found && found->is_string()) {
      return clean_reply_field(found->get_ref<const std::string&>(), secrets);
    }
  }
  return {};
}

std::optional<std::uint64_t> retry_after(const HeaderMap& headers) {
  const auto value = headers.first("retry-after");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::min(seconds, kLongestRetryAfterSeconds);
}

image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>
parse_discovered_models(const Json& body, const provider_config::ModelListResponseConfig& config,
                        std::string_view source_provider_id, std::string_view label,
                        std::span<const std::string> secrets) {
  std::string list_pointer = trimmed(config.data_json_pointer);
  if (list_pointer.empty()) list_pointer = "/data";
  const std::string id_pointer = trimmed(config.id_json_pointer);
  const std::string name_pointer = trimmed(config.display_name_json_pointer);

  const Json* list = resolve_pointer(body, list_pointer);
  if (!list || !list->is_array()) {
    const std::string detail = list_pointer == "/data"
                                   ? "expected top-level \"data\" array of model objects"
                                   : "expected model array at JSON pointer " + list_pointer;
    return image_analysis::ProviderError::invalid_response(
        std::string(label) + " model list response failed schema validation: " + detail +
        "; response excerpt: " +
        clean_excerpt_json(redact_reasoning(body), kModelListExcerptChars, secrets));
  }
  std::vector<image_analysis::DiscoveredModel> models;
  for (const auto& element : *list) {
    std::string id;
    std::string name;
    if (element.is_string()) {
      id = element.get<std::string>();
      name = id;
    } else {
      const Json* id_value =
          id_pointer.empty() ? string_member(element, "id") : string_at(element, id_pointer);
      if (!id_value) continue;
      id = id_value->get<std::string>();
      const Json* name_value = name_pointer.empty() ? nullptr : string_at(element, name_pointer);
      if (!name_value && element.is_object()) {
        const auto display = element.find("display_name");
        name_value = display != element.end() ? string_member(element, "display_name")
                                              : string_member(element, "name");
      }
      name = name_value ? name_value->get<std::string>() : id;
    }
    image_analysis::DiscoveredModel model;
    model.set_model_id(clean_reply_field(id, secrets));
    model.set_display_name(clean_reply_field(name, secrets));
    model.set_source_provider_id(std::string(source_provider_id));
    models.push_back(std::move(model));
  }
  return models;
}

}  // namespace orvane::cortex::service::providers::http_util
