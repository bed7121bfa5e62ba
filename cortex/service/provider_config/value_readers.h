#pragma once

// Reading one JSON value by the kind a profile field declares. Each reader fills its target
// and returns nothing, or the error text that ends the whole read. Texts name the value found
// and the kind expected ("invalid type: null, expected a boolean"), never a path.

#include "service/provider_config/json_document.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::provider_config {

using ReadError = std::optional<std::string>;

// How an error text shows a value: "null", "boolean `true`", "integer `-5`",
// "floating point `60000.0`", "string \"x\"", "sequence", "map".
std::string describe_found(const Json& value);

// "invalid type: <found>, expected <expected>".
std::string invalid_type(const Json& found, std::string_view expected);

ReadError read_value(const Json& value, std::string& out);
ReadError read_value(const Json& value, std::optional<std::string>& out);
ReadError read_value(const Json& value, bool& out);
ReadError read_value(const Json& value, std::uint32_t& out);
ReadError read_value(const Json& value, std::uint64_t& out);
ReadError read_value(const Json& value, std::optional<std::uint64_t>& out);
ReadError read_value(const Json& value, double& out);
ReadError read_value(const Json& value, std::optional<double>& out);
ReadError read_value(const Json& value, std::map<std::string, std::string>& out);

}  // namespace orvane::cortex::service::provider_config
