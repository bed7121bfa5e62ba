#pragma once

// Header values made from a credential or the profile are checked before anything is sent: a
// control character in one would let the value break the request's header block, or be
// refused by the client as a transport failure and retried for nothing.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/exchange.h"

#include <optional>
#include <string_view>

namespace orvane::cortex::service::providers::http_util {

// A byte below 0x20, or 0x7F.
bool has_control_character(std::string_view value);

// Upstream naming the header (never its value) whose value holds a control character.
std::optional<image_analysis::ProviderError> refuse_control_characters(
    const HeaderList& headers, std::optional<std::string_view> bearer_token);

}  // namespace orvane::cortex::service::providers::http_util
