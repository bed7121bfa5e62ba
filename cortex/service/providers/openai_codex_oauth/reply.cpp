/*
 * Finds the model's text in a final response object, parses it as JSON and reads one analysis or a
 * batch from that answer. codex_output_text is the shared search: provider_content uses it for
 * logging and codex_output_json for the answer. The readers then take the parsed answer, not the
 * response, and both check each item through analysis_of.
 */
#include "service/providers/openai_codex_oauth/reply.h"

#include "base/unicode_text.h"
#include "service/providers/http_util/reply_fields.h"
#include "service/providers/openai_codex_oauth/jwt_claims.h"
#include "service/providers/task/model_output.h"

#include <vector>

namespace orvane::cortex::service::providers::openai_codex_oauth {

using http_util::Json;
using task::AnalysisParts;
using task::ReplyStamp;

namespace {

constexpr std::size_t kResponseExcerptChars = 1200;

// The result points into `value`, so it lasts only as long as that JSON does.
const std::string* string_at(const Json& value, std::string_view pointer) {
  const Json* found = http_util::resolve_pointer(value, pointer);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A content part of type "text" or "output_text": its "text", else (when absent) its
// "output_text".
const std::string* part_text(const Json& part) {
  if (!part.is_object()) return nullptr;
  const auto type = part.find("type");
  if (type == part.end() || !type->is_string()) return nullptr;
  const auto& word = type->get_ref<const std::string&>();
  if (word != "text" && word != "output_text") return nullptr;
  // A "text" that is present but not a string ends the search in this part; "output_text" is not
  // tried then.
  if (const auto text = part.find("text"); text != part.end())
    return text->is_string() ? &text->get_ref<const std::string&>() : nullptr;
  return string_at(part, "/output_text");
}

// The requested parts of one answer object, each valid, else SchemaValidation; an answer
// asked for neither part fails too.
image_analysis::ProviderResult<image_analysis::ImageAnalysis> analysis_of(const Json& answer,
                                                                          const ReplyStamp& stamp,
                                                                          AnalysisParts parts) {
  if (!parts.understanding && !parts.rating)
    return image_analysis::ProviderError::schema_validation();
  return task::read_analysis_parts(answer, stamp, parts);
}

}  // namespace

bool is_json_content_type(const http_util::HeaderMap& headers) {
  const auto type = headers.first("content-type");
  // The check comes before the lower-casing and search, so a header with other bytes counts as not
  // JSON.
  if (!type || !http_util::is_visible_ascii(*type)) return false;
  return base::text::ascii_lowercase(*type).find("application/json") != std::string::npos;
}

std::string provider_content(const Json& response) {
  // The text is returned at full length; only the fallback is cut to an excerpt, after its
  // reasoning is redacted.
  if (auto text = codex_output_text(response)) return *text;
  return http_util::excerpt_json(http_util::redact_reasoning(response), kResponseExcerptChars);
}

image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_codex_analysis(
    const Json& answer, const ReplyStamp& stamp, AnalysisParts parts) {
  return analysis_of(answer, stamp, parts);
}

std::optional<std::string> codex_output_text(const Json& response) {
  // These direct paths check no part type, and an empty string found at one of them is still the
  // answer.
  for (const std::string_view pointer :
       {"/output_text", "/output/0/content/0/text", "/output/0/content/0/output_text"}) {
    if (const std::string* text = string_at(response, pointer)) return *text;
  }
  const Json* output = http_util::resolve_pointer(response, "/output");
  if (!output || !output->is_array()) return std::nullopt;
  // Needed when the text is not in the first item. With output [{"type":"reasoning"},
  // {"content":[{"type":"output_text","text":"hi"}]}] the three pointers miss, the first item is
  // skipped for want of content, and the second gives "hi".
  for (const auto& item : *output) {
    const Json* content = http_util::resolve_pointer(item, "/content");
    if (!content || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (const std::string* text = part_text(part)) return *text;
    }
  }
  return std::nullopt;
}

image_analysis::ProviderResult<Json> codex_output_json(const Json& response) {
  const auto text = codex_output_text(response);
  // Only absent text fails here; empty text goes on to the JSON parser.
  if (!text) {
    return image_analysis::ProviderError::invalid_response(
        "Codex response did not contain output text; response excerpt: " +
        http_util::excerpt_json(http_util::redact_reasoning(response), kResponseExcerptChars));
  }
  return task::parse_model_json(*text);
}

image_analysis::ProviderResult<image_analysis::BatchImageAnalysis> read_codex_batch(
    const Json& answer, const ReplyStamp& stamp, std::uint64_t count, AnalysisParts parts) {
  const Json* results = task::answer_member(answer, "results");
  if (!results || !results->is_array()) return image_analysis::ProviderError::schema_validation();
  // The first element that names each item's index; other elements are passed over.
  std::vector<const Json*> chosen(count, nullptr);
  for (const auto& element : *results) {
    const Json* given = task::answer_member(element, "index");
    const auto index = given ? non_negative_integer(*given) : std::nullopt;
    // The range test must precede the lookup in `chosen`. With count 2 and indexes 1, 0, 1, 5, the
    // second element fills slot 0 and the first fills slot 1; the repeated 1 and the 5 are
    // ignored. The pointers refer into `answer`.
    if (index && *index < count && !chosen[*index]) chosen[*index] = &element;
  }
  image_analysis::BatchImageAnalysis batch;
  task::apply_stamp(batch, stamp);
  // Walks the slots, so results come out in item order whatever order the model used. An unfilled
  // slot fails the batch, which keeps results[i] the answer for image i.
  for (const Json* element : chosen) {
    if (!element) return image_analysis::ProviderError::schema_validation();
    auto item = analysis_of(*element, stamp, parts);
    if (!item.ok()) return item.error();
    batch.results.push_back(std::move(item.value()));
  }
  return batch;
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
