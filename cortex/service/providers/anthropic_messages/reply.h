#pragma once

// The reply side of the Anthropic Messages driver: the forced tool call's input (or, without
// such a call, the first JSON value in a text block) and a loggable excerpt of the reply's
// content.

#include "service/providers/task/batch_answer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::anthropic_messages {

// The "input" of the first "tool_use" block named `tool_name` (nothing when that block has
// none, with no fallback); without such a block, the first JSON value found in a text block.
std::optional<http_util::Json> tool_use_input(const http_util::Json& reply,
                                              std::string_view tool_name);

image_analysis::ProviderError missing_tool_input(std::string_view tool_name);

// The tool input, or the missing-input error.
image_analysis::ProviderResult<http_util::Json> tool_answer(const http_util::Json& reply,
                                                            std::string_view tool_name);

// The redacted "content" (the whole reply without one), compact and cut for logs.
std::string provider_content(const http_util::Json& reply);

}  // namespace orvane::cortex::service::providers::anthropic_messages
