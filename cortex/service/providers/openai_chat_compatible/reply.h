#pragma once

// The reply side of the chat-compatible driver: where the model's answer is in a Chat
// Completions reply (message content, else function or tool-call arguments), a loggable
// excerpt of it, the output-ceiling check, and the typed parsers of the answer.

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

using http_util::Json;
using provider_config::ProviderConfig;

using task::AnalysisParts;
using task::parse_flat_analysis;
using task::reply_usage;

ProviderResult<Json> chat_content(const ProviderConfig& profile, const Json& reply);

// "parsed", else the function call's arguments, else the first tool call's; nothing when the
// reply has none of them.
std::optional<ProviderResult<Json>> tool_call_arguments(const Json& reply);

std::string content_excerpt(const ProviderConfig& profile, const Json& reply);
std::optional<std::string> tool_call_excerpt(const Json& reply);

// Upstream when the model stopped at its own output limit before writing anything.
std::optional<ProviderError> check_output_ceiling(const ProviderConfig& profile, const Json& reply);

ProviderResult<ImageUnderstanding> parse_understanding(const ProviderConfig& profile,
                                                       const Json& reply, const std::string& model,
                                                       const std::string& request_id);
ProviderResult<ImageRating> parse_rating(const ProviderConfig& profile, const Json& reply,
                                         const std::string& model, const std::string& request_id);
ProviderResult<ImageAnalysis> parse_analysis(const ProviderConfig& profile, const Json& reply,
                                             const std::string& model,
                                             const std::string& request_id, AnalysisParts parts);

// A reply to a batch request sorted by index; without an answer every pending index fails
// with its error and the reply's content excerpt.
task::BatchParse parse_batch_results(const ProviderConfig& profile, const Json& reply,
                                     const std::string& model, const std::string& request_id,
                                     std::uint64_t count, std::span<const std::uint64_t> pending,
                                     AnalysisParts parts);

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
