#pragma once

// The reply side of the Anthropic Messages driver: the forced tool call's input (or, without
// such a call, the first JSON value in a text block), a loggable excerpt of the reply's
// content, and the batch answer sorted by image index.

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

// A reply to a batch request sorted by index; without a tool input every pending index fails
// with the missing-input error and the reply's content as excerpt.
task::BatchParse sort_batch_reply(const http_util::Json& reply, const task::ReplyStamp& stamp,
                                  std::uint64_t count, std::span<const std::uint64_t> pending,
                                  task::AnalysisParts parts);

}  // namespace orvane::cortex::service::providers::anthropic_messages
