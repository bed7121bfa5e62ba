#pragma once

// A chat-compatible profile pointed at a fake server, Chat Completions replies to script, and
// a way to run a provider operation to its end on a test thread.

#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"
#include "tests/service/providers/driver_fixture.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/fake_http/run_to_completion.h"

#include <optional>
#include <string>

namespace orvane::cortex::service::providers::openai_chat_compatible::test {

using http_util::Json;
using provider_config::ModelConfig;
using provider_config::ProviderConfig;

inline constexpr std::string_view kSecret = "sk-or-test-credential-7f3a9c";
using providers::test::kImage;
using providers::test::kImageUrl;
using providers::test::model_entry;

inline ProviderConfig chat_profile(const std::string& base_url) {
  ProviderConfig profile;
  profile.schema_version = 1;
  profile.provider_id = "test_chat";
  profile.display_name = "Test chat";
  profile.driver = "openai_chat_compatible";
  profile.base_url = base_url;
  profile.endpoint = "/v1/chat/completions";
  profile.auth = {"bearer", "test_chat"};
  profile.defaults.model = "vision-1";
  profile.defaults.temperature = 0.2;
  profile.structured_output = {"tool", true, false};
  profile.response.usage_json_pointer = "/usage";
  profile.response.provider_request_id_header = "x-request-id";
  profile.limits = {60000, 4194304, 1024};
  profile.models = {model_entry("vision-1"), model_entry("text-only", false)};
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

using testing::run_to_completion;

template <typename T>
T run(asio::awaitable<T> task) {
  return run_to_completion(std::move(task));
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible::test
