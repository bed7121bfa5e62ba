#include "service/providers/http_util/header_values.h"

#include <algorithm>

namespace orvane::cortex::service::providers::http_util {

bool has_control_character(std::string_view value) {
  return std::ranges::any_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::optional<image_analysis::ProviderError> refuse_control_characters(
    const HeaderList& headers, std::optional<std::string_view> bearer_token) {
  for (const auto& [name, value] : headers) {
    if (has_control_character(value)) {
      return image_analysis::ProviderError::upstream(
          "header " + name + " value contains a control character; request not sent");
    }
  }
  if (bearer_token && has_control_character(*bearer_token))
    return image_analysis::ProviderError::upstream(
        "bearer token contains a control character; request not sent");
  return std::nullopt;
}

}  // namespace orvane::cortex::service::providers::http_util
