#include "service/provider_config/validation.h"

#include "base/unicode_text.h"
#include "service/provider_config/absolute_url.h"
#include "service/provider_config/driver_table.h"
#include "service/provider_config/plain_url_reading.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

namespace orvane::cortex::service::provider_config {

namespace {

constexpr auto kKnownDrivers = [] {
  std::array<std::string_view, kDriverWords.size()> words{};
  std::transform(kDriverWords.begin(), kDriverWords.end(), words.begin(),
                 [](const DriverWord& row) { return row.word; });
  return words;
}();
constexpr std::array<std::string_view, 3> kAuthTypes = {"bearer", "api_key_header", "none"};
constexpr std::array<std::string_view, 4> kStructuredOutputModes = {
    "response_format_json_schema", "responses_json_schema", "tool", "none"};
constexpr std::array<std::string_view, 3> kRenditions = {"thumbnail", "preview", "image"};
constexpr std::array<std::string_view, 2> kDataCollection = {"allow", "deny"};
constexpr std::array<std::string_view, 5> kReservedHeaders = {"host", "cookie", "content-type",
                                                              "authorization", "content-length"};

constexpr std::uint64_t kMaxImageBytes = 16 * 1024 * 1024;

bool is_one_of(std::string_view value, std::span<const std::string_view> known) {
  return std::find(known.begin(), known.end(), value) != known.end();
}

// ["a", "b", "c"]
std::string known_list(std::span<const std::string_view> known) {
  std::string out = "[";
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + std::string(known[i]) + "\"";
  }
  return out + "]";
}

std::string shortest(double value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

std::string in_range_text(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return std::to_string(value) + " out of range [" + std::to_string(low) + ", " +
         std::to_string(high) + "]";
}

ValidationResult check_base_url(const std::string& base_url, const std::string& origin) {
  const auto fail = [&](const std::string& what) {
    return invalid_config_error(origin, "base_url " + base_url + what);
  };
  const auto parsed = provider_config::parse_absolute_url(base_url);
  if (!parsed) return fail(" is not a valid URL: " + parsed.error());
  if (!parsed->username.empty() || !parsed->password.empty())
    return fail(" must not contain userinfo");
  if (parsed->query || parsed->fragment) return fail(" must not contain query or fragment");
  if (parsed->scheme == "http" && !is_loopback_host(parsed->host))
    return fail(" must be https:// (http:// only allowed for loopback)");
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail(" has unsupported scheme " + parsed->scheme + "; use https://");
  // Transfers use the parsed URL, but a text that reads otherwise to a plain eye (and to
  // other URL readers) is refused, so that what the user wrote is what gets checked.
  if (auto difference = provider_config::plain_reading_difference(base_url, *parsed)) {
    return fail(" is ambiguous: " + *difference +
                ", so the HTTP transport and these checks could read different hosts");
  }
  return std::nullopt;
}

}  // namespace

bool is_loopback_host(const std::optional<provider_config::Host>& host) {
  if (!host) return false;
  switch (host->kind) {
    case provider_config::Host::Kind::Domain:
      return base::text::ascii_lowercase(host->text) == "localhost";
    case provider_config::Host::Kind::Ipv4: return (host->ipv4 >> 24) == 127;
    case provider_config::Host::Kind::Ipv6:
      return host->ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case provider_config::Host::Kind::Opaque:
    case provider_config::Host::Kind::Empty: break;
  }
  return false;
}

bool is_valid_credential_slot(std::string_view slot) {
  return !slot.empty() && std::all_of(slot.begin(), slot.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

ValidationResult validate_endpoint_path(std::string_view value, std::string_view name,
                                        const std::string& origin) {
  const auto fail = [&](std::string_view what) {
    return invalid_config_error(
        origin, std::string(name) + " " + std::string(value) + " " + std::string(what));
  };
  if (value.empty() || value.front() != '/' || value.starts_with("//")) {
    return fail("must be a relative URL path starting with one '/'");
  }
  if (value.find_first_of("?#") != std::string_view::npos)
    return fail("must not contain query or fragment");
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return fail("must not contain line breaks");
  return std::nullopt;
}

ValidationResult validate_json_pointer(const std::optional<std::string>& value,
                                       std::string_view name, const std::string& origin) {
  if (!value || value->empty()) return std::nullopt;
  const std::string prefix = std::string(name) + " " + *value;
  if (value->front() != '/')
    return invalid_config_error(origin, prefix + " must start with '/' or be empty");
  for (std::size_t i = 1; i < value->size(); ++i) {
    if ((*value)[i] != '~') continue;
    if (i + 1 == value->size())
      return invalid_config_error(origin, prefix + ": dangling '~' at end");
    const char next = (*value)[i + 1];
    if (next != '0' && next != '1') {
      // The whole character, also when it takes several bytes.
      const auto decoded = base::text::decode_utf8_at(*value, i + 1);
      const auto character = value->substr(i + 1, decoded ? decoded->length : 1);
      return invalid_config_error(origin,
                                  prefix + ": invalid escape ~" + character + " (use ~0 or ~1)");
    }
    ++i;
  }
  return std::nullopt;
}

ValidationResult validate_header_name(std::string_view name, const std::string& origin) {
  if (name.empty())
    return invalid_config_error(origin, "attribution header name must not be empty");
  if (is_one_of(base::text::ascii_lowercase(name), kReservedHeaders)) {
    return invalid_config_error(origin, "attribution header " + std::string(name) +
                                            " is reserved (driver/transport-owned)");
  }
  const bool token = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!token) {
    return invalid_config_error(origin, "attribution header " + std::string(name) +
                                            " contains characters outside [A-Za-z0-9-]");
  }
  return std::nullopt;
}

ValidationResult validate_defaults(const DefaultsConfig& defaults, const std::string& origin) {
  if (base::text::is_blank(defaults.model))
    return invalid_config_error(origin, "defaults.model must not be empty");
  if (defaults.stream) {
    return invalid_config_error(
        origin, "defaults.stream=true is not supported in Phase 5; set stream:false");
  }
  if (!(defaults.temperature >= 0.0 && defaults.temperature <= 2.0)) {
    return invalid_config_error(origin, "defaults.temperature " + shortest(defaults.temperature) +
                                            " out of range [0.0, 2.0]");
  }
  return std::nullopt;
}

ValidationResult validate_limits(const LimitsConfig& limits, const std::string& origin) {
  if (limits.timeout_ms < 1000 || limits.timeout_ms > 300000) {
    return invalid_config_error(
        origin, "limits.timeout_ms " + in_range_text(limits.timeout_ms, 1000, 300000));
  }
  if (limits.max_image_bytes < 1 || limits.max_image_bytes > kMaxImageBytes) {
    return invalid_config_error(
        origin,
        "limits.max_image_bytes " + in_range_text(limits.max_image_bytes, 1, kMaxImageBytes));
  }
  if (limits.max_output_tokens < 1 || limits.max_output_tokens > 8192) {
    return invalid_config_error(
        origin, "limits.max_output_tokens " + in_range_text(limits.max_output_tokens, 1, 8192));
  }
  return std::nullopt;
}

ValidationResult validate_models(const std::vector<ModelConfig>& models,
                                 const std::string& origin) {
  for (const auto& model : models) {
    const auto fail = [&](const std::string& what) {
      return invalid_config_error(origin, "model " + model.slug + " " + what);
    };
    if (base::text::is_blank(model.slug))
      return invalid_config_error(origin, "model slug must not be empty");
    if (base::text::is_blank(model.display_name)) {
      return invalid_config_error(origin, "model display_name must not be empty");
    }
    if (model.recommended_rendition && !is_one_of(*model.recommended_rendition, kRenditions)) {
      return fail("recommended_rendition " + *model.recommended_rendition +
                  "; known: " + known_list(kRenditions));
    }
    if (model.data_collection && !is_one_of(*model.data_collection, kDataCollection)) {
      return fail("data_collection " + *model.data_collection +
                  "; known: " + known_list(kDataCollection));
    }
    if (model.cost_per_million_input_usd && *model.cost_per_million_input_usd < 0.0) {
      return fail("cost_per_million_input_usd invalid");
    }
    if (model.cost_per_million_output_usd && *model.cost_per_million_output_usd < 0.0) {
      return fail("cost_per_million_output_usd invalid");
    }
    if (model.max_image_bytes &&
        (*model.max_image_bytes < 1 || *model.max_image_bytes > kMaxImageBytes)) {
      return fail("max_image_bytes " + in_range_text(*model.max_image_bytes, 1, kMaxImageBytes));
    }
  }
  return std::nullopt;
}

ValidationResult validate_provider_config(const ProviderConfig& config, const std::string& origin) {
  const auto fail = [&](std::string message) {
    return invalid_config_error(origin, std::move(message));
  };
  if (config.schema_version != 1) {
    return fail("schema_version " + std::to_string(config.schema_version) +
                " does not match known version 1");
  }
  if (base::text::is_blank(config.provider_id)) return fail("provider_id must not be empty");
  if (!is_one_of(config.driver, kKnownDrivers)) {
    return fail("unknown driver " + config.driver + "; known: " + known_list(kKnownDrivers));
  }
  if (auto error = check_base_url(config.base_url, origin)) return error;
  if (auto error = validate_endpoint_path(config.endpoint, "endpoint", origin)) return error;
  if (config.models_endpoint) {
    if (auto error = validate_endpoint_path(*config.models_endpoint, "models_endpoint", origin))
      return error;
  }
  const auto& list = config.models_response;
  for (const auto& [pointer, name] :
       {std::pair{&list.data_json_pointer, "models_response.data_json_pointer"},
        std::pair{&list.id_json_pointer, "models_response.id_json_pointer"},
        std::pair{&list.display_name_json_pointer, "models_response.display_name_json_pointer"}}) {
    if (auto error = validate_json_pointer(*pointer, name, origin)) return error;
  }
  if (!is_one_of(config.auth.type, kAuthTypes)) {
    return fail("unknown auth.type " + config.auth.type + "; known: " + known_list(kAuthTypes));
  }
  if (!is_valid_credential_slot(config.auth.credential_slot)) {
    return fail("credential_slot " + config.auth.credential_slot +
                " must be non-empty and match [a-z0-9_]+");
  }
  for (const auto& [name, value] : config.attribution_headers) {
    if (auto error = validate_header_name(name, origin)) return error;
  }
  if (!is_one_of(config.structured_output.mode, kStructuredOutputModes)) {
    return fail("unknown structured_output.mode " + config.structured_output.mode +
                "; known: " + known_list(kStructuredOutputModes));
  }
  const auto& response = config.response;
  for (const auto& [pointer, name] :
       {std::pair{&response.content_json_pointer, "content_json_pointer"},
        std::pair{&response.usage_json_pointer, "usage_json_pointer"},
        std::pair{&response.provider_request_id_json_pointer,
                  "provider_request_id_json_pointer"}}) {
    if (auto error = validate_json_pointer(*pointer, name, origin)) return error;
  }
  if (response.provider_request_id_header) {
    if (auto error = validate_header_name(*response.provider_request_id_header, origin))
      return error;
  }
  if (auto error = validate_defaults(config.defaults, origin)) return error;
  if (auto error = validate_limits(config.limits, origin)) return error;
  return validate_models(config.models, origin);
}

}  // namespace orvane::cortex::service::provider_config
