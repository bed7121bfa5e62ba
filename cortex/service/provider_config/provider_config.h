#pragma once

// One provider profile in memory: who the provider is, which driver talks to it, where, how
// the credential travels, request defaults, where a reply keeps its answer, limits and the
// model catalogue. Plain values: copies are deep, and nothing changes a profile once loaded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cortex::service::provider_config {

struct AuthConfig {
  std::string type;  // "bearer", "api_key_header" or "none"
  std::string credential_slot;
};

// Where a model-list reply keeps its models; a reader applies its own defaults to unset keys.
struct ModelListResponseConfig {
  std::optional<std::string> data_json_pointer;
  std::optional<std::string> id_json_pointer;
  std::optional<std::string> display_name_json_pointer;
};

struct DefaultsConfig {
  std::string model;
  bool stream = false;
  double temperature = 0.0;
};

struct StructuredOutputConfig {
  std::string mode;
  bool strict = false;
  bool provider_require_parameters = false;
};

struct ResponseConfig {
  std::optional<std::string> content_json_pointer;
  std::optional<std::string> usage_json_pointer;
  std::optional<std::string> provider_request_id_json_pointer;
  std::optional<std::string> provider_request_id_header;
};

struct LimitsConfig {
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_image_bytes = 0;
  std::uint64_t max_output_tokens = 0;
};

struct ModelConfig {
  std::string slug;
  std::string display_name;
  bool supports_vision = false;
  bool supports_structured_output = false;
  bool live_confirmed = false;
  std::optional<std::uint64_t> max_image_bytes;
  std::optional<std::string> recommended_rendition;
  std::optional<double> cost_per_million_input_usd;
  std::optional<double> cost_per_million_output_usd;
  std::optional<std::string> data_collection;

  ModelConfig clone() const { return *this; }
};

struct ProviderConfig {
  std::uint32_t schema_version = 0;
  std::string provider_id;
  std::string display_name;
  std::string driver;
  std::string base_url;
  std::string endpoint;
  std::optional<std::string> models_endpoint;
  ModelListResponseConfig models_response;
  AuthConfig auth;
  std::map<std::string, std::string> attribution_headers;
  DefaultsConfig defaults;
  StructuredOutputConfig structured_output;
  ResponseConfig response;
  LimitsConfig limits;
  std::vector<ModelConfig> models;
};

}  // namespace orvane::cortex::service::provider_config
