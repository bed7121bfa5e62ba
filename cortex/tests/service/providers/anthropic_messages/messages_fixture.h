#pragma once

// An Anthropic Messages profile pointed at a fake server, Messages replies to script (a tool
// call, text blocks), and a way to run a provider operation to its end on a test thread.

#include "tests/service/providers/provider_test_fixture.h"

#include <string>

namespace orvane::cortex::service::providers::anthropic_messages::test {

using namespace test_support;

inline constexpr std::string_view kSecret = "sk-ant-test-credential-5e1b";
inline constexpr std::string_view kImageBase64 = "R0lGODlh";

inline ProviderConfig messages_profile(const std::string& base_url) {
  auto profile = test_support::test_profile("test_anthropic", "anthropic_messages", base_url,
                                            "/v1/messages", "claude-vision");
  profile.models_endpoint = "/v1/models";
  profile.auth.type = "api_key_header";
  profile.response.provider_request_id_header = "request-id";
  profile.limits.max_output_tokens = 1200;
  return profile;
}

// A reply whose content is the given blocks.
inline Json messages_reply(Json content) {
  return Json{{"content", std::move(content)},
              {"id", "msg_1"},
              {"role", "assistant"},
              {"stop_reason", "tool_use"},
              {"type", "message"},
              {"usage", Json{{"input_tokens", 100}, {"output_tokens", 20}}}};
}

inline Json tool_use(std::string_view name, Json input) {
  return Json{{"id", "toolu_1"}, {"input", std::move(input)}, {"name", name}, {"type", "tool_use"}};
}

// A reply carrying one forced tool call.
inline Json tool_reply(std::string_view name, Json input) {
  return messages_reply(Json::array({tool_use(name, std::move(input))}));
}

inline testing::FakeReply reply_of(const Json& body, std::string request_id = "req-1") {
  auto reply = testing::FakeReply::json(200, body.dump());
  reply.headers = {{"request-id", std::move(request_id)}};
  return reply;
}

}  // namespace orvane::cortex::service::providers::anthropic_messages::test
