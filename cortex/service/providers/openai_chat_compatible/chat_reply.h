#pragma once

// The reply side of the chat-compatible driver: where the model's answer is in a Chat
// Completions reply (message content, else function or tool-call arguments), a loggable
// excerpt of it, the output-ceiling check, and the typed parsers of the answer.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::openai_chat_compatible {

using http_util::Json;
using provider_config::ProviderConfig;

// Which parts an analysis answer must carry: the ones the request asked for.
struct AnalysisParts {
  bool understanding = true;
  bool rating = true;
};

ProviderResult<Json> chat_content(const ProviderConfig& profile, const Json& reply);

// "parsed", else the function call's arguments, else the first tool call's; nothing when the
// reply has none of them.
std::optional<ProviderResult<Json>> tool_call_arguments(const Json& reply);

std::string content_excerpt(const ProviderConfig& profile, const Json& reply);
std::optional<std::string> tool_call_excerpt(const Json& reply);

// Upstream when the model stopped at its own output limit before writing anything.
std::optional<ProviderError> check_output_ceiling(const ProviderConfig& profile, const Json& reply);

// The usage object where the profile says, none when it names no place.
ProviderUsage reply_usage(const ProviderConfig& profile, const Json& reply);

// The understanding and the rating part of one answer object by the shared rules, unchecked
// and without model, request id or usage: a caption may be empty and a rating 0 (outside
// 1 to 5, a fraction or not a number).
ImageUnderstanding understanding_of(const Json& answer);
ImageRating rating_part_of(const Json& answer);

ProviderResult<ImageUnderstanding> parse_understanding(const ProviderConfig& profile,
                                                       const Json& reply, const std::string& model,
                                                       const std::string& request_id);
ProviderResult<ImageRating> parse_rating(const ProviderConfig& profile, const Json& reply,
                                         const std::string& model, const std::string& request_id);
ProviderResult<ImageAnalysis> parse_analysis(const ProviderConfig& profile, const Json& reply,
                                             const std::string& model,
                                             const std::string& request_id, AnalysisParts parts);

// One flat answer object: the requested parts must be there and valid; parts not requested
// are left out of the result.
ProviderResult<ImageAnalysis> parse_flat_analysis(const Json& answer, const std::string& model,
                                                  const std::string& request_id,
                                                  const ProviderUsage& usage, AnalysisParts parts);

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
