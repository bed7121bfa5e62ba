// The chat-compatible driver against a scripted server: what it sends, how it reads answers,
// its one schema repair, batch analysis in one request, the model list, abandoned calls, and
// that no log line carries the credential.

#include "service/providers/openai_chat_compatible/dialect.h"
#include "service/providers/openai_chat_compatible/request.h"
#include "service/providers/task/dialect_provider.h"

#include "service/image_analysis/prompt_builder.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/task/model_output.h"
#include "tests/service/providers/openai_chat_compatible/chat_fixture.h"
#include "tests/support/log_capture.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::openai_chat_compatible {
namespace {

using namespace test;
using namespace std::chrono_literals;
using testing::FakeReply;

class ChatProvider : public test_support::ProviderServerTest<task::DialectProvider<ChatDialect>> {
 protected:
  ChatProvider() : ProviderServerTest(kSecret) {}
  void SetUp() override { make_provider(chat_profile(server.base_url())); }

  image_analysis::DescribeImageParams describe_params(std::string_view model_id = "") {
    return image_analysis::DescribeImageParams{{model_id, "", "", "", "", kSecret}, kImage};
  }
  image_analysis::ProviderResult<image_analysis::ImageUnderstanding> describe(
      std::string_view model_id = "") {
    return run(provider->describe_image(describe_params(model_id)));
  }

  std::vector<std::string> lines() { return capture.messages_for(kLogTarget); }
};

TEST_F(ChatProvider, DescribeSendsOneChatRequestAndReadsTheToolAnswer) {
  server.script(reply_of(
      chat_reply(R"({"description": " A cat on a mat ", "tags": ["cat"], "confidence": 0.9})")));
  auto described = describe();
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_EQ(described.value().caption, "A cat on a mat");
  EXPECT_EQ(described.value().model, "vision-1");
  EXPECT_EQ(described.value().provider_request_id, "req-1");
  EXPECT_EQ(described.value().usage.total_tokens, 120);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kSecret));
  auto prompt = image_analysis::build_describe_prompt("", "").value();
  const auto schema =
      task::strict_json_schema(image_analysis::image_analysis_schema({.understanding = true}));
  const Json expected =
      chat_request_body(chat_profile(server.base_url()), {"vision-1", model_entry("vision-1")},
                        kImageUrl, schema.value(), image_analysis::kUnderstandingContractName,
                        {prompt.system, prompt.user}, std::nullopt, {.understanding = true});
  EXPECT_EQ(requests[0].body, http_util::compact_json(expected));
  EXPECT_EQ(
      lines(),
      std::vector<std::string>{
          "DescribeImage completed provider=test_chat model=vision-1 provider_request_id=req-1 "
          "caption=A cat on a mat tags=[\"cat\"] provider_content={\"description\": \" A cat on a "
          "mat "
          "\", \"tags\": [\"cat\"], \"confidence\": 0.9} schema_repair_attempt=0"});
}

TEST_F(ChatProvider, AuthNoneSendsNoAuthorizationAndAttributionHeadersGoAlong) {
  auto profile = chat_profile(server.base_url());
  profile.auth.type = "none";
  profile.attribution_headers = {{"HTTP-Referer", "https://orvane.example"}, {"X-Title", "Orvane"}};
  make_provider(profile);
  server.script(reply_of(chat_reply(R"({"description": "x"})")));
  ASSERT_TRUE(describe().ok());
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header_count("Authorization"), 0u);
  EXPECT_EQ(sent.header("HTTP-Referer"), "https://orvane.example");
  EXPECT_EQ(sent.header("X-Title"), "Orvane");
}

// Describe, score, analyze, its repair, the batch and the model list: every request carries
// the call's key and the profile's attribution headers, once each.
TEST_F(ChatProvider, EveryRequestKindCarriesTheKeyAndTheAttributionHeaders) {
  auto profile = chat_profile(server.base_url());
  profile.attribution_headers = {{"X-Title", "Orvane"}};
  make_provider(profile);
  const std::optional<std::string_view> key = kSecret;
  server.script(reply_of(chat_reply(R"({"description": "a"})")));
  EXPECT_TRUE(run(provider->describe_image({{"", "", "", "", "", key}, kImage})).ok());
  server.script(reply_of(chat_reply(R"({"rating": 3})")));
  EXPECT_TRUE(run(provider->score_image({{"", "", "", "", "", key}, kImage, "", false})).ok());
  server.script(reply_of(chat_reply(R"({"rating": 3})")));
  server.script(reply_of(chat_reply(R"({"description": "a", "rating": 3})")));
  EXPECT_TRUE(
      run(provider->analyze_image({{"", "", "", "", "", key}, kImage, "", true, true, false}))
          .ok());
  const std::vector<image_analysis::BatchImageInput> images = {{kImage, ""}};
  server.script(reply_of(chat_reply(R"({"results": [{"index": 0, "description": "a"}]})")));
  EXPECT_TRUE(
      run(provider->batch_analyze_images({{"", "", "", "", "", key}, images, true, false, false}))
          .ok());
  server.script(FakeReply::json(200, R"({"data": ["vision-1"]})"));
  EXPECT_TRUE(run(provider->list_models(kSecret)).ok());

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& request : sent) {
    SCOPED_TRACE(request.method + " " + request.target + " " + request.body.substr(0, 200));
    EXPECT_EQ(request.header_count("Authorization"), 1u);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kSecret));
    EXPECT_EQ(request.header("X-Title"), "Orvane");
  }
}

TEST_F(ChatProvider, AnUnsetFunctionNameErrorIsExplained) {
  server.script(FakeReply::json(400, R"({"error": {"message": "Function Name IS NOT SET"}})"));
  auto described = describe();
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(
      described.error().message(),
      R"(provider returned HTTP 400: {"error": {"message": "Function Name IS NOT SET"}}; OpenAI-compatible )"
      "structured output request included function/tool name for model vision-1");
  server.script(FakeReply::json(503, "x"));
  server.script(FakeReply::json(503, "x"));
  EXPECT_EQ(describe().error().kind(), image_analysis::ProviderError::Kind::Transient);
}

TEST_F(ChatProvider, TwoUnusableAnswersMakeExactlyTwoRequestsAndEndWithTheSecondError) {
  server.script(reply_of(chat_reply(R"({"description": "   "})"), "req-a"));
  server.script(reply_of(chat_reply("no json at all"), "req-b"));
  auto described = describe();
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error().message(),
            "provider response content was not valid JSON; content excerpt: no json at all");
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "DescribeImage provider response parse failed provider=test_chat model=vision-1 "
          "provider_request_id=req-a provider_content={\"description\": \" \"} "
          "error=provider response failed schema validation schema_repair_attempt=0",
          "DescribeImage retrying after schema validation failure provider=test_chat "
          "model=vision-1 "
          "schema_repair_attempt=1",
          "DescribeImage provider response parse failed provider=test_chat model=vision-1 "
          "provider_request_id=req-b provider_content=no json at all "
          "error=provider response content was not valid JSON; content excerpt: no json at all "
          "schema_repair_attempt=1"}));
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& messages = bodies[1]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], (Json{{"role", "assistant"}, {"content", R"({"description": " "})"}}));
  EXPECT_EQ(messages[3]["content"],
            repair_text({"", image_analysis::ProviderError::schema_validation()},
                        image_analysis::kUnderstandingContractName, {.understanding = true}));
  EXPECT_EQ(messages[0], bodies[0]["messages"][0]);
  EXPECT_EQ(messages[1], bodies[0]["messages"][1]);
}

TEST_F(ChatProvider, ARepairedAnswerCompletesWithAttemptOne) {
  server.script(reply_of(chat_reply(R"({"rating": 9})")));
  server.script(reply_of(chat_reply(R"({"rating": 4, "rating_reason": "sharp"})")));
  auto scored = run(provider->score_image({{"", "", "r1", "high", "", kSecret}, kImage, "", true}));
  ASSERT_TRUE(scored.ok());
  EXPECT_EQ(scored.value().rating, 4);
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(
      lines()[2],
      "ScoreImage completed provider=test_chat model=vision-1 provider_request_id=req-1 rating=4 "
      "reasons=sharp provider_content={\"rating\": 4, \"rating_reason\": \"sharp\"} "
      "schema_repair_attempt=1");
}

TEST_F(ChatProvider, ATransportFailureOnTheRepairAttemptIsTransient) {
  server.script(reply_of(chat_reply(R"({"description": ""})")));
  server.script(FakeReply::json(502, ""));
  server.script(FakeReply::json(503, ""));
  auto described = describe();
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error().kind(), image_analysis::ProviderError::Kind::Transient);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ChatProvider, TheOutputCeilingEndsTheCallWithoutRepair) {
  server.script(reply_of(chat_reply("", "length")));
  auto described = describe();
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_TRUE(described.error().message().starts_with("model exhausted its own max output budget"));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(ChatProvider, AnalyzeRequiresOnlyTheRequestedParts) {
  server.script(reply_of(chat_reply(R"({"description": "A cat"})")));
  auto analysis =
      run(provider->analyze_image({{"", "", "", "", "", kSecret}, kImage, "", true, false, false}));
  ASSERT_TRUE(analysis.ok()) << analysis.error().text();
  EXPECT_EQ(analysis.value().understanding->caption, "A cat");
  EXPECT_FALSE(analysis.value().rating);
  const Json tool = sent_bodies().at(0)["tools"][0]["function"];
  EXPECT_EQ(tool["name"], "orvane_image_analysis_flat");
  EXPECT_EQ(tool["parameters"]["required"], Json::parse(R"(["description"])"));
}

image_analysis::BatchImageInput batch_image(std::string_view context = "") {
  return {kImage, context};
}

Json batch_answer(const std::string& results) {
  return chat_reply("{\"results\": " + results + "}");
}

TEST_F(ChatProvider, ABatchIsOneRequestWithEveryImageLabelled) {
  const std::vector<image_analysis::BatchImageInput> images = {
      batch_image("  ISO 100  "), batch_image(""), batch_image("f/2.8")};
  server.script(reply_of(batch_answer(R"([{"index": 2, "description": "c", "rating": 3},
                                          {"index": 1.0, "description": "b", "rating": 2},
                                          {"index": 0, "description": "a", "rating": 1}])")));
  auto batch = run(
      provider->batch_analyze_images({{"", "", "", "", "", kSecret}, images, true, true, false}));
  ASSERT_TRUE(batch.ok()) << batch.error().text();
  ASSERT_EQ(batch.value().results.size(), 3u);
  EXPECT_EQ(batch.value().results[0].understanding->caption, "a");
  EXPECT_EQ(batch.value().results[1].understanding->caption, "b");
  EXPECT_EQ(batch.value().results[2].rating->rating, 3);
  // One reply, so its usage once, not once per image.
  EXPECT_EQ(batch.value().usage.input_tokens, 100);
  EXPECT_EQ(batch.value().usage.total_tokens, 120);
  EXPECT_EQ(batch.value().provider_request_id, "req-1");

  const Json body = sent_bodies().at(0);
  const Json& content = body["messages"][1]["content"];
  ASSERT_EQ(content.size(), 7u);
  const std::string user = content[0]["text"];
  EXPECT_NE(user.find("Image index 0: ISO 100\nImage index 2: f/2.8"), std::string::npos) << user;
  EXPECT_TRUE(user.ends_with(
      "\n\nAnalyze exactly 3 images in this one request. Return one result object per image "
      "in a top-level \"results\" array. Each result object must include its zero-based "
      "\"index\" matching the image order. Do not omit images."));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(content[1 + 2 * i],
              (Json{{"type", "text"}, {"text", "Image index " + std::to_string(i) + ":"}}));
    EXPECT_EQ(content[2 + 2 * i]["image_url"]["url"], kImageUrl);
  }
  EXPECT_EQ(body["tool_choice"]["function"]["name"], "orvane_image_analysis_batch");
  EXPECT_EQ(
      lines().back(),
      "BatchAnalyzeImage completed provider=test_chat model=vision-1 provider_request_id=req-1 "
      "items=3 provider_content={\"results\": [{\"index\": 2, \"description\": \"c\", \"rating\": "
      "3}, {\"index\": 1.0, \"description\": \"b\", \"rating\": 2}, {\"index\": 0, "
      "\"description\": \"a\", "
      "\"rating\": 1}]} schema_repair_attempt=0");
}

TEST_F(ChatProvider, AnOmittedItemIsRepairedAlone) {
  const std::vector<image_analysis::BatchImageInput> images = {batch_image(), batch_image()};
  server.script(reply_of(batch_answer(R"([{"index": 0, "description": "a"}])")));
  server.script(reply_of(batch_answer(R"([{"index": 1, "description": "b"}])"), "req-2"));
  auto batch = run(
      provider->batch_analyze_images({{"", "", "", "", "", kSecret}, images, true, false, false}));
  ASSERT_TRUE(batch.ok()) << batch.error().text();
  EXPECT_EQ(batch.value().results[1].understanding->caption, "b");
  EXPECT_EQ(batch.value().usage.total_tokens, 240);
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& messages = bodies[1]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], bodies[0]["messages"][1]);
  EXPECT_EQ(messages[2]["content"], R"({"results": [{"index": 0, "description": "a"}]})");
  const std::string repair = messages[3]["content"];
  EXPECT_NE(
      repair.find(
          "\n\nindex 1\nbad_json: null\nerror: batch response omitted required result index 1\n\n"),
      std::string::npos)
      << repair;
  EXPECT_EQ(repair.find("index 0\n"), std::string::npos);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "BatchAnalyzeImage provider response parse failed provider=test_chat model=vision-1 "
          "provider_content={\"results\": [{\"index\": 0, \"description\": \"a\"}]} "
          "failed_indices=[1] "
          "schema_repair_attempt=0",
          "BatchAnalyzeImage retrying failed items after schema validation failure "
          "provider=test_chat "
          "model=vision-1 schema_repair_attempt=1 failed_indices=[1]",
          "BatchAnalyzeImage completed provider=test_chat model=vision-1 provider_request_id=req-1 "
          "items=2 provider_content={\"results\": [{\"index\": 1, \"description\": \"b\"}]} "
          "schema_repair_attempt=1"}));
}

TEST_F(ChatProvider, BatchAnswersThatCannotBeRepaired) {
  const std::vector<image_analysis::BatchImageInput> two = {batch_image(), batch_image()};
  const image_analysis::BatchAnalyzeParams params{
      {"", "", "", "", "", kSecret}, two, true, false, false};

  // Only an item outside the batch is wrong: nothing to repair.
  server.script(
      reply_of(batch_answer(R"([{"index": 0, "description": "a"}, {"index": 1, "description": "b"},
                                          {"index": 7, "description": "c"}])")));
  auto outside = run(provider->batch_analyze_images(params));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
  EXPECT_EQ(server.requests().size(), 1u);

  // No results array twice: the repair is tried once, then the first failure ends the call.
  server.script(reply_of(chat_reply("[1, 2]")));
  server.script(reply_of(
      batch_answer(R"([{"index": 0, "description": ""}, {"index": 1, "description": "b"}])")));
  auto broken = run(provider->batch_analyze_images(params));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
  EXPECT_EQ(server.requests().size(), 3u);
  const std::string repair = sent_bodies().at(2)["messages"][3]["content"];
  EXPECT_NE(repair.find("index 0\nbad_json: [1,2]\nerror: batch response did not contain results "
                        "array\n\nindex 1\n"),
            std::string::npos)
      << repair;

  EXPECT_EQ(
      run(provider->batch_analyze_images({{"", "", "", "", "", kSecret}, {}, true, false, false}))
          .error()
          .message(),
      "batch_analyze_images requires at least one image");
}

TEST_F(ChatProvider, ListedModelsAreReturnedAndNewOnesBecomeSelectable) {
  EXPECT_EQ(describe("listed-1").error().kind(), image_analysis::ProviderError::Kind::UnknownModel);
  server.script(FakeReply::json(
      200, R"({"data": [{"id": "listed-1", "name": "Listed"}, "vision-1", "listed-1"]})"));
  auto listed = run(provider->list_models(kSecret));
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed.value().size(), 3u);
  EXPECT_EQ(listed.value()[0].display_name(), "Listed");
  EXPECT_EQ(listed.value()[0].source_provider_id(), "test_chat");
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/models");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(kSecret));

  server.script(reply_of(chat_reply(R"({"description": "x"})")));
  auto described = describe("listed-1");
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_EQ(Json::parse(server.requests().at(1).body)["model"], "listed-1");

  // A reply without a model array leaves the list as it was.
  server.script(FakeReply::json(200, R"({"models": ["other"]})"));
  EXPECT_TRUE(run(provider->list_models(kSecret))
                  .error()
                  .message()
                  .starts_with("OpenAI-compatible model list response failed schema validation: "
                               "expected top-level \"data\" array"));
  EXPECT_EQ(describe("other").error().kind(), image_analysis::ProviderError::Kind::UnknownModel);
}

TEST_F(ChatProvider, TheModelListPathIsJoinedAsWritten) {
  auto profile = chat_profile(server.base_url() + "/");
  make_provider(profile);
  server.script(FakeReply::json(200, R"({"data": []})"));
  ASSERT_TRUE(run(provider->list_models(kSecret)).ok());
  profile.models_endpoint = "/v2/catalog";
  make_provider(profile);
  server.script(FakeReply::json(200, R"({"data": []})"));
  ASSERT_TRUE(run(provider->list_models(kSecret)).ok());
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "//models");
  EXPECT_EQ(requests[1].target, "//v2/catalog");
}

TEST_F(ChatProvider, NoLogOutputHoldsTheKeyAProviderEchoes) {
  testing::TraceOutputs outputs;
  const std::string key(kSecret);
  // The caption's excerpt (240 characters) and the content's (1200) would each be cut inside
  // the key, leaving its start readable, were the key not taken out before the cut.
  const std::string caption = std::string(231, 'c') + key;
  std::string content =
      R"({"description": ")" + caption + R"(", "tags": [")" + key + R"("], "note": ")";
  content += std::string(1191 - content.size(), 'n') + key + R"("})";
  server.script(reply_of(chat_reply(content), key));
  auto described = describe();
  ASSERT_TRUE(described.ok()) << described.error().text();
  // What the provider echoed reaches the caller cleaned, as its log copy does.
  EXPECT_EQ(described.value().caption, std::string(231, 'c') + "[REDACTED]");
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines()[0].rfind("DescribeImage completed provider=test_chat model=vision-1 "
                             "provider_request_id=[REDACTED] caption=" +
                                 std::string(231, 'c') +
                                 "[REDACTED... tags=[\"[REDACTED]\"] "
                                 "provider_content={\"description\": \"" +
                                 std::string(231, 'c') + "[REDACTED]\", \"tags\": [\"[REDACTED]\"]",
                             0),
            0u)
      << lines()[0];

  // A refused answer and its repair: the parse-failed events and their error texts.
  server.script(reply_of(chat_reply("not json " + key), key));
  server.script(reply_of(chat_reply("still not json " + key), key));
  EXPECT_FALSE(describe().ok());
  // A batch: its completed event.
  server.script(reply_of(
      batch_answer(R"([{"index": 0, "description": ")" + key + R"(", "rating": 3}])"), key));
  const std::vector<image_analysis::BatchImageInput> one = {batch_image()};
  EXPECT_TRUE(
      run(provider->batch_analyze_images({{"", "", "", "", "", kSecret}, one, true, true, false}))
          .ok());
  EXPECT_EQ(lines().size(), 5u);
  expect_key_only_redacted(key, capture, outputs);
}

TEST_F(ChatProvider, AnAbandonedCallLogsNothingAfterwards) {
  using namespace asio::experimental::awaitable_operators;
  FakeReply slow = reply_of(chat_reply("not json"));
  slow.chunks = {"{\"choices\": [", std::string(50, ' '), std::string(50, ' ')};
  slow.chunk_delay = 1s;
  slow.chunked = true;
  server.script(slow);
  auto busy = FakeReply::json(503, "");
  busy.headers = {{"retry-after", "1"}};
  server.script(busy);
  const bool abandoned = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto race =
        provider->describe_image(describe_params()) || timer.async_wait(asio::use_awaitable);
    auto winner = co_await std::move(race);
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(abandoned);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_chat_compatible
