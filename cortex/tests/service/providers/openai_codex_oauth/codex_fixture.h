/*
 * Supplies the building blocks that tests of the Codex provider share: a provider profile,
 * credential texts and scripted server replies. The profile takes its base URL from the caller, so
 * requests land on a fake server, while a credential's expiry is set relative to the current time
 * to make it live or stale. Stream replies are layered: one helper frames JSON as an event, two
 * more wrap a text delta or a completed response in that frame, and the last joins them into a
 * chunked reply. The helpers keep no state between calls, so tests can combine them in whatever
 * order they need.
 */
#pragma once

// A Codex profile pointed at fake servers, token profiles with real-looking JWTs, and the
// event-stream lines the Responses service sends.

#include "service/provider_config/provider_config.h"
#include "service/providers/openai_codex_oauth/jwt_claims.h"
#include "service/providers/openai_codex_oauth/oauth_settings.h"
#include "service/providers/openai_codex_oauth/token_refresh.h"
#include "tests/service/providers/provider_test_fixture.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/fake_http/run_to_completion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::cortex::service::providers::openai_codex_oauth::test {

using provider_config::ModelConfig;
using provider_config::ProviderConfig;
using testing::run_to_completion;

using providers::test_support::kImage;
using providers::test_support::kImageUrl;
using providers::test_support::model_entry;

// An unsigned JWT whose payload is `claims`.
inline std::string jwt(const Json& claims) {
  // The third segment is a constant, so nothing is signed over the claims and the token only suits
  // code that reads claims without verifying them.
  return base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base64url_encode(claims.dump()) +
         ".c2lnbmF0dXJl";
}

// Callers add 3600 for a token that is still live and subtract 60 for one that must be refreshed
// before use.
inline std::uint64_t now_seconds() { return unix_now(); }

// A token profile as the editor registers it.
inline std::string credential(const std::string& access, const std::string& refresh,
                              std::uint64_t expires_at, const std::string& account = "acct-1") {
  Json profile = {{"access_token", access}, {"account_id", account}, {"expires_at", expires_at}};
  // An empty refresh token leaves the key out altogether, which is a different credential from one
  // that holds an empty string.
  if (!refresh.empty()) profile["refresh_token"] = refresh;
  return profile.dump();
}

inline ProviderConfig codex_profile(const std::string& base_url) {
  ProviderConfig profile;
  profile.schema_version = 1;
  profile.provider_id = "test_codex";
  profile.display_name = "Test Codex";
  profile.driver = "openai_codex_oauth";
  // The path is appended as it stands, so base_url must come without a trailing slash.
  profile.base_url = base_url + "/backend-api/codex";
  profile.endpoint = "/responses";
  profile.models_endpoint = "/models";
  profile.auth = {"bearer", "test_codex"};
  profile.defaults.model = "codex-1";
  profile.defaults.temperature = 0.2;
  profile.structured_output = {"responses_json_schema", true, false};
  profile.response.usage_json_pointer = "/usage";
  profile.response.provider_request_id_header = "x-request-id";
  profile.limits = {60000, 4194304, 1200};
  // The false flag yields a model without structured output, which the provider refuses before it
  // sends anything. The order matters too, because the next line changes the first entry by
  // position.
  profile.models = {model_entry("codex-1"), model_entry("codex-text", false)};
  // Only codex-1 carries this setting. A describe request repeats it in its body, while a batch
  // request leaves it out even for this model.
  profile.models[0].data_collection = "deny";
  return profile;
}

// "data: <json>\n\n", with an "event:" line when a name is given.
inline std::string sse(const Json& data, const std::string& event = "") {
  std::string block;
  if (!event.empty()) block += "event: " + event + "\n";
  return block + "data: " + data.dump() + "\n\n";
}

inline std::string delta(const std::string& text) {
  return sse(Json{{"type", "response.output_text.delta"}, {"delta", text}});
}

inline std::string completed(const Json& response) {
  return sse(Json{{"type", "response.completed"}, {"response", response}});
}

inline Json usage_json() {
  return Json{{"input_tokens", 100}, {"output_tokens", 20}, {"total_tokens", 120}};
}

// A streamed reply: the answer as deltas, then the completed response without text.
inline testing::FakeReply streamed_answer(const Json& answer, std::string request_id = "req-1") {
  testing::FakeReply reply;
  reply.content_type = "text/event-stream";
  reply.chunked = true;
  reply.headers = {{"x-request-id", std::move(request_id)}};
  // The answer is cut at half its byte length, so neither delta is valid JSON alone and the reader
  // has to join them before parsing. For {"description":"d"}, 19 bytes, the first delta holds the
  // 9 bytes {"descrip and the second holds the rest.
  const std::string text = answer.dump();
  reply.chunks = {
      delta(text.substr(0, text.size() / 2)), delta(text.substr(text.size() / 2)),
      completed(Json{{"id", "resp_1"}, {"status", "completed"}, {"usage", usage_json()}})};
  return reply;
}

// The token endpoint's reply to a refresh.
inline testing::FakeReply token_reply(const Json& body) {
  return testing::FakeReply::json(200, body.dump());
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth::test
