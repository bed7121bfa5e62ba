// A user profile of the Anthropic Messages driver pointing at a scripted server on loopback:
// the real orvane_cortex lists the provider's models page by page, then analyzes an image
// with a model that only the listing named, sending the registered credential as "x-api-key";
// the secret reaches the server only, never the program's output.

#include "tests/e2e/provider_service.h"
#include "tests/support/fake_http/fake_http_server.h"

#include <string>

namespace orvane::cortex {
namespace {

using namespace std::chrono_literals;
namespace ai = orvane::ai;
using Json = nlohmann::json;

constexpr const char* kSecret = "sk-ant-e2e-0123456789abcdef";

Json messages_profile(const std::string& base_url) {
  return Json{
      {"schema_version", 1},
      {"provider_id", "e2e_anthropic"},
      {"display_name", "Loopback Messages provider"},
      {"driver", "anthropic_messages"},
      {"base_url", base_url},
      {"endpoint", "/v1/messages"},
      {"models_endpoint", "/v1/models"},
      {"auth", {{"type", "api_key_header"}, {"credential_slot", "e2e_anthropic_key"}}},
      {"defaults", {{"model", "claude-e2e"}, {"stream", false}, {"temperature", 0.2}}},
      {"structured_output", {{"mode", "tool"}, {"strict", true}}},
      {"response",
       {{"content_json_pointer", nullptr},
        {"usage_json_pointer", "/usage"},
        {"provider_request_id_json_pointer", nullptr},
        {"provider_request_id_header", "request-id"}}},
      {"limits", {{"timeout_ms", 20000}, {"max_image_bytes", 4194304}, {"max_output_tokens", 800}}},
      {"models", Json::array({{{"slug", "claude-e2e"},
                               {"display_name", "Loopback model"},
                               {"supports_vision", true},
                               {"supports_structured_output", true},
                               {"live_confirmed", false},
                               {"max_image_bytes", 4194304}}})}};
}

testing::FakeReply json_reply(const Json& body) {
  auto reply = testing::FakeReply::json(200, body.dump());
  reply.headers = {{"request-id", "req-e2e"}};
  return reply;
}

using testing::context_for;

TEST(AnthropicProviderE2e, ListedModelsServeAnalyzeImageWithTheApiKeyHeader) {
  testing::FakeHttpServer upstream;
  upstream.script(json_reply(Json{
      {"data", Json::array({{{"id", "claude-e2e"}}})}, {"has_more", true}, {"last_id", "p 1"}}));
  upstream.script(json_reply(Json{{"data", Json::array({{{"id", "claude-listed"}}})}}));
  upstream.script(json_reply(Json{
      {"content", Json::array({{{"type", "tool_use"},
                                {"name", "orvane_image_analysis_flat"},
                                {"input", {{"description", " A cat on a mat "}, {"rating", 4}}}}})},
      {"usage", {{"input_tokens", 90}, {"output_tokens", 10}}}}));
  testing::ProviderService service(messages_profile(upstream.base_url()));
  const std::string credential = service.register_credential(kSecret);
  ASSERT_FALSE(credential.empty());

  ai::ListModelsRequest list;
  list.mutable_header()->set_request_id("e2e-anthropic-list");
  list.mutable_header()->set_credential_ref(credential);
  list.set_provider_id("e2e_anthropic");
  ai::ListModelsResponse listed;
  auto list_context = context_for(30s);
  ASSERT_TRUE(service.analysis->ListModels(list_context.get(), list, &listed).ok());
  ASSERT_EQ(listed.header().status(), ai::AI_STATUS_OK) << listed.header().error_message();
  ASSERT_EQ(listed.models_size(), 2);
  EXPECT_EQ(listed.models(1).model_id(), "claude-listed");
  EXPECT_EQ(listed.models(1).source_provider_id(), "e2e_anthropic");

  ai::AnalyzeImageRequest request;
  request.mutable_header()->set_request_id("e2e-anthropic-analyze");
  request.mutable_header()->set_credential_ref(credential);
  request.set_image_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + "loopback pixels");
  request.set_provider_id("e2e_anthropic");
  request.set_model_id("claude-listed");
  request.set_include_understanding(true);
  request.set_include_rating(true);
  ai::AnalyzeImageResponse response;
  auto analyze_context = context_for(30s);
  const grpc::Status status =
      service.analysis->AnalyzeImage(analyze_context.get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK) << response.header().error_message();
  EXPECT_EQ(response.header().model_id(), "claude-listed");
  EXPECT_EQ(response.understanding().caption(), "A cat on a mat");
  EXPECT_EQ(response.rating().rating(), 4);

  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v1/models?limit=100");
  EXPECT_EQ(sent[1].target, "/v1/models?limit=100&after_id=p%201");
  EXPECT_EQ(sent[2].method, "POST");
  EXPECT_EQ(sent[2].target, "/v1/messages");
  for (const auto& request_sent : sent) {
    EXPECT_EQ(request_sent.header("x-api-key"), kSecret);
    EXPECT_EQ(request_sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request_sent.header_count("Authorization"), 0u);
  }
  const Json body = Json::parse(sent[2].body);
  EXPECT_EQ(body.at("model"), "claude-listed");
  EXPECT_EQ(body.at("messages")[0]["content"][0]["source"]["media_type"], "image/png");

  service.expect_never_shown(kSecret);
}

}  // namespace
}  // namespace orvane::cortex
