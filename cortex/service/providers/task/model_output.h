#pragma once

// Finding the JSON answer in a model's text (bare, in a code fence, or embedded in prose), and
// turning a code-owned output contract into the schema a strict structured-output mode takes.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/image_analysis/output_contract.h"
#include "service/providers/http_util/excerpts.h"

#include <optional>
#include <string_view>

namespace orvane::cortex::service::providers::task {

// The whole text as JSON, else the first fenced block or embedded value; InvalidResponse with
// an excerpt of the text when none is found.
image_analysis::ProviderResult<http_util::Json> parse_model_json(std::string_view text);

// The first ``` block's JSON, else the trimmed text as JSON, else the first embedded value.
std::optional<http_util::Json> strip_code_fence(std::string_view text);

// The first balanced {...} or [...] that parses, scanning once from the start; gives up at the
// first bracket that is never closed.
std::optional<http_util::Json> extract_embedded_json(std::string_view text);

// The contract text parsed and normalised for strict mode; Upstream when it is not JSON.
image_analysis::ProviderResult<http_util::Json> strict_json_schema(std::string_view schema_text);

// The strict schema of the task's output contract, as every driver sends it.
image_analysis::ProviderResult<http_util::Json> contract_schema(
    const image_analysis::SchemaOptions& contract);

// Keeps only the keywords strict mode accepts and requires every property.
void normalize_strict_schema(http_util::Json& schema);

// One JSON text with nothing but JSON white space around it (nesting bounded).
std::optional<http_util::Json> parse_json_text(std::string_view text);

}  // namespace orvane::cortex::service::providers::task
