/*
 * Digs the answer text out of a reply by walking from `output` through each element's `content` to
 * its parts, checking every type on the way so that odd shapes are skipped. The parsed answer and
 * the log excerpt both rest on this one search.
 */
#include "service/providers/volcengine_ark/reply.h"

#include "service/providers/http_util/reply_fields.h"
#include "service/providers/task/model_output.h"

namespace orvane::cortex::service::providers::volcengine_ark {

using http_util::Json;

namespace {

constexpr std::size_t kExcerptChars = 1200;

const Json* array_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found != value.end() && found->is_array() ? &*found : nullptr;
}

bool is_output_text(const Json& part) {
  if (!part.is_object()) return false;
  const auto type = part.find("type");
  const auto text = part.find("text");
  return type != part.end() && type->is_string() && *type == "output_text" && text != part.end() &&
         text->is_string();
}

}  // namespace

// With output [{}, {"content": [{"type": "output_text", "text": "a"}]}] the first element has no
// content array and is passed over, and "a" is returned.
std::optional<std::string> responses_output_text(const Json& body) {
  const Json* output = array_member(body, "output");
  if (!output) return std::nullopt;
  for (const auto& element : *output) {
    const Json* content = array_member(element, "content");
    if (!content) continue;
    for (const auto& part : *content) {
      // The check has shown that `text` exists and is a string, which this const lookup and `get`
      // rely on.
      if (is_output_text(part)) return part["text"].get<std::string>();
    }
  }
  return std::nullopt;
}

image_analysis::ProviderResult<Json> ark_answer(const Json& body) {
  const auto text = responses_output_text(body);
  if (!text) return image_analysis::ProviderError::schema_validation();
  return task::parse_model_json(*text);
}

std::string ark_content_excerpt(const Json& body) {
  // The test is on the optional, so an empty answer text still counts as found and the body is not
  // used.
  if (auto text = responses_output_text(body)) return http_util::excerpt(*text, kExcerptChars);
  return http_util::excerpt_json(http_util::redact_reasoning(body), kExcerptChars);
}

}  // namespace orvane::cortex::service::providers::volcengine_ark
