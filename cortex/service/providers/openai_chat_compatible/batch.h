#pragma once

// Batch analysis in one chat request: every image of the batch in one user message, one
// result per image read back by its zero-based index, and the failed items named in the one
// repair request.

#include "service/providers/openai_chat_compatible/reply.h"
#include "service/providers/openai_chat_compatible/request.h"
#include "service/providers/task/batch_answer.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvane::cortex::service::providers::openai_chat_compatible {

using task::BatchItemFailure;

ProviderResult<ChatPrompt> chat_batch_prompt(const BatchAnalyzeParams& params);

struct BatchRepair {
  std::string previous_answer;
  std::vector<BatchItemFailure> failures;
};

Json chat_batch_request_body(const ProviderConfig& profile, const ResolvedModel& model,
                             std::span<const std::string> image_urls, const Json& schema,
                             const ChatPrompt& prompt, const std::optional<BatchRepair>& repair);

using task::BatchParse;

BatchParse parse_batch_results(const ProviderConfig& profile, const Json& reply,
                               const std::string& model, const std::string& request_id,
                               std::uint64_t count, std::span<const std::uint64_t> pending,
                               AnalysisParts parts);

std::vector<BatchItemFailure> content_error_failures(std::span<const std::uint64_t> pending,
                                                     const ProviderError& error,
                                                     const ProviderConfig& profile,
                                                     const Json& reply);

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
