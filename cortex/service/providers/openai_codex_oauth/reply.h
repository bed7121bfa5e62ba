#pragma once

// The reply side of the Codex driver: whether a reply is one JSON body, where the model's text
// is in the final response object and its JSON, a loggable form of it, and the readers of an
// analysis and a batch answer. An answer that does not hold to its contract fails the task (a
// batch as a whole).

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/excerpts.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/task/answer_reading.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::cortex::service::providers::openai_codex_oauth {

// A Content-Type of visible ASCII whose lower-case form contains "application/json".
bool is_json_content_type(const http_util::HeaderMap& headers);

// "output_text", else the first content part of the first output item, else the first text
// part anywhere in "output".
std::optional<std::string> codex_output_text(const http_util::Json& response);

// The model's text when there is one, else the response as a whole, fit to log.
std::string provider_content(const http_util::Json& response);

// The answer's JSON; InvalidResponse when the response carries no text or the text no JSON.
image_analysis::ProviderResult<http_util::Json> codex_output_json(const http_util::Json& response);

// The requested parts of one answer object, each valid, else SchemaValidation.
image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_codex_analysis(
    const http_util::Json& answer, const task::ReplyStamp& stamp, task::AnalysisParts parts);

// One result per item of a batch answer object, read from the first "results" element whose
// "index" is that item's, each valid, else SchemaValidation for the whole batch.
image_analysis::ProviderResult<image_analysis::BatchImageAnalysis> read_codex_batch(
    const http_util::Json& answer, const task::ReplyStamp& stamp, std::uint64_t count,
    task::AnalysisParts parts);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
