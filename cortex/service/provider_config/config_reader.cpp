#include "service/provider_config/config_reader.h"

#include "service/provider_config/value_readers.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::provider_config {

namespace {

// The kind readers of the namespace, beside the record readers below.
using provider_config::read_value;

template <typename Record>
struct Field {
  std::string_view name;
  bool required;
  ReadError (*read)(const Json&, Record&);
};

template <typename Record>
struct RecordShape;  // name and fields of each record, in field order

// Nested records and the catalogue are read by the same rules as the profile itself.
template <typename Record>
requires requires { RecordShape<Record>::kName; }
ReadError read_value(const Json& value, Record& out);
ReadError read_value(const Json& value, std::vector<ModelConfig>& out);

template <auto Member>
struct Bind;
template <typename Record, typename T, T Record::*Member>
struct Bind<Member> {
  using Owner = Record;
  static ReadError read(const Json& value, Record& record) {
    return read_value(value, record.*Member);
  }
};

template <auto Member>
constexpr Field<typename Bind<Member>::Owner> field(std::string_view name, bool required = false) {
  return {name, required, &Bind<Member>::read};
}

constexpr bool kRequired = true;

template <>
struct RecordShape<AuthConfig> {
  static constexpr std::string_view kName = "AuthConfig";
  static constexpr std::array kFields = {
      field<&AuthConfig::type>("type", kRequired),
      field<&AuthConfig::credential_slot>("credential_slot", kRequired),
  };
};

template <>
struct RecordShape<ModelListResponseConfig> {
  static constexpr std::string_view kName = "ModelListResponseConfig";
  static constexpr std::array kFields = {
      field<&ModelListResponseConfig::data_json_pointer>("data_json_pointer"),
      field<&ModelListResponseConfig::id_json_pointer>("id_json_pointer"),
      field<&ModelListResponseConfig::display_name_json_pointer>("display_name_json_pointer"),
  };
};

template <>
struct RecordShape<DefaultsConfig> {
  static constexpr std::string_view kName = "DefaultsConfig";
  static constexpr std::array kFields = {
      field<&DefaultsConfig::model>("model", kRequired),
      field<&DefaultsConfig::stream>("stream"),
      field<&DefaultsConfig::temperature>("temperature"),
  };
};

template <>
struct RecordShape<StructuredOutputConfig> {
  static constexpr std::string_view kName = "StructuredOutputConfig";
  static constexpr std::array kFields = {
      field<&StructuredOutputConfig::mode>("mode", kRequired),
      field<&StructuredOutputConfig::strict>("strict"),
      field<&StructuredOutputConfig::provider_require_parameters>("provider_require_parameters"),
  };
};

template <>
struct RecordShape<ResponseConfig> {
  static constexpr std::string_view kName = "ResponseConfig";
  static constexpr std::array kFields = {
      field<&ResponseConfig::content_json_pointer>("content_json_pointer"),
      field<&ResponseConfig::usage_json_pointer>("usage_json_pointer"),
      field<&ResponseConfig::provider_request_id_json_pointer>("provider_request_id_json_pointer"),
      field<&ResponseConfig::provider_request_id_header>("provider_request_id_header"),
  };
};

template <>
struct RecordShape<LimitsConfig> {
  static constexpr std::string_view kName = "LimitsConfig";
  static constexpr std::array kFields = {
      field<&LimitsConfig::timeout_ms>("timeout_ms", kRequired),
      field<&LimitsConfig::max_image_bytes>("max_image_bytes", kRequired),
      field<&LimitsConfig::max_output_tokens>("max_output_tokens", kRequired),
  };
};

template <>
struct RecordShape<ModelConfig> {
  static constexpr std::string_view kName = "ModelConfig";
  static constexpr std::array kFields = {
      field<&ModelConfig::slug>("slug", kRequired),
      field<&ModelConfig::display_name>("display_name", kRequired),
      field<&ModelConfig::supports_vision>("supports_vision"),
      field<&ModelConfig::supports_structured_output>("supports_structured_output"),
      field<&ModelConfig::live_confirmed>("live_confirmed"),
      field<&ModelConfig::max_image_bytes>("max_image_bytes"),
      field<&ModelConfig::recommended_rendition>("recommended_rendition"),
      field<&ModelConfig::cost_per_million_input_usd>("cost_per_million_input_usd"),
      field<&ModelConfig::cost_per_million_output_usd>("cost_per_million_output_usd"),
      field<&ModelConfig::data_collection>("data_collection"),
  };
};

template <>
struct RecordShape<ProviderConfig> {
  static constexpr std::string_view kName = "ProviderConfig";
  static constexpr std::array kFields = {
      field<&ProviderConfig::schema_version>("schema_version", kRequired),
      field<&ProviderConfig::provider_id>("provider_id", kRequired),
      field<&ProviderConfig::display_name>("display_name", kRequired),
      field<&ProviderConfig::driver>("driver", kRequired),
      field<&ProviderConfig::base_url>("base_url", kRequired),
      field<&ProviderConfig::endpoint>("endpoint", kRequired),
      field<&ProviderConfig::models_endpoint>("models_endpoint"),
      field<&ProviderConfig::models_response>("models_response"),
      field<&ProviderConfig::auth>("auth", kRequired),
      field<&ProviderConfig::attribution_headers>("attribution_headers"),
      field<&ProviderConfig::defaults>("defaults", kRequired),
      field<&ProviderConfig::structured_output>("structured_output", kRequired),
      field<&ProviderConfig::response>("response", kRequired),
      field<&ProviderConfig::limits>("limits", kRequired),
      field<&ProviderConfig::models>("models"),
  };
};

template <typename Record>
ReadError read_object(const Json& object, Record& out) {
  constexpr auto& fields = RecordShape<Record>::kFields;
  std::array<bool, fields.size()> seen{};
  // The parsed object keeps its keys in byte order, which is the order of visiting.
  for (const auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (auto error = fields[i].read(value, out)) return error;
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i])
      return "missing field `" + std::string(fields[i].name) + "`";
  }
  return std::nullopt;
}

template <typename Record>
ReadError read_array(const Json& array, Record& out) {
  constexpr auto& fields = RecordShape<Record>::kFields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < array.size()) {
      if (auto error = fields[i].read(array[i], out)) return error;
    } else if (fields[i].required) {
      return "invalid length " + std::to_string(i) + ", expected struct " +
             std::string(RecordShape<Record>::kName) + " with " + std::to_string(fields.size()) +
             " elements";
    }
  }
  if (array.size() > fields.size()) {
    return "invalid length " + std::to_string(array.size()) + ", expected fewer elements in array";
  }
  return std::nullopt;
}

template <typename Record>
requires requires { RecordShape<Record>::kName; }
ReadError read_value(const Json& value, Record& out) {
  // Fields not seen keep the record's own defaults, which are the values of absent keys.
  Record record{};
  ReadError error;
  if (value.is_object()) {
    error = read_object(value, record);
  } else if (value.is_array()) {
    error = read_array(value, record);
  } else {
    error = invalid_type(value, "struct " + std::string(RecordShape<Record>::kName));
  }
  if (error) return error;
  out = std::move(record);
  return std::nullopt;
}

ReadError read_value(const Json& value, std::vector<ModelConfig>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<ModelConfig> models;
  models.reserve(value.size());
  for (const auto& element : value) {
    ModelConfig model;
    if (auto error = read_value(element, model)) return error;
    models.push_back(std::move(model));
  }
  out = std::move(models);
  return std::nullopt;
}

}  // namespace

base::Expected<ProviderConfig, std::string> read_provider_config(const Json& document) {
  ProviderConfig config;
  if (auto error = read_value(document, config)) return base::unexpected(std::move(*error));
  return config;
}

}  // namespace orvane::cortex::service::provider_config
