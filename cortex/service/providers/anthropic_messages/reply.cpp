/*
 * Gets the model's structured answer out of a parsed Messages reply. tool_answer asks
 * tool_use_input for a value and turns an empty result into the error built by missing_tool_input,
 * so its callers see either JSON or an error. provider_content reads the same kind of reply
 * independently, to give a short text for display.
 */
#include "service/providers/anthropic_messages/reply.h"

#include "service/providers/anthropic_messages/request.h"
#include "service/providers/task/model_output.h"

namespace orvane::cortex::service::providers::anthropic_messages {

using http_util::Json;

namespace {

constexpr std::size_t kContentChars = 1200;

// The type test has to come before get_ref, which throws when the member is not a string.
bool has_string(const Json& block, std::string_view name, std::string_view value) {
  const auto found = block.find(name);
  return found != block.end() && found->is_string() &&
         found->get_ref<const std::string&>() == value;
}

}  // namespace

std::optional<Json> tool_use_input(const Json& reply, std::string_view tool_name) {
  if (!reply.is_object()) return std::nullopt;
  const auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) return std::nullopt;
  for (const auto& block : *content) {
    if (!block.is_object() || !has_string(block, "type", "tool_use") ||
        !has_string(block, "name", tool_name))
      continue;
    // The input is returned whatever its JSON type, so a null or an array also counts as found.
    const auto input = block.find("input");
    if (input == block.end()) return std::nullopt;
    return *input;
  }
  // A text block that yields no JSON does not end the search: with plain prose first and a fenced
  // object second, the second block's object is returned.
  for (const auto& block : *content) {
    if (!block.is_object() || !has_string(block, "type", "text")) continue;
    const auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    if (auto found = task::strip_code_fence(text->get_ref<const std::string&>())) return found;
  }
  return std::nullopt;
}

image_analysis::ProviderError missing_tool_input(std::string_view tool_name) {
  return image_analysis::ProviderError::invalid_response(
      "provider response did not contain tool_use input named " + std::string(tool_name) +
      " and no JSON object was found in a text block; expected Anthropic-compatible structured "
      "tool output");
}

image_analysis::ProviderResult<Json> tool_answer(const Json& reply, std::string_view tool_name) {
  if (auto input = tool_use_input(reply, tool_name)) return std::move(*input);
  return missing_tool_input(tool_name);
}

std::string provider_content(const Json& reply) {
  // A reply that is not an object short-circuits both tests, so the iterator is dereferenced only
  // when "content" exists.
  const auto content = reply.is_object() ? reply.find("content") : reply.end();
  const Json& shown = reply.is_object() && content != reply.end() ? *content : reply;
  // Redaction runs on the JSON before the cut, so the character limit applies to text that is
  // already redacted.
  return http_util::excerpt_json(http_util::redact_reasoning(shown), kContentChars);
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
