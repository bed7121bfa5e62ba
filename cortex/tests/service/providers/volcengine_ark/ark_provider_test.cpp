// The Ark Responses driver against a scripted server, with the built-in profile pointed at it:
// the exact bodies it sends, where it finds the answer in a Responses reply, the rules that
// read and check the answer, its events, and the operations it leaves to the interface.

#include "service/providers/task/dialect_provider.h"
#include "service/providers/volcengine_ark/dialect.h"
#include "service/providers/volcengine_ark/request.h"

#include "service/provider_config/loader.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/task/model_output.h"
#include "tests/service/providers/provider_test_fixture.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/fake_http/run_to_completion.h"
#include "tests/support/log_capture.h"
#include "tests/support/trace_outputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::service::providers::volcengine_ark {
namespace {

using http_util::Json;
using image_analysis::SchemaOptions;
using provider_config::ProviderConfig;
using testing::FakeReply;
using testing::run_to_completion;

// Every request of the fixture carries this credential, and TearDown searches the captured log
// messages for it, so it must stay a text that no ordinary message could contain.
constexpr std::string_view kSecret = "ark-test-credential-5be21d";
// The smallest GIF header: passed through to the provider as it is.
constexpr std::string_view kImage = "GIF89a";
// The model the built-in profile picks when a request names none. The expected log lines spell the
// same slug out as literal text, so a new default has to be changed there too.
constexpr std::string_view kDefaultModel = "doubao-seed-2-0-lite-260428";

// Starts from the shipped profile, loaded without a config path, so a change to the built-in
// settings shows up in these tests. Two things are altered: the address, and a second catalogue
// entry cloned from the first under another slug, which gives ACatalogueModelIsSentByItsSlug a
// model that is not the default.
ProviderConfig builtin_profile(const std::string& base_url) {
  auto loaded = provider_config::load_provider_configs(std::nullopt);
  EXPECT_TRUE(loaded);
  ProviderConfig profile = loaded->configs.at(loaded->index.at("volcengine_ark"));
  // The version path belongs to the base address and the driver adds its own "/responses" to it,
  // which gives the target "/api/v3/responses" checked below.
  profile.base_url = base_url + "/api/v3";
  profile.models.push_back(profile.models.front().clone());
  profile.models.back().slug = "doubao-vision-pro";
  return profile;
}

// A message element whose content parts are the given output_text texts.
Json message(const std::vector<std::string>& texts) {
  Json content = Json::array();
  for (const auto& text : texts) content.push_back(Json{{"type", "output_text"}, {"text", text}});
  return Json{{"type", "message"}, {"role", "assistant"}, {"content", std::move(content)}};
}

// Wraps output elements in a complete reply. The id and the three token counts (700 + 40 = 740)
// are fixed, so tests can expect them back as request id and usage.
Json responses_reply(Json output) {
  return Json{{"id", "resp-021"},
              {"object", "response"},
              {"output", std::move(output)},
              {"usage", Json{{"input_tokens", 700}, {"output_tokens", 40}, {"total_tokens", 740}}}};
}

// Each reply also carries a request id header whose value differs from the id in the body. Had the
// driver read the header, the tests that expect "resp-021" would fail.
FakeReply reply_of(const Json& body) {
  auto reply = FakeReply::json(200, body.dump());
  reply.headers = {{"x-request-id", "header-id-ignored"}};
  return reply;
}

FakeReply answer(const std::string& text) {
  return reply_of(responses_reply(Json::array({message({text})})));
}

// The body the driver must send, written out by hand in its member order; the prompts and the
// contract come from their own builders.
std::string expected_body(std::string_view model, std::string_view contract_name,
                          const image_analysis::BuiltPrompt& prompt,
                          const SchemaOptions& contract) {
  const auto schema = task::strict_json_schema(image_analysis::image_analysis_schema(contract));
  // The comparison is byte for byte, so object members stand in alphabetical order, as the Json
  // type writes them, and the image comes before the user text. compact_json puts the quotes
  // around both prompts, which is why the literals have none there. The six bytes of kImage fill
  // two base64 groups exactly, giving "R0lGODlh" without padding.
  return R"({"input":[{"content":[{"text":)" + http_util::compact_json(prompt.system) +
         R"(,"type":"input_text"}],"role":"system"},{"content":[{"image_url":"data:image/gif;base64,R0lGODlh","type":"input_image"},{"text":)" +
         http_util::compact_json(prompt.user) +
         R"(,"type":"input_text"}],"role":"user"}],"max_output_tokens":1200,"model":")" +
         std::string(model) + R"(","stream":false,"temperature":0.2,"text":{"format":{"name":")" +
         std::string(contract_name) + R"(","schema":)" + http_util::compact_json(schema.value()) +
         R"(,"strict":true,"type":"json_schema"}}})";
}

// Each test gets its own log capture, server and provider. Members are destroyed in reverse order,
// so the provider goes before the server it talks to, and the capture goes last.
class ArkProvider : public ::testing::Test {
 protected:
  void SetUp() override { make_provider(builtin_profile(server.base_url())); }

  // Runs the credential check after every test, whatever the test itself looked at. Tests that
  // call capture.clear() in a loop leave just the events since the last clear to be checked here.
  void TearDown() override {
    for (const auto& event : capture.events()) {
      EXPECT_EQ(event.message.find(kSecret), std::string::npos) << event.message;
    }
  }

  // Replaces the provider built by SetUp, so a test can alter the profile first and then send
  // through the same server.
  void make_provider(ProviderConfig profile) {
    provider = std::make_shared<task::DialectProvider<ArkDialect>>(
        std::move(profile), http_util::build_http_client().value());
  }

  // Blocks until the call is finished. An empty model_id leaves the choice to the profile, which
  // is how most tests reach kDefaultModel.
  image_analysis::ProviderResult<image_analysis::ImageUnderstanding> describe(
      std::string_view model_id = "", std::optional<std::string_view> secret = kSecret) {
    return run_to_completion(
        provider->describe_image({{model_id, "", "", "", "", secret}, kImage}));
  }
  // The model is left empty, so scores go to the default one. The reasons flag shapes the prompt
  // and the schema that are sent, not the reading of the answer.
  image_analysis::ProviderResult<image_analysis::ImageRating> score(
      std::string_view rubric_id = "", std::string_view camera_context = "", bool reasons = true) {
    return run_to_completion(provider->score_image(
        {{"", "", rubric_id, "", "", kSecret}, kImage, camera_context, reasons}));
  }

  // Holds just the messages of the driver's log target. Tests compare the whole vector, so an
  // unexpected extra event fails them as surely as a missing one.
  std::vector<std::string> lines() { return capture.messages_for(kLogTarget); }

  logging::LogCapture capture;
  testing::FakeHttpServer server;
  std::shared_ptr<task::DialectProvider<ArkDialect>> provider;
};

// Follows one call from the scripted reply to the result, the request and the event. The result
// holds cleaned values (" sky " becomes "sky"), while provider_content in the event keeps the
// answer text as it was received.
TEST_F(ArkProvider, DescribeSendsTheResponsesBodyOfTheDefaultModel) {
  server.script(answer(R"({"description": "A red kite", "tags": ["bird", " sky "]})"));
  auto described = describe();
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_EQ(described.value().caption, "A red kite");
  EXPECT_EQ(described.value().tags, (std::vector<std::string>{"bird", "sky"}));
  EXPECT_EQ(described.value().model, kDefaultModel);
  EXPECT_EQ(described.value().provider_request_id, "resp-021");
  EXPECT_EQ(described.value().usage.input_tokens, 700);
  EXPECT_EQ(described.value().usage.output_tokens, 40);
  EXPECT_EQ(described.value().usage.total_tokens, 740);

  const auto requests = server.requests();
  // An ASSERT, because the lines after it index requests[0] and must not run on an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v3/responses");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kSecret));
  EXPECT_EQ(requests[0].body, expected_body(kDefaultModel, "orvane_image_understanding",
                                            image_analysis::build_describe_prompt("", "").value(),
                                            {.understanding = true}));
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                "DescribeImage completed provider=volcengine_ark "
                "model=doubao-seed-2-0-lite-260428 provider_request_id=resp-021 "
                "caption=A red kite tags=[\"bird\",\"sky\"] provider_content={\"description\": "
                "\"A red kite\", \"tags\": [\"bird\", \" sky \"]}"});
}

// With reasons set to false the contract leaves out rating_reason, yet an answer that sends one
// anyway still has it read: "sharp" arrives in the result and in the event.
TEST_F(ArkProvider, ScoreSendsTheRatingContractWithoutRationaleAndTheCameraContext) {
  server.script(answer(R"({"rating": 4, "rubric_version": "v2", "rating_reason": "sharp"})"));
  auto scored = score("landscape", "ISO 100, f/8", false);
  ASSERT_TRUE(scored.ok()) << scored.error().text();
  EXPECT_EQ(scored.value().rating, 4);
  // The request's rubric is not filled in for an answer that names none.
  EXPECT_EQ(scored.value().rubric_id, "");
  EXPECT_EQ(scored.value().rubric_version, "v2");
  EXPECT_EQ(scored.value().reasons, "sharp");

  const auto prompt =
      image_analysis::build_score_prompt("", "landscape", "", "", "ISO 100, f/8", false).value();
  // The expected body is made from this same prompt, so a builder that dropped the camera context
  // would go unnoticed in the body comparison. This line rules that out.
  EXPECT_NE(prompt.user.find("ISO 100, f/8"), std::string::npos);
  const SchemaOptions contract{.rating = true, .rating_reason = false};
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            expected_body(kDefaultModel, "orvane_image_rating", prompt, contract));
  // expected_body takes its schema from the same builder as the driver, so equal bodies do not
  // prove what the contract contains. The sent schema is therefore opened and its properties are
  // checked directly.
  const Json sent = Json::parse(requests[0].body);
  const Json& properties = sent.at("text").at("format").at("schema").at("properties");
  EXPECT_TRUE(properties.contains("rating"));
  EXPECT_FALSE(properties.contains("rating_reason"));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "ScoreImage completed provider=volcengine_ark "
                         "model=doubao-seed-2-0-lite-260428 provider_request_id=resp-021 rating=4 "
                         "reasons=sharp provider_content={\"rating\": 4, \"rubric_version\": "
                         "\"v2\", \"rating_reason\": \"sharp\"}"});
}

TEST_F(ArkProvider, ACatalogueModelIsSentByItsSlug) {
  server.script(answer(R"({"description": "x"})"));
  auto described = describe("doubao-vision-pro");
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_EQ(described.value().model, "doubao-vision-pro");
  EXPECT_EQ(Json::parse(server.requests().at(0).body)["model"], "doubao-vision-pro");
}

// The answer is found by type, not by position. The reasoning element holds valid JSON with a
// caption of its own, which must not be taken, and of the two usable parts in the last message the
// first one wins. The key "caption" is read here where other tests use "description".
TEST_F(ArkProvider, TheAnswerIsTheFirstOutputTextAfterAReasoningElement) {
  const Json reasoning = {
      {"type", "reasoning"},
      {"summary", Json::array({Json{{"type", "summary_text"}, {"text", "thinking"}}})},
      {"content",
       Json::array({Json{{"type", "reasoning_text"}, {"text", R"({"caption": "no"})"}}})}};
  // Three parts that must be passed over without an error: an output_text whose text is a number,
  // a bare string in place of an object, and a refusal with no text at all.
  const Json odd_parts = {{"type", "message"},
                          {"content", Json::array({Json{{"type", "output_text"}, {"text", 7}},
                                                   "loose", Json{{"type", "refusal"}}})}};
  server.script(reply_of(
      responses_reply(Json::array({reasoning, Json{{"type", "tool"}}, odd_parts,
                                   message({R"({"caption": "  Two herons  ", "confidence": 1.5})",
                                            R"({"caption": "second part"})"})}))));
  auto described = describe();
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_EQ(described.value().caption, "Two herons");
  EXPECT_TRUE(described.value().tags.empty());
  EXPECT_EQ(described.value().scene, "");
  // The confidence of 1.5 in the answer is dropped to 0.0, not clamped to 1.0. Missing tags and
  // scene come back empty and do not fail the call.
  EXPECT_EQ(described.value().confidence, 0.0);
}

TEST_F(ArkProvider, AReplyWithoutAUsableAnswerFailsWithTheParseFailedEvent) {
  // The kind depends on how far reading gets. With no output text to be found, or with text that
  // is JSON but has a blank description, it is SchemaValidation; with text that is not JSON, it is
  // InvalidResponse. The event shows the answer text where there is one and otherwise the whole
  // body, written compactly with its members in alphabetical order.
  const struct {
    Json body;
    image_analysis::ProviderError::Kind kind;
    std::string content;  // the provider_content of the event
  } cases[] = {
      {responses_reply(Json::array(
           {Json{{"type", "message"}, {"content", Json::array({Json{{"type", "refusal"}}})}}})),
       image_analysis::ProviderError::Kind::SchemaValidation,
       R"({"id":"resp-021","object":"response","output":[{"content":[{"type":"refusal"}],"type":"message"}],"usage":{"input_tokens":700,"output_tokens":40,"total_tokens":740}})"},
      {Json{{"id", "resp-021"}, {"output", "text"}},
       image_analysis::ProviderError::Kind::SchemaValidation,
       R"({"id":"resp-021","output":"text"})"},
      {responses_reply(Json::array({message({"I cannot tell."})})),
       image_analysis::ProviderError::Kind::InvalidResponse, "I cannot tell."},
      {responses_reply(Json::array({message({R"({"description": " \t "})"})})),
       image_analysis::ProviderError::Kind::SchemaValidation, R"({"description": " \t "})"},
  };
  for (const auto& c : cases) {
    // Without this the events of earlier cases would still be in lines(), which is compared with
    // exactly one message.
    capture.clear();
    server.script(reply_of(c.body));
    auto described = describe();
    ASSERT_FALSE(described.ok()) << c.content;
    EXPECT_EQ(described.error().kind(), c.kind);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "DescribeImage provider response parse failed provider=volcengine_ark "
                           "model=doubao-seed-2-0-lite-260428 provider_content=" +
                           c.content + " error=" + described.error().text()});
  }
  // One request each: there is no repair request.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(ArkProvider, NoLogOutputHoldsTheKeyAProviderEchoes) {
  testing::TraceOutputs outputs;
  const std::string key(kSecret);
  // The caption's excerpt (240 characters) would be cut inside the key, leaving its start
  // readable, were the key not taken out before the cut.
  Json echoed =
      responses_reply(Json::array({message({R"({"description": ")" + std::string(231, 'c') + key +
                                            R"(", "tags": [")" + key + R"("]})"})}));
  // The request id is a provider-controlled text too, so the key is placed there as well as in the
  // caption and the tag.
  echoed["id"] = key;
  server.script(reply_of(echoed));
  ASSERT_TRUE(describe().ok());
  ASSERT_EQ(lines().size(), 1u);
  // The marker "[REDACTED]" has 10 characters, and after 231 letters the 240-character excerpt has
  // room for 9, so it ends in "[REDACTED" followed by the dots. rfind with position 0 tests for a
  // prefix; what follows the tags is left to the last check of the test.
  EXPECT_EQ(lines()[0].rfind("DescribeImage completed provider=volcengine_ark "
                             "model=doubao-seed-2-0-lite-260428 provider_request_id=[REDACTED] "
                             "caption=" +
                                 std::string(231, 'c') + "[REDACTED... tags=[\"[REDACTED]\"]",
                             0),
            0u)
      << lines()[0];
  // The completed event of a score and the parse-failed event of a refused answer.
  server.script(answer(R"({"rating": 3, "rating_reason": "by )" + key + R"("})"));
  EXPECT_TRUE(score().ok());
  server.script(answer("no JSON, only " + key));
  EXPECT_FALSE(describe().ok());
  // The capture is not cleared between the calls, so the three events add up and the final check
  // sees all of them together with the trace outputs.
  EXPECT_EQ(lines().size(), 3u);
  test_support::expect_key_only_redacted(key, capture, outputs);
}

// The number's value counts, not its spelling: 4.0 and 5e0 pass, while 4.5 and the string "4" do
// not. The two large values would wrap to 5 and 4 if cut to 32 bits (4294967300 - 4294967296 = 4),
// so they catch a range check made after narrowing.
TEST_F(ArkProvider, TheRatingMustBeAWholeNumberFromOneToFive) {
  const struct {
    std::string rating;
    int expected;  // 0: refused
  } cases[] = {{"4", 4},           {"4.0", 4},        {"1", 1},   {"5e0", 5},
               {"4.5", 0},         {"\"4\"", 0},      {"0", 0},   {"6", 0},
               {"-4294967291", 0}, {"4294967300", 0}, {"null", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rating);
    capture.clear();
    // The rating is pasted in as raw JSON text, so forms such as 5e0 reach the parser exactly as
    // written.
    server.script(answer(R"({"rating": )" + c.rating + "}"));
    auto scored = score();
    if (c.expected == 0) {
      ASSERT_FALSE(scored.ok());
      EXPECT_EQ(scored.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
      ASSERT_EQ(lines().size(), 1u);
      EXPECT_TRUE(lines()[0].starts_with("ScoreImage provider response parse failed "));
    } else {
      ASSERT_TRUE(scored.ok()) << scored.error().text();
      EXPECT_EQ(scored.value().rating, c.expected);
    }
  }
}

// An unset pointer gives an empty id even though a header is configured and sent. The pointer ""
// means the whole document and "/usage" an object; neither is a string, so both also give an empty
// id without failing the call.
TEST_F(ArkProvider, TheRequestIdComesFromTheJsonPointerOnly) {
  const struct {
    std::optional<std::string> pointer;
    std::string expected;
  } cases[] = {
      {std::nullopt, ""}, {"/id", "resp-021"}, {"/object", "response"}, {"", ""}, {"/usage", ""}};
  for (const auto& c : cases) {
    auto profile = builtin_profile(server.base_url());
    profile.response.provider_request_id_json_pointer = c.pointer;
    // Names the very header that reply_of sends, so a fallback to it would show up as a wrong id
    // in the cases that expect an empty one.
    profile.response.provider_request_id_header = "x-request-id";
    make_provider(profile);
    server.script(answer(R"({"description": "x"})"));
    auto described = describe();
    ASSERT_TRUE(described.ok());
    EXPECT_EQ(described.value().provider_request_id, c.expected) << c.pointer.value_or("unset");
  }
}

TEST_F(ArkProvider, AnalyzeBatchAndModelListKeepTheInterfaceDefaults) {
  constexpr std::string_view kNotSupported =
      "combined image analysis is not supported by this provider driver";
  auto analyzed = run_to_completion(
      provider->analyze_image({{"", "", "", "", "", kSecret}, kImage, "", true, true, false}));
  ASSERT_FALSE(analyzed.ok());
  EXPECT_EQ(analyzed.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(analyzed.error().message(), kNotSupported);

  // Three images, yet the batch is refused as a whole with a single error, not with one result per
  // image.
  const std::vector<image_analysis::BatchImageInput> images(
      3, image_analysis::BatchImageInput{kImage, ""});
  auto batch = run_to_completion(
      provider->batch_analyze_images({{"", "", "", "", "", kSecret}, images, true, true, false}));
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(batch.error().message(), kNotSupported);

  auto models = run_to_completion(provider->list_models(kSecret));
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error().message(), "model discovery is not supported by this provider");
  // Nothing was scripted in this test: all three operations are refused before any request leaves
  // the driver.
  EXPECT_TRUE(server.requests().empty());
}

// The first describe uses up both 503 replies, since a busy answer is tried once more before it
// becomes Transient. The 200 reply that is not JSON is not retried, which makes 2 + 1 = 3
// requests. Unlike a JSON body without a usable answer, neither failure writes an event.
TEST_F(ArkProvider, HttpFailuresPassThroughWithoutAnEvent) {
  server.script(FakeReply::json(503, "busy"));
  server.script(FakeReply::json(503, "busy"));
  EXPECT_EQ(describe().error().kind(), image_analysis::ProviderError::Kind::Transient);
  server.script(FakeReply::json(200, "not json"));
  EXPECT_EQ(describe().error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace orvane::cortex::service::providers::volcengine_ark
