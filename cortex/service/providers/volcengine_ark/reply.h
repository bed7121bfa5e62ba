#pragma once

// The reply side of the Ark Responses driver: the model's answer is the text of the first
// "output_text" part among the output elements' contents; the typed readers turn it into the
// describe and score results. Replies come from outside and are never trusted.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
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

// The answer read, checked and stamped with the model, the usage and the request id (from the
// profile's JSON pointer only). SchemaValidation without an answer part, a blank caption or a
// rating outside 1 to 5; InvalidResponse when the answer holds no JSON.
image_analysis::ProviderResult<image_analysis::ImageUnderstanding> parse_ark_understanding(
    const provider_config::ProviderConfig& profile, const http_util::Json& body,
    const std::string& model);
image_analysis::ProviderResult<image_analysis::ImageRating> parse_ark_rating(
    const provider_config::ProviderConfig& profile, const http_util::Json& body,
    const std::string& model);

}  // namespace orvane::cortex::service::providers::volcengine_ark
