/*
 * Builds the two JSON documents for a loopback chat exchange: a provider profile and a reply that
 * fits it. The profile's pointers and the reply's layout form a pair, with the answer at
 * /choices/0/message/content, the counts at /usage and the id at /id, so moving a field in one
 * needs the same change in the other. The profile is returned as a JSON value, the reply as
 * serialized text.
 */
#pragma once

// A user profile of the chat-compatible driver for a scripted server on loopback, and the
// chat reply that server gives.

#include <nlohmann/json.hpp>

#include <string>

namespace orvane::cortex::testing {

inline nlohmann::json chat_profile(const std::string& base_url,
                                   const std::string& provider_id = "e2e_chat") {
  using Json = nlohmann::json;
  // "/v1" is appended as it stands, so base_url must not end in a slash.
  return Json{
      {"schema_version", 1},
      {"provider_id", provider_id},
      {"display_name", "Loopback chat provider"},
      {"driver", "openai_chat_compatible"},
      {"base_url", base_url + "/v1"},
      {"endpoint", "/chat/completions"},
      {"auth", {{"type", "bearer"}, {"credential_slot", "e2e_chat_key"}}},
      {"defaults", {{"model", "vision-e2e"}, {"stream", false}, {"temperature", 0.2}}},
      {"structured_output", {{"mode", "response_format_json_schema"}, {"strict", true}}},
      {"response",
       {{"content_json_pointer", "/choices/0/message/content"},
        {"usage_json_pointer", "/usage"},
        {"provider_request_id_json_pointer", "/id"},
        {"provider_request_id_header", nullptr}}},
      {"limits", {{"timeout_ms", 20000}, {"max_image_bytes", 4194304}, {"max_output_tokens", 800}}},
      {"models", Json::array({{{"slug", "vision-e2e"},
                               {"display_name", "Loopback vision model"},
                               {"supports_vision", true},
                               {"supports_structured_output", true},
                               {"live_confirmed", false},
                               {"max_image_bytes", 4194304},
                               {"recommended_rendition", "preview"}}})}};
}

// `content` is stored as one JSON string, so a structured answer must be serialized beforehand;
// dump() escapes its quotes and throws on invalid UTF-8.
inline std::string chat_reply(const std::string& content) {
  using Json = nlohmann::json;
  return Json{
      {"id", "chatcmpl-e2e"},
      {"choices", Json::array({{{"index", 0},
                                {"finish_reason", "stop"},
                                {"message", {{"role", "assistant"}, {"content", content}}}}})},
      {"usage", {{"prompt_tokens", 90}, {"completion_tokens", 10}, {"total_tokens", 100}}}}
      .dump();
}

}  // namespace orvane::cortex::testing
