#pragma once

// The reply side of the chat-compatible driver: where the model's answer is in a Chat
// Completions reply (message content, else function or tool-call arguments), a loggable
// excerpt of it, and the output-ceiling check. The shared task flow reads the answer.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"
#include "service/providers/task/answer_reading.h"
#include "service/providers/task/batch_answer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::openai_chat_compatible {

image_analysis::ProviderResult<http_util::Json> chat_content(
    const provider_config::ProviderConfig& profile, const http_util::Json& reply);

// "parsed", else the function call's arguments, else the first tool call's; nothing when the
// reply has none of them.
std::optional<image_analysis::ProviderResult<http_util::Json>> tool_call_arguments(
    const http_util::Json& reply);

std::string content_excerpt(const provider_config::ProviderConfig& profile,
                            const http_util::Json& reply);
std::optional<std::string> tool_call_excerpt(const http_util::Json& reply);

// Upstream when the model stopped at its own output limit before writing anything.
std::optional<image_analysis::ProviderError> check_output_ceiling(
    const provider_config::ProviderConfig& profile, const http_util::Json& reply);

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
