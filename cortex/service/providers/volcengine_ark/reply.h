#pragma once

// The reply side of the Ark Responses driver: the model's answer is the text of the first
// "output_text" part among the output elements' contents. Replies come from outside and are
// never trusted.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/excerpts.h"

#include <optional>
#include <string>

namespace orvane::cortex::service::providers::volcengine_ark {

// The first output_text part's text; later ones are ignored.
std::optional<std::string> responses_output_text(const http_util::Json& body);

// The answer text for logs, else the whole body with reasoning and credential-like members
// replaced.
std::string ark_content_excerpt(const http_util::Json& body);

// The JSON of the answer text; SchemaValidation without an answer part, InvalidResponse when
// the text holds no JSON.
image_analysis::ProviderResult<http_util::Json> ark_answer(const http_util::Json& body);

}  // namespace orvane::cortex::service::providers::volcengine_ark
