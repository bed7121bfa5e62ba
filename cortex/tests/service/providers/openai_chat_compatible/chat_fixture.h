#pragma once

// A chat-compatible profile pointed at a fake server, Chat Completions replies to script, and
// a way to run a provider operation to its end on a test thread.

#include "tests/service/providers/provider_test_fixture.h"

#include <optional>
#include <string>

namespace orvane::cortex::service::providers::openai_chat_compatible::test {

using namespace test_support;

inline constexpr std::string_view kSecret = "sk-or-test-credential-7f3a9c";
inline constexpr std::string_view kImageUrl = "data:image/gif;base64,R0lGODlh";

inline ProviderConfig chat_profile(const std::string& base_url) {
  auto profile = test_support::test_profile("test_chat", "openai_chat_compatible", base_url,
                                            "/v1/chat/completions", "vision-1");
  profile.response.provider_request_id_header = "x-request-id";
  return profile;
}

// A reply whose first choice's message content is `content` (a JSON value: a string, null...).
inline Json chat_reply(const Json& content, std::string finish_reason = "stop") {
  return Json{
      {"id", "chatcmpl-1"},
      {"choices",
       Json::array({Json{{"index", 0},
                         {"finish_reason", finish_reason},
                         {"message", Json{{"role", "assistant"}, {"content", content}}}}})},
      {"usage", Json{{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}}};
}

inline testing::FakeReply reply_of(const Json& body, std::string request_id = "req-1") {
  auto reply = testing::FakeReply::json(200, body.dump());
  reply.headers = {{"x-request-id", std::move(request_id)}};
  return reply;
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible::test
