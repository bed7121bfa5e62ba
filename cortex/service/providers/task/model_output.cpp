/*
 * Digs a JSON value out of free-form model text, and cuts JSON schemas down to a fixed set of
 * keywords. For model text, parse_model_json tries the text as it stands, then strip_code_fence,
 * which falls back to extract_embedded_json; every candidate must get through parse_json_text to
 * count. For schemas, contract_schema feeds strict_json_schema, which parses the text and has
 * normalize_strict_schema rewrite it in place. The functions share no mutable state.
 */
#include "service/providers/task/model_output.h"

#include "base/text_format.h"
#include "base/unicode_text.h"
#include "service/provider_config/json_document.h"

#include <algorithm>
#include <array>

namespace orvane::cortex::service::providers::task {

using http_util::Json;

using http_util::excerpt;

namespace {

constexpr std::size_t kContentExcerptChars = 220;
constexpr std::string_view kFence = "```";

constexpr std::array<std::string_view, 10> kStrictKeywords = {
    "type",  "enum",  "description", "additionalProperties", "properties", "items", "anyOf",
    "oneOf", "allOf", "required"};

// Index one past the bracket that closes the one at `open`, or npos when the text ends first.
std::size_t closing_bracket_end(std::string_view text, std::size_t open) {
  // Only brackets of the opener's own kind are counted, so {[} still yields a span and is left to
  // the parser to refuse. Brackets inside strings do not count: {"a":"}"} gives 9, not 7.
  const char opener = text[open];
  const char closer = opener == '{' ? '}' : ']';
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == opener) {
      ++depth;
    } else if (c == closer && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<Json> parse_json_text(std::string_view text) {
  // The error is dropped: it is not worth a copy of what the model wrote.
  auto parsed =
      provider_config::parse_json_document(text, provider_config::JsonErrorText::kind_and_position);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> extract_embedded_json(std::string_view text) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find_first_of("{[", pos);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t end = closing_bracket_end(text, open);
    // The search for the closer has already read to the end of the text; trying each later bracket
    // as well could read the same tail again and again.
    if (end == std::string_view::npos) return std::nullopt;
    if (auto value = parse_json_text(text.substr(open, end - open))) return value;
    // Resumes after the rejected span, not inside it. In "use {x} then [1]" the span {x} fails to
    // parse and [1] is returned.
    pos = end;
  }
}

std::optional<Json> strip_code_fence(std::string_view text) {
  const std::string_view trimmed = base::text::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  if (const std::size_t fence = trimmed.find(kFence); fence != std::string_view::npos) {
    // The rest of the opening fence's line, such as a language tag, is skipped; a fence with no
    // line break after it is left to the fallbacks below.
    const std::size_t line_end = trimmed.find('\n', fence + kFence.size());
    if (line_end != std::string_view::npos) {
      const std::string_view rest = trimmed.substr(line_end + 1);
      if (const std::size_t close = rest.find(kFence); close != std::string_view::npos) {
        const std::string_view block = rest.substr(0, close);
        if (auto value = parse_json_text(base::text::trim_unicode_whitespace(block))) return value;
        if (auto value = extract_embedded_json(block)) return value;
      }
    }
  }
  // Also reached when a fenced block did not parse, for example because a string in the JSON holds
  // ``` and cut the block short; the embedded scan tracks strings and can still find the whole
  // value.
  if (auto value = parse_json_text(trimmed)) return value;
  return extract_embedded_json(trimmed);
}

image_analysis::ProviderResult<Json> parse_model_json(std::string_view text) {
  // Comes before the fence search, so valid JSON with ``` inside a string is never cut at it.
  if (auto value = parse_json_text(text)) return std::move(*value);
  if (auto value = strip_code_fence(text)) return std::move(*value);
  return image_analysis::ProviderError::invalid_response(
      "provider response content was not valid JSON; content excerpt: " +
      excerpt(base::lossy_utf8(text), kContentExcerptChars));
}

void normalize_strict_schema(Json& schema) {
  if (!schema.is_object()) return;
  for (auto it = schema.begin(); it != schema.end();) {
    if (std::ranges::find(kStrictKeywords, it.key()) == kStrictKeywords.end()) {
      it = schema.erase(it);
    } else {
      ++it;
    }
  }
  const auto properties = schema.find("properties");
  const bool has_properties = properties != schema.end() && properties->is_object();
  if (has_properties) {
    // Recurses into the values only: the keys here are property names, which the keyword filter
    // must not touch.
    for (auto& [name, property] : properties->items()) normalize_strict_schema(property);
  }
  if (const auto items = schema.find("items"); items != schema.end())
    normalize_strict_schema(*items);
  for (const char* combinator : {"anyOf", "oneOf", "allOf"}) {
    const auto list = schema.find(combinator);
    if (list == schema.end() || !list->is_array()) continue;
    for (auto& element : *list) normalize_strict_schema(element);
  }
  if (has_properties) {
    // Replaces whatever list was there: properties a and b with only a required become ["a","b"].
    Json required = Json::array();
    for (const auto& [name, property] : schema["properties"].items()) required.push_back(name);
    schema["required"] = std::move(required);
  }
}

image_analysis::ProviderResult<Json> strict_json_schema(std::string_view schema_text) {
  auto schema = parse_json_text(schema_text);
  if (!schema)
    return image_analysis::ProviderError::upstream(
        "code-owned image-analysis schema is not valid JSON");
  normalize_strict_schema(*schema);
  return std::move(*schema);
}

image_analysis::ProviderResult<Json> contract_schema(
    const image_analysis::SchemaOptions& contract) {
  return strict_json_schema(image_analysis::image_analysis_schema(contract));
}

}  // namespace orvane::cortex::service::providers::task
