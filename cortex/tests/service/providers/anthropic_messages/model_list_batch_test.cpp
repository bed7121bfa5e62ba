// The Anthropic Messages driver's paged model list and one-request batch analysis against a
// scripted server: the pages requested, the cursor, the cap, the cache left alone by a failed
// page, and how a batch answer is filed by index, repaired once and counted.

#include "service/providers/anthropic_messages/reply.h"
#include "service/providers/task/batch_items.h"
#include "tests/service/providers/anthropic_messages/provider_fixture.h"

namespace orvane::cortex::service::providers::anthropic_messages {
namespace {

using namespace test;
using task::BatchItemFailure;
using testing::FakeReply;

FakeReply page(Json models, std::optional<Json> has_more = std::nullopt,
               std::optional<Json> last_id = std::nullopt) {
  Json body{{"data", std::move(models)}};
  if (has_more) body["has_more"] = *has_more;
  if (last_id) body["last_id"] = *last_id;
  return FakeReply::json(200, body.dump());
}

std::vector<std::string> ids_of(const std::vector<image_analysis::DiscoveredModel>& models) {
  std::vector<std::string> ids;
  for (const auto& model : models) ids.push_back(model.model_id());
  return ids;
}

class ModelList : public MessagesProvider {
 protected:
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.target);
    return out;
  }
};

TEST_F(ModelList, PagesFollowHasMoreAndTheCursor) {
  const std::string first = "/v1/models?limit=100";
  struct Case {
    const char* name;
    std::vector<FakeReply> pages;
    std::vector<std::string> targets;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"has_more false",
       {page(Json::array({"a"}), false, "a"), page(Json::array({"b"}))},
       {first},
       {"a"}},
      {"has_more absent", {page(Json::array({"a"})), page(Json::array({"b"}))}, {first}, {"a"}},
      {"has_more as text",
       {page(Json::array({"a"}), "true", "a"), page(Json::array({"b"}))},
       {first},
       {"a"}},
      {"last_id",
       {page(Json::array({"a"}), true, "z"), page(Json::array({"b"}), false)},
       {first, first + "&after_id=z"},
       {"a", "b"}},
      {"no last_id: the last model gathered",
       {page(Json::array({"a", "b"}), true), page(Json::array({"c"}))},
       {first, first + "&after_id=b"},
       {"a", "b", "c"}},
      {"empty first page without last_id",
       {page(Json::array(), true), page(Json::array({"b"}))},
       {first},
       {}},
      {"a cursor with & and spaces arrives encoded",
       {page(Json::array({"a"}), true, "x & y z"), page(Json::array({"b"}))},
       {first, first + "&after_id=x%20%26%20y%20z"},
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_provider(messages_profile(server.base_url()));
    const std::size_t before = server.requests().size();
    for (const auto& reply : c.pages) server.script(reply);
    auto listed = run(provider->list_models(kSecret));
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_EQ(ids_of(listed.value()), c.ids);
    const auto all = targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.targets);
    // Drain what the case left unread so the next case starts clean.
    for (std::size_t i = c.targets.size(); i < c.pages.size(); ++i)
      (void)run(provider->list_models(kSecret));
  }
}

TEST_F(ModelList, ListedModelsAreReturnedAndNewOnesBecomeSelectable) {
  EXPECT_EQ(describe("listed-1").error().kind(), image_analysis::ProviderError::Kind::UnknownModel);
  server.script(page(Json::parse(R"([{"id": "listed-1", "display_name": "Listed"},
                                     {"id": "text-only"}, "listed-1"])")));
  auto listed = run(provider->list_models(kSecret));
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(ids_of(listed.value()),
            (std::vector<std::string>{"listed-1", "text-only", "listed-1"}));
  EXPECT_EQ(listed.value()[0].display_name(), "Listed");
  EXPECT_EQ(listed.value()[0].source_provider_id(), "test_anthropic");
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.headers.back(), (Header{"x-api-key", std::string(kSecret)}));

  // The listed model passes the gate; the catalogue's own entry still decides for its model.
  server.script(reply_of(tool_reply(kDescribeTool, Json{{"description", "x"}})));
  auto described = describe("listed-1");
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_EQ(Json::parse(server.requests().at(1).body)["model"], "listed-1");
  EXPECT_EQ(describe("text-only").error().message(),
            "selected model does not support structured output; failing closed");
}

TEST_F(ModelList, StopsAfterFiftyPagesAndCachesEachModelOnce) {
  for (int i = 0; i < 50; ++i) server.script(page(Json::array({"same"}), true, "same"));
  auto listed = run(provider->list_models(kSecret));
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed.value().size(), 50u);
  EXPECT_EQ(server.requests().size(), 50u);
  server.script(reply_of(tool_reply(kDescribeTool, Json{{"description", "x"}})));
  EXPECT_TRUE(describe("same").ok());
}

TEST_F(ModelList, AFailedSecondPageLeavesTheCacheUntouched) {
  server.script(page(Json::array({"new-1"}), true, "new-1"));
  server.script(FakeReply::json(404, R"({"error": "no such page"})"));
  auto listed = run(provider->list_models(kSecret));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(listed.error().message(),
            R"(provider model-list returned HTTP 404: {"error": "no such page"})");
  EXPECT_EQ(describe("new-1").error().kind(), image_analysis::ProviderError::Kind::UnknownModel);

  server.script(FakeReply::json(200, R"({"models": ["x"]})"));
  EXPECT_TRUE(run(provider->list_models(kSecret))
                  .error()
                  .message()
                  .starts_with("Anthropic-compatible model list response failed schema "
                               "validation: expected top-level \"data\" array"));
}

TEST_F(ModelList, TheProfileSaysWhereTheModelsAre) {
  auto profile = messages_profile(server.base_url());
  profile.models_endpoint.reset();
  profile.models_response.data_json_pointer = "/models";
  profile.auth.type = "none";
  make_provider(profile);
  server.script(FakeReply::json(200, R"({"models": ["bare-id"], "data": ["ignored"]})"));
  auto listed = run(provider->list_models(std::nullopt));
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].model_id(), "bare-id");
  EXPECT_EQ(listed.value()[0].display_name(), "bare-id");
  EXPECT_EQ(server.requests().at(0).target, "/models?limit=100");
  EXPECT_EQ(server.requests().at(0).header_count("x-api-key"), 0u);
}

image_analysis::BatchImageInput item(std::string_view context = "") { return {kImage, context}; }

Json batch_reply(const Json& input) { return tool_reply("orvane_image_analysis_batch", input); }
Json results(const char* text) { return Json{{"results", Json::parse(text)}}; }

class Batch : public MessagesProvider {
 protected:
  image_analysis::ProviderResult<image_analysis::BatchImageAnalysis> batch(
      std::vector<image_analysis::BatchImageInput> images, bool understanding = true,
      bool rating = true) {
    images_ = std::move(images);
    return run(provider->batch_analyze_images(
        {{"", "", "", "", "", kSecret}, images_, understanding, rating, false}));
  }
  // The text of the repair block of the request with this number.
  std::string repair_of(std::size_t request) {
    const Json content = sent_bodies().at(request)["messages"][0]["content"];
    return content.back()["text"];
  }

 private:
  std::vector<image_analysis::BatchImageInput> images_;
};

TEST_F(Batch, ResultsAreFiledByIndexInOneRequest) {
  server.script(reply_of(batch_reply(results(R"([{"index": 2, "description": "c", "rating": 3},
      {"index": 1, "description": "b", "rating": 2}, {"index": 0, "description": "a", "rating": 1}])"))));
  auto answered = batch({item("  ISO 100 "), item(" "), item("f/2.8")});
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  ASSERT_EQ(answered.value().results.size(), 3u);
  EXPECT_EQ(answered.value().results[0].understanding->caption, "a");
  EXPECT_EQ(answered.value().results[1].rating->rating, 2);
  EXPECT_EQ(answered.value().results[2].understanding->caption, "c");
  EXPECT_EQ(answered.value().model, "claude-vision");
  EXPECT_EQ(answered.value().provider_request_id, "req-1");
  // One reply: its usage once, not once per image.
  EXPECT_EQ(answered.value().usage.input_tokens, 100);
  EXPECT_EQ(answered.value().usage.output_tokens, 20);
  ASSERT_EQ(server.requests().size(), 1u);

  const Json body = sent_bodies().at(0);
  const Json& content = body["messages"][0]["content"];
  ASSERT_EQ(content.size(), 7u);
  const std::string user = content[0]["text"];
  EXPECT_NE(user.find("Image index 0: ISO 100\nImage index 2: f/2.8"), std::string::npos) << user;
  EXPECT_EQ(user.find("Image index 1:"), std::string::npos) << user;
  EXPECT_TRUE(user.ends_with(
      "\n\nAnalyze exactly 3 images in this one request. Return one result object per image "
      "in a top-level \"results\" array. Each result object must include its zero-based "
      "\"index\" matching the image order. Do not omit images."));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(content[1 + 2 * i]["text"], "Image index " + std::to_string(i) + ":");
    EXPECT_EQ(content[2 + 2 * i]["source"]["data"], kImageBase64);
  }
  EXPECT_EQ(body["tool_choice"]["name"], "orvane_image_analysis_batch");
  EXPECT_EQ(lines().back(),
            "BatchAnalyzeImage completed provider=test_anthropic model=claude-vision "
            "provider_request_id=req-1 items=3 provider_content=" +
                provider_content(batch_reply(results(R"([{"index": 2, "description": "c",
                "rating": 3}, {"index": 1, "description": "b", "rating": 2}, {"index": 0,
                "description": "a", "rating": 1}])"))) +
                " schema_repair_attempt=false");
}

TEST_F(Batch, ResultsWithoutAUsableIndexAreFiledByPosition) {
  server.script(reply_of(batch_reply(results(R"([{"description": "a", "rating": 1},
      {"index": "0", "description": "b", "rating": 2}, {"index": -1, "description": "c", "rating": 3},
      {"index": 1.0, "description": "d", "rating": 4}])"))));
  auto answered = batch({item(), item(), item(), item()});
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(answered.value().results[i].understanding->caption, std::string(1, 'a' + i));
}

TEST_F(Batch, AnOmittedIndexIsRepairedAlone) {
  server.script(
      reply_of(batch_reply(results(R"([{"index": 0, "description": "a", "rating": 1}])"))));
  server.script(reply_of(batch_reply(results(R"([{"index": 1, "description": "b", "rating": 2}])")),
                         "req-2"));
  auto answered = batch({item(), item()});
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(answered.value().results[0].understanding->caption, "a");
  EXPECT_EQ(answered.value().results[1].understanding->caption, "b");
  EXPECT_EQ(answered.value().results[1].provider_request_id, "req-2");
  // Two replies, each counted once.
  EXPECT_EQ(answered.value().usage.input_tokens, 200);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(repair_of(1),
            batch_repair_text(std::vector<BatchItemFailure>{task::missing_result_placeholder(1)}));
  const Json first = sent_bodies().at(0)["messages"][0]["content"];
  const Json second = sent_bodies().at(1)["messages"][0]["content"];
  ASSERT_EQ(second.size(), first.size() + 1);
  EXPECT_EQ(second[4], first[4]);
  EXPECT_EQ(lines().front(),
            "BatchAnalyzeImage provider response parse failed provider=test_anthropic "
            "model=claude-vision provider_content=" +
                provider_content(
                    batch_reply(results(R"([{"index": 0, "description": "a", "rating": 1}])"))) +
                " failed_indices=[1] schema_repair_attempt=false");
  EXPECT_TRUE(lines().back().ends_with(" schema_repair_attempt=true")) << lines().back();
}

TEST_F(Batch, TheRepairAnswerDecides) {
  const auto only_zero = results(R"([{"index": 0, "description": "a", "rating": 1}])");
  // Omitted again: the call fails with that index.
  server.script(reply_of(batch_reply(only_zero)));
  server.script(reply_of(batch_reply(only_zero)));
  auto omitted = batch({item(), item()});
  ASSERT_FALSE(omitted.ok());
  EXPECT_EQ(omitted.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_EQ(omitted.error().message(), "batch response omitted required result index 1");
  EXPECT_EQ(server.requests().size(), 2u);

  // A repair that answers index 0 as well replaces the first answer for it.
  server.script(reply_of(batch_reply(only_zero)));
  server.script(reply_of(batch_reply(results(R"([{"index": 1, "description": "b", "rating": 2},
      {"index": 0, "description": "a2", "rating": 5}])"))));
  auto replaced = batch({item(), item()});
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();
  EXPECT_EQ(replaced.value().results[0].understanding->caption, "a2");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(Batch, AnswersThatFailEveryIndexOrOnlyOutsideTheBatch) {
  // One extra result at index n: nothing to repair.
  server.script(reply_of(batch_reply(results(R"([{"index": 0, "description": "a", "rating": 1},
      {"index": 1, "description": "b", "rating": 2}, {"index": 2, "description": "c", "rating": 3}])"))));
  auto outside = batch({item(), item()});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
  EXPECT_EQ(server.requests().size(), 1u);

  // A bare array fails every index and is repaired.
  server.script(reply_of(batch_reply(Json::parse(R"([{"index": 0}])"))));
  server.script(reply_of(messages_reply(Json::array())));
  auto bare = batch({item(), item()});
  ASSERT_FALSE(bare.ok());
  EXPECT_TRUE(bare.error().message().starts_with(
      "provider response did not contain tool_use input named orvane_image_analysis_batch"));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_NE(repair_of(2).find("index 0\nbad_json: [{\"index\":0}]\nerror: batch response did not "
                              "contain results array\n\nindex 1\n"),
            std::string::npos)
      << repair_of(2);

  // A missing tool input quotes the reply's content for every index.
  server.script(reply_of(messages_reply(Json::array({Json{{"text", "sorry"}, {"type", "text"}}}))));
  server.script(
      reply_of(batch_reply(results(R"([{"index": 0, "description": "a", "rating": 1}])"))));
  EXPECT_EQ(batch({item()}).value().results.size(), 1u);
  EXPECT_NE(repair_of(4).find("index 0\nbad_json: [{\"text\":\"sorry\",\"type\":\"text\"}]\n"
                              "error: provider response did not contain tool_use input"),
            std::string::npos)
      << repair_of(4);
}

TEST_F(Batch, OnlyTheRequestedPartsAreRead) {
  server.script(reply_of(batch_reply(results(R"([{"index": 0, "description": "a"}])"))));
  auto described = batch({item()}, true, false);
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_FALSE(described.value().results[0].rating);
  const Json schema = sent_bodies().at(0)["tools"][0]["input_schema"];
  EXPECT_EQ(schema["properties"]["results"]["items"]["required"],
            Json::parse(R"(["description", "index"])"));
}

TEST_F(Batch, FailuresBeforeAnyRequest) {
  auto empty = run(provider->batch_analyze_images(
      {{"no-such-model", "", "", "", "", kSecret}, {}, true, true, false}));
  EXPECT_EQ(empty.error().message(), "batch_analyze_images requires at least one image");
  auto undecodable = batch({item(), {"ab", ""}});
  EXPECT_EQ(undecodable.error().message(), "could not decode image for provider upload");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Batch, NoLogOutputHoldsTheKeyAProviderEchoes) {
  testing::TraceOutputs outputs;
  const std::string key(kSecret);
  // The caption's excerpt (240 characters) would be cut inside the key, leaving its start
  // readable, were the key not taken out before the cut.
  server.script(reply_of(
      tool_reply(kDescribeTool, Json{{"caption", std::string(231, 'c') + key}, {"tags", {key}}}),
      key));
  ASSERT_TRUE(describe().ok());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("DescribeImage completed provider=test_anthropic model=claude-vision "
                             "provider_request_id=[REDACTED] caption=" +
                                 std::string(231, 'c') + "[REDACTED... tags=[\"[REDACTED]\"]",
                             0),
            0u)
      << lines()[0];
  // Two answers without the tool call: the parse-failed events of an analysis and its repair.
  const Json untooled =
      messages_reply(Json::array({Json{{"type", "text"}, {"text", "no tool, only " + key}}}));
  server.script(reply_of(untooled, key));
  server.script(reply_of(untooled, key));
  EXPECT_FALSE(analyze().ok());
  // A batch whose second item comes with the repair: both batch events.
  server.script(reply_of(
      batch_reply(
          results(("[{\"index\": 0, \"description\": \"" + key + "\", \"rating\": 1}]").c_str())),
      key));
  server.script(reply_of(
      batch_reply(
          results(("[{\"index\": 1, \"description\": \"" + key + "\", \"rating\": 2}]").c_str())),
      key));
  EXPECT_TRUE(batch({item(), item()}).ok());
  EXPECT_EQ(lines().size(), 6u);
  test_support::expect_key_only_redacted(key, capture, outputs);
}

}  // namespace
}  // namespace orvane::cortex::service::providers::anthropic_messages
