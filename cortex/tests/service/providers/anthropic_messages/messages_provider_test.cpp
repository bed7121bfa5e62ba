// The Anthropic Messages driver's single-image tasks against a scripted server: what they
// send, where they find the tool input, the typed reading of answers and the one analyze
// repair.

#include "service/image_analysis/prompt_builder.h"
#include "service/providers/anthropic_messages/request.h"
#include "service/providers/task/model_output.h"
#include "service/providers/task/upload_image.h"
#include "tests/service/providers/anthropic_messages/provider_fixture.h"

#include <functional>

namespace orvane::cortex::service::providers::anthropic_messages {
namespace {

using namespace test;
using testing::FakeReply;

// A scripted answer must use the name of the tool its task asks for, because a call under another
// name is not read as the answer.
constexpr std::string_view kScoreTool = "orvane_image_rating";
constexpr std::string_view kAnalyzeTool = "orvane_image_analysis_flat";

TEST_F(MessagesProvider, DescribeSendsOneMessagesCallAndReadsTheToolInput) {
  // The answer is untidy on purpose. The caption loses its outer blanks; of the tags, the first is
  // trimmed, the number is dropped and so is the empty string; the scene keeps its leading blank.
  server.script(reply_of(tool_reply(kDescribeTool, Json::parse(R"({"caption": " A cat on a mat ",
      "tags": [" cat ", 1, ""], "scene": " indoor", "confidence": 0.9})"))));
  auto described = describe();
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_EQ(described.value().caption, "A cat on a mat");
  EXPECT_EQ(described.value().tags, std::vector<std::string>{"cat"});
  EXPECT_EQ(described.value().scene, " indoor");
  EXPECT_EQ(described.value().confidence, 0.9);
  EXPECT_EQ(described.value().model, "claude-vision");
  EXPECT_EQ(described.value().provider_request_id, "req-1");
  EXPECT_EQ(described.value().usage.input_tokens, 100);
  EXPECT_EQ(described.value().usage.output_tokens, 20);
  // The total is not worked out from the parts: it stays 0, not 120, when the reply does not give
  // one.
  EXPECT_EQ(described.value().usage.total_tokens, 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/messages");
  // In wire order: the version and the key after the body's type, and no Authorization.
  EXPECT_EQ(requests[0].headers,
            (testing::HeaderLines{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                  {"Accept", "*/*"},
                                  {"Content-Type", "application/json"},
                                  {"anthropic-version", "2023-06-01"},
                                  {"x-api-key", std::string(kSecret)},
                                  {"Content-Length", std::to_string(requests[0].body.size())}}));
  // Rebuilds the expected body from the same profile, image, schema and prompt. The comparison
  // below is of the exact text, so it also covers key order and spacing on the wire.
  auto prompt = image_analysis::build_describe_prompt("", "").value();
  const auto schema =
      task::strict_json_schema(image_analysis::image_analysis_schema({.understanding = true}));
  const Json expected = anthropic_request_body(messages_profile(server.base_url()), "claude-vision",
                                               task::prepare_upload_image(kImage).value(),
                                               schema.value(), kDescribeTool, prompt, std::nullopt);
  EXPECT_EQ(requests[0].body, http_util::compact_json(expected));
  // The caption and tags are logged as they were read, while provider_content shows the answer as
  // it arrived, with its blanks and the odd tags.
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                "DescribeImage completed provider=test_anthropic model=claude-vision "
                "provider_request_id=req-1 caption=A cat on a mat tags=[\"cat\"] "
                "provider_content=[{\"id\":\"toolu_1\",\"input\":{\"caption\":\" A cat on a mat "
                "\",\"confidence\":0.9,\"scene\":\" indoor\",\"tags\":[\" cat \",1,\"\"]},\"name\":"
                "\"orvane_image_understanding\",\"type\":\"tool_use\"}]"});
}

TEST_F(MessagesProvider, BearerAuthSendsAuthorizationAndNoApiKey) {
  auto profile = messages_profile(server.base_url());
  profile.auth.type = "bearer";
  profile.attribution_headers = {{"X-Title", "Orvane"}};
  // The changes to the profile come first, because the provider is built from it here.
  make_provider(profile);
  server.script(reply_of(tool_reply(kDescribeTool, Json{{"description", "x"}})));
  ASSERT_TRUE(describe().ok());
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(kSecret));
  EXPECT_EQ(sent.header_count("x-api-key"), 0u);
  EXPECT_EQ(sent.header("X-Title"), "Orvane");
}

TEST_F(MessagesProvider, AKeyWithALineBreakIsRefusedBeforeAnyRequest) {
  // A line break in the key would end the header early and turn the rest into a header of its own.
  // The driver refuses before it connects, so no reply is scripted.
  const auto result = run(provider->describe_image({{"", "", "", "", "", "sk\r\nX-A: 1"}, kImage}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(result.error().message(),
            "header x-api-key value contains a control character; request not sent");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MessagesProvider, WhereTheAnswerIsFound) {
  const Json valid = Json{{"description", "A cat"}};
  const Json fenced_text =
      Json{{"text", "Here:\n```json\n{\"description\": \"A cat\"}\n```"}, {"type", "text"}};
  const std::string missing =
      "provider response did not contain tool_use input named orvane_image_understanding and no "
      "JSON object was found in a text block; expected Anthropic-compatible structured tool "
      "output";
  struct Case {
    const char* name;
    Json content;
    std::string error;  // empty: the caption "A cat" is expected
  };
  // A text block is used only when there is no call of the wanted tool. Calls of other tools are
  // passed over, with or without text after them. A call of the wanted tool that lacks its input
  // is an error, even though the text behind it holds a usable object.
  const Case cases[] = {
      {"text fallback", Json::array({fenced_text}), ""},
      {"tool_use without input",
       Json::array({Json{{"name", kDescribeTool}, {"type", "tool_use"}}, fenced_text}), missing},
      {"another tool's call", Json::array({tool_use("orvane_image_rating", valid)}), missing},
      {"another tool's call before text", Json::array({tool_use("x", valid), fenced_text}), ""},
  };
  for (const auto& c : cases) {
    server.script(reply_of(messages_reply(c.content)));
    auto described = describe();
    if (c.error.empty()) {
      ASSERT_TRUE(described.ok()) << c.name << ": " << described.error().text();
      EXPECT_EQ(described.value().caption, "A cat") << c.name;
    } else {
      ASSERT_FALSE(described.ok()) << c.name;
      EXPECT_EQ(described.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse)
          << c.name;
      EXPECT_EQ(described.error().message(), c.error) << c.name;
    }
  }
  // describe never repairs: one request per call.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(MessagesProvider, RatingsAreWholeNumbersFromOneToFive) {
  // A 0 in the second place means the answer must be refused. The number 5.0 counts as whole and
  // is accepted, but 4.5, the string 4 and null are not, and neither are 0, 6 and -1, which lie
  // outside the range.
  const std::pair<Json, int> cases[] = {
      {5.0, 5}, {3, 3}, {1, 1}, {4.5, 0}, {"4", 0}, {0, 0}, {6, 0}, {-1, 0}, {nullptr, 0},
  };
  for (const auto& [value, rating] : cases) {
    server.script(reply_of(tool_reply(kScoreTool, Json{{"rating", value}})));
    auto scored = score();
    if (rating == 0) {
      ASSERT_FALSE(scored.ok()) << value.dump();
      EXPECT_EQ(scored.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation)
          << value.dump();
      continue;
    }
    ASSERT_TRUE(scored.ok()) << value.dump();
    EXPECT_EQ(scored.value().rating, rating);
    EXPECT_EQ(scored.value().rubric_id, "");
    EXPECT_EQ(scored.value().rubric_version, "");
  }
  // One request for each case, the refused ones included: scoring does not ask again after a bad
  // rating.
  EXPECT_EQ(server.requests().size(), std::size(cases));

  // The schema checked below requires rating_reason, yet an answer that says reasons is read all
  // the same. The rubric fields are taken from the answer and stay empty when it has none, as in
  // the loop above.
  server.script(reply_of(tool_reply(kScoreTool, Json::parse(R"({"rating": 4, "reasons": "sharp",
      "rubric_id": "r9", "rubric_version": "v2"})"))));
  auto scored = score();
  ASSERT_TRUE(scored.ok());
  EXPECT_EQ(scored.value().reasons, "sharp");
  EXPECT_EQ(scored.value().rubric_id, "r9");
  EXPECT_EQ(scored.value().rubric_version, "v2");
  EXPECT_EQ(lines().back(),
            "ScoreImage completed provider=test_anthropic model=claude-vision "
            "provider_request_id=req-1 rating=4 reasons=sharp provider_content=[{\"id\":"
            "\"toolu_1\",\"input\":{\"rating\":4,\"reasons\":\"sharp\",\"rubric_id\":\"r9\","
            "\"rubric_version\":\"v2\"},\"name\":\"orvane_image_rating\",\"type\":\"tool_use\"}]");
  const Json tool = sent_bodies().back()["tools"][0];
  EXPECT_EQ(tool["name"], kScoreTool);
  EXPECT_EQ(tool["input_schema"]["required"], Json::parse(R"(["rating", "rating_reason"])"));
}

TEST_F(MessagesProvider, ConfidenceOutsideZeroToOneAndOddTagsBecomeEmpty) {
  // Both ends of the range are valid. A value outside it, or a string, becomes 0.0 without failing
  // the task, unlike a bad rating. The tags here are a plain string instead of an array and are
  // read as no tags.
  const std::pair<Json, double> cases[] = {
      {1.2, 0.0}, {-0.1, 0.0}, {1, 1.0}, {0, 0.0}, {0.5, 0.5}, {"0.5", 0.0},
  };
  for (const auto& [value, confidence] : cases) {
    server.script(reply_of(tool_reply(
        kDescribeTool, Json{{"confidence", value}, {"description", "A cat"}, {"tags", "cat"}})));
    auto described = describe();
    ASSERT_TRUE(described.ok()) << value.dump();
    EXPECT_EQ(described.value().confidence, confidence) << value.dump();
    EXPECT_TRUE(described.value().tags.empty());
  }
  // A description of nothing but blanks counts as missing, and describe cannot do without one. The
  // log line shows the three blanks as one, so its excerpt is not an exact copy of the reply.
  server.script(reply_of(tool_reply(kDescribeTool, Json{{"description", "   "}})));
  EXPECT_EQ(describe().error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
  EXPECT_EQ(lines().back(),
            "DescribeImage provider response parse failed provider=test_anthropic "
            "model=claude-vision provider_request_id=req-1 provider_content=[{\"id\":\"toolu_1\","
            "\"input\":{\"description\":\" \"},\"name\":\"orvane_image_understanding\",\"type\":"
            "\"tool_use\"}] error=provider response failed schema validation");
}

TEST_F(MessagesProvider, AnalyzeReadsOnlyTheRequestedParts) {
  server.script(reply_of(tool_reply(kAnalyzeTool, Json{{"description", "A cat"}, {"rating", 4}})));
  auto both = analyze();
  ASSERT_TRUE(both.ok()) << both.error().text();
  // The flat tool input is split into two results: the description becomes the understanding's
  // caption and the number the rating.
  EXPECT_EQ(both.value().understanding->caption, "A cat");
  EXPECT_EQ(both.value().rating->rating, 4);
  EXPECT_EQ(both.value().provider_request_id, "req-1");

  // The schema sent forbids a rating, so an answer without one is complete.
  server.script(reply_of(tool_reply(kAnalyzeTool, Json{{"description", "A cat"}})));
  auto described = analyze(true, false);
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_FALSE(described.value().rating);
  const Json tool = sent_bodies().back()["tools"][0];
  EXPECT_EQ(tool["input_schema"]["required"], Json::parse(R"(["description"])"));
  EXPECT_EQ(sent_bodies().back()["tool_choice"], (Json{{"name", kAnalyzeTool}, {"type", "tool"}}));

  // An understanding that was not asked for is not read; the invalid rating is repaired.
  server.script(reply_of(tool_reply(kAnalyzeTool, Json{{"rating", 9}})));
  // The empty description would fail the reading if it were looked at. Only the rating was
  // requested, so the second answer is complete.
  server.script(reply_of(tool_reply(kAnalyzeTool, Json{{"description", ""}, {"rating", 2}})));
  auto rated = analyze(false, true);
  ASSERT_TRUE(rated.ok()) << rated.error().text();
  EXPECT_EQ(rated.value().rating->rating, 2);
  EXPECT_FALSE(rated.value().understanding);
  // One request for each of the first two calls and two for the last, which needed its repair.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(MessagesProvider, AnalyzeRepairsOnceWithExactlyTwoRequests) {
  // The first answer fails on its rating, which leads to the repair. The second has no content at
  // all, and its error is the one returned. Different request ids show in the log which reply each
  // line is about.
  server.script(
      reply_of(tool_reply(kAnalyzeTool, Json{{"description", "A cat"}, {"rating", 7}}), "req-a"));
  server.script(reply_of(messages_reply(Json::array()), "req-b"));
  auto analysis = analyze();
  ASSERT_FALSE(analysis.ok());
  EXPECT_EQ(analysis.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_TRUE(analysis.error().message().starts_with(
      "provider response did not contain tool_use input named orvane_image_analysis_flat"));
  const auto bodies = sent_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& first = bodies[0]["messages"][0]["content"];
  const Json& second = bodies[1]["messages"][0]["content"];
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 3u);
  // The repair repeats both blocks of the first request unchanged and adds the reason as a third.
  // The rejected answer itself is not sent back.
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(second[2]["text"],
            single_repair_text(image_analysis::ProviderError::schema_validation()));
  // The attempt number is 0 for the first answer and 1 from the retry notice on. Both failures are
  // logged with their own content and reason, so a repair that fails hides neither.
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "AnalyzeImage provider response parse failed provider=test_anthropic "
          "model=claude-vision provider_request_id=req-a provider_content=[{\"id\":\"toolu_1\","
          "\"input\":{\"description\":\"A cat\",\"rating\":7},\"name\":"
          "\"orvane_image_analysis_flat\",\"type\":\"tool_use\"}] error=provider response failed "
          "schema validation schema_repair_attempt=0",
          "AnalyzeImage retrying after schema validation failure provider=test_anthropic "
          "model=claude-vision schema_repair_attempt=1",
          "AnalyzeImage provider response parse failed provider=test_anthropic "
          "model=claude-vision provider_request_id=req-b provider_content=[] "
          "error=provider response did not contain tool_use input named "
          "orvane_image_analysis_flat and no JSON object was found in a text block; expected "
          "Anthropic-compatible structured tool output schema_repair_attempt=1"}));
}

TEST_F(MessagesProvider, ARepairedAnalysisCompletesWithAttemptOne) {
  // The rating is valid but the description is missing, so the reason names that field instead of
  // giving the general schema message.
  server.script(reply_of(tool_reply(kAnalyzeTool, Json{{"rating", 3}})));
  server.script(reply_of(tool_reply(kAnalyzeTool, Json{{"description", "A cat"}, {"rating", 3}})));
  auto analysis = analyze();
  ASSERT_TRUE(analysis.ok()) << analysis.error().text();
  EXPECT_EQ(analysis.value().understanding->caption, "A cat");
  // The repair text is the third block of the second request.
  const std::string repair = sent_bodies().at(1)["messages"][0]["content"][2]["text"];
  EXPECT_TRUE(
      repair.starts_with("Your previous tool input did not match the required schema: "
                         "provider response did not contain description\n"))
      << repair;
  // The line ends with attempt 1, which marks an analysis that needed the repair. An absent reason
  // is logged as an empty value.
  EXPECT_EQ(lines().back(),
            "AnalyzeImage completed provider=test_anthropic model=claude-vision "
            "provider_request_id=req-1 caption=A cat rating=3 reasons= provider_content=[{\"id\":"
            "\"toolu_1\",\"input\":{\"description\":\"A cat\",\"rating\":3},\"name\":"
            "\"orvane_image_analysis_flat\",\"type\":\"tool_use\"}] schema_repair_attempt=1");
}

TEST_F(MessagesProvider, HttpFailuresAreNeverRepaired) {
  // Status 400 ends the call after one request: it is neither sent again nor repaired, and the
  // body of the reply becomes part of the message.
  server.script(FakeReply::json(400, R"({"error": {"message": "bad image"}})"));
  auto refused = analyze();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(refused.error().message(),
            R"(provider returned HTTP 400: {"error": {"message": "bad image"}})");
  // The bad rating brings on the repair request, which meets 503 twice: it is sent once more after
  // the first and then given up. The error is then that of the HTTP failure, not of the rating.
  server.script(reply_of(tool_reply(kAnalyzeTool, Json{{"rating", 0}})));
  server.script(FakeReply::json(503, ""));
  server.script(FakeReply::json(503, ""));
  EXPECT_EQ(analyze().error().kind(), image_analysis::ProviderError::Kind::Transient);
  // One request for the 400, one for the bad rating and two for the repair.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(MessagesProvider, UsageIsReadOnlyWhereTheProfileSays) {
  auto profile = messages_profile(server.base_url());
  // Without a pointer the usage stays at zero, although the reply still carries token counts.
  profile.response.usage_json_pointer.reset();
  make_provider(profile);
  server.script(reply_of(tool_reply(kDescribeTool, Json{{"description", "x"}})));
  auto unreported = describe();
  ASSERT_TRUE(unreported.ok());
  EXPECT_EQ(unreported.value().usage.input_tokens, 0);
  EXPECT_EQ(unreported.value().usage.output_tokens, 0);

  make_provider(messages_profile(server.base_url()));
  Json reply = tool_reply(kDescribeTool, Json{{"description", "x"}});
  // 130 is not the sum of the 100 and 20 in the reply, so the check below shows that a reported
  // total is taken as it is.
  reply["usage"]["total_tokens"] = 130;
  server.script(reply_of(reply));
  auto reported = describe();
  ASSERT_TRUE(reported.ok());
  EXPECT_EQ(reported.value().usage.total_tokens, 130);
}

TEST_F(MessagesProvider, CapabilityIsTheDefaultModelsDescribeWithoutBatch) {
  const auto capability = provider->capability();
  EXPECT_EQ(capability.task_id(), "image_understanding.describe");
  EXPECT_EQ(capability.provider_id(), "test_anthropic");
  EXPECT_EQ(capability.model_id(), "claude-vision");
  // The count is fixed first, since the checks that follow read entries by position, up to index
  // 2.
  ASSERT_EQ(capability.input_kinds_size(), 3);
  EXPECT_EQ(capability.input_kinds(0), orvane::ai::AI_INPUT_THUMBNAIL);
  EXPECT_EQ(capability.input_kinds(2), orvane::ai::AI_INPUT_IMAGE);
  EXPECT_FALSE(capability.supports_batch());
  EXPECT_TRUE(capability.supports_cancel());
  EXPECT_TRUE(capability.requires_credential());
  EXPECT_EQ(capability.max_payload_bytes(), 4194304);
}

}  // namespace
}  // namespace orvane::cortex::service::providers::anthropic_messages
