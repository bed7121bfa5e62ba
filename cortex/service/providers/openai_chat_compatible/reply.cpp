/*
 * Finds the model's answer in a Chat Completions reply and returns it as parsed JSON, as a short
 * excerpt or as an error. The configured content pointer is tried first; if it leads nowhere or to
 * null, the message's call arguments are searched instead. chat_content and content_excerpt follow
 * that same order, so the excerpt shows the value that was parsed. check_output_ceiling asks a
 * different question, whether the model ran out of output before it wrote anything. No state is
 * kept, and the internal lookups return pointers into the reply, which must outlive them.
 */
#include "service/providers/openai_chat_compatible/reply.h"

#include "base/unicode_text.h"
#include "service/providers/http_util/reply_fields.h"
#include "service/providers/task/model_output.h"

namespace orvane::cortex::service::providers::openai_chat_compatible {

using http_util::Json;
using provider_config::ProviderConfig;

namespace {

constexpr std::string_view kDefaultContentPointer = "/choices/0/message/content";
constexpr std::size_t kExcerptChars = 1200;

constexpr std::string_view kOutputCeiling =
    "model exhausted its own max output budget (finish_reason=length) before producing content; "
    "the request sent no "
    "max_tokens limit, so this is the provider/model's own output ceiling \xE2\x80\x94 use a model "
    "with a larger "
    "output window, fewer images per batch, or a non-reasoning model";

// The view points into the profile when a pointer is configured, so the profile must outlive it.
std::string_view content_pointer(const ProviderConfig& profile) {
  return profile.response.content_json_pointer
             ? std::string_view(*profile.response.content_json_pointer)
             : kDefaultContentPointer;
}

// A null pointer means the place does not exist; a pointer to a JSON null means it exists but is
// empty. Callers word their results differently for the two.
const Json* answer_place(const ProviderConfig& profile, const Json& reply) {
  return http_util::resolve_pointer(reply, content_pointer(profile));
}

// Starts with a space so it can be appended straight to a message: "length" gives "
// (finish_reason: length)". A missing or non-string reason adds nothing.
std::string finish_reason_suffix(const Json& reply) {
  const Json* reason = http_util::resolve_pointer(reply, "/choices/0/finish_reason");
  if (!reason || !reason->is_string()) return {};
  return " (finish_reason: " + reason->get<std::string>() + ")";
}

// The call arguments the reply carries, unread.
const Json* raw_call_arguments(const Json& reply) {
  const Json* message = http_util::resolve_pointer(reply, "/choices/0/message");
  if (!message) return nullptr;
  if (message->is_object()) {
    // A null "parsed" does not end the search; the call arguments are still tried.
    if (const auto parsed = message->find("parsed"); parsed != message->end() && !parsed->is_null())
      return &*parsed;
  }
  if (const Json* arguments = http_util::resolve_pointer(*message, "/function_call/arguments"))
    return arguments;
  if (!message->is_object()) return nullptr;
  const auto calls = message->find("tool_calls");
  if (calls == message->end() || !calls->is_array()) return nullptr;
  // Takes the first call that has arguments, so an earlier call without them is skipped.
  for (const auto& call : *calls) {
    if (const Json* arguments = http_util::resolve_pointer(call, "/function/arguments"))
      return arguments;
  }
  return nullptr;
}

// Strings are cut as they are; structured values have their reasoning redacted before they are
// cut.
std::string value_excerpt(const Json& value) {
  if (value.is_string())
    return http_util::excerpt(value.get_ref<const std::string&>(), kExcerptChars);
  return http_util::excerpt_json(http_util::redact_reasoning(value), kExcerptChars);
}

}  // namespace

// An empty optional means there were no arguments at all, while a held error means arguments were
// found but could not be parsed. Argument strings are JSON text and need parsing; values that are
// already structured are copied.
std::optional<image_analysis::ProviderResult<Json>> tool_call_arguments(const Json& reply) {
  const Json* arguments = raw_call_arguments(reply);
  if (!arguments) return std::nullopt;
  if (arguments->is_string())
    return task::parse_model_json(arguments->get_ref<const std::string&>());
  return image_analysis::ProviderResult<Json>(*arguments);
}

image_analysis::ProviderResult<Json> chat_content(const ProviderConfig& profile,
                                                  const Json& reply) {
  const Json* answer = answer_place(profile, reply);
  if (answer && !answer->is_null()) {
    if (answer->is_string()) return task::parse_model_json(answer->get_ref<const std::string&>());
    return *answer;
  }
  // A parse error from the arguments is returned too, rather than being replaced by the messages
  // below.
  if (auto arguments = tool_call_arguments(reply)) return std::move(*arguments);
  if (answer) {
    return image_analysis::ProviderError::invalid_response(
        "provider response content at pointer " + std::string(content_pointer(profile)) +
        " was null and no JSON tool-call arguments were found" + finish_reason_suffix(reply));
  }
  return image_analysis::ProviderError::invalid_response(
      "provider response did not contain JSON content at pointer " +
      std::string(content_pointer(profile)) +
      "; expected OpenAI-compatible choices[0].message.content or tool-call arguments" +
      finish_reason_suffix(reply));
}

std::optional<std::string> tool_call_excerpt(const Json& reply) {
  const Json* arguments = raw_call_arguments(reply);
  if (!arguments) return std::nullopt;
  return value_excerpt(*arguments);
}

std::string content_excerpt(const ProviderConfig& profile, const Json& reply) {
  const Json* answer = answer_place(profile, reply);
  if (answer && !answer->is_null()) return value_excerpt(*answer);
  if (auto excerpt = tool_call_excerpt(reply)) return std::move(*excerpt);
  if (answer) return "null";
  return http_util::excerpt_json(http_util::redact_reasoning(reply), kExcerptChars);
}

std::optional<image_analysis::ProviderError> check_output_ceiling(const ProviderConfig& profile,
                                                                  const Json& reply) {
  const Json* answer = answer_place(profile, reply);
  // A non-string value counts as output, but a blank string does not.
  if (answer && !answer->is_null() &&
      (!answer->is_string() || !base::text::is_blank(answer->get_ref<const std::string&>()))) {
    return std::nullopt;
  }
  if (http_util::resolve_pointer(reply, "/choices/0/message/tool_calls") ||
      http_util::resolve_pointer(reply, "/choices/0/message/function_call")) {
    return std::nullopt;
  }
  const Json* reason = http_util::resolve_pointer(reply, "/choices/0/finish_reason");
  if (reason && reason->is_string() && reason->get_ref<const std::string&>() == "length") {
    return image_analysis::ProviderError::upstream(std::string(kOutputCeiling));
  }
  return std::nullopt;
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
