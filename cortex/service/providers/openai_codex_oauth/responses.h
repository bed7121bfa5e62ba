#pragma once

// The Responses request bodies of one image and of a batch, where the model's text is in the
// final response object, and the typed readers of its JSON answer. An answer that does not
// hold to its contract fails the task (a batch as a whole): there is no repair request.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"
#include "service/providers/task/answer_reading.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

using http_util::Json;

struct CodexPrompt {
  std::string system;
  std::string user;
};

// The format the answer must take: the strict schema under its name.
struct CodexSchema {
  const Json& schema;
  std::string_view name;
  bool strict;
};

Json codex_request_body(std::string_view model,
                        const std::optional<provider_config::ModelConfig>& entry,
                        std::string_view image_url, const CodexSchema& schema,
                        const CodexPrompt& prompt);

// Every image after an "Image index <i>:" text part, in item order.
Json codex_batch_request_body(std::string_view model, std::span<const std::string> image_urls,
                              const Json& schema, bool strict, const CodexPrompt& prompt);

// "output_text", else the first content part of the first output item, else the first text
// part anywhere in "output".
std::optional<std::string> codex_output_text(const Json& response);

// The answer's JSON; InvalidResponse when the response carries no text or the text no JSON.
ProviderResult<Json> codex_output_json(const Json& response);

using task::AnalysisParts;
using task::ReplyStamp;

ProviderResult<ImageUnderstanding> parse_understanding(const Json& response,
                                                       const ReplyStamp& stamp);
ProviderResult<ImageRating> parse_rating(const Json& response, const ReplyStamp& stamp);
// Reads the whole response, unlike http_util's reader of an answer object of the same name and
// arguments: callers name this one with its namespace.
ProviderResult<ImageAnalysis> parse_flat_analysis(const Json& response, const ReplyStamp& stamp,
                                                  AnalysisParts parts);
// One result per item, read from the first "results" element whose "index" is that item's.
ProviderResult<BatchImageAnalysis> parse_batch_results(const Json& response,
                                                       const ReplyStamp& stamp, std::uint64_t count,
                                                       AnalysisParts parts);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
