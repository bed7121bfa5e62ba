// The shared task flow over all four drivers, each against a fake server: the gates that stop
// a call before any request (unknown model, a model without structured output, a profile that
// asks for none, a missing credential), and the repair flow (a rejected answer repaired once
// where the dialect repairs, a second rejection ending the call), the one-request batch that
// repairs only its failed items, and the completed and parse-failed events each dialect spells.

#include "service/providers/anthropic_messages/provider.h"
#include "service/providers/openai_chat_compatible/provider.h"
#include "service/providers/openai_codex_oauth/provider.h"
#include "service/providers/volcengine_ark/provider.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"
#include "tests/service/providers/provider_test_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::service::providers::task {
namespace {

using http_util::Json;
using provider_config::ProviderConfig;
using testing::FakeHttpServer;
using testing::FakeReply;
using namespace test_support;

constexpr std::string_view kKey = "sk-conformance-key-4411";
const std::string kRejection = image_analysis::ProviderError::schema_validation().text();

// A scripted reply whose answer object is `answer`, as the driver's service sends it to a
// request under `contract`.
using AnswerReply = std::function<FakeReply(const Json& answer, std::string_view contract)>;

FakeReply json_reply(const Json& body, std::string header, std::string request_id) {
  auto reply = FakeReply::json(200, body.dump());
  reply.headers = {{std::move(header), std::move(request_id)}};
  return reply;
}

FakeReply chat_answer(const Json& answer, std::string_view) {
  return json_reply(
      Json{{"id", "chatcmpl-1"},
           {"choices", Json::array({Json{{"index", 0},
                                         {"finish_reason", "stop"},
                                         {"message", Json{{"role", "assistant"},
                                                          {"content", answer.dump()}}}}})}},
      "x-request-id", "req-1");
}

FakeReply anthropic_answer(const Json& answer, std::string_view contract) {
  return json_reply(
      Json{{"content",
            Json::array({Json{
                {"id", "toolu_1"}, {"input", answer}, {"name", contract}, {"type", "tool_use"}}})},
           {"id", "msg_1"},
           {"type", "message"}},
      "request-id", "req-1");
}

FakeReply ark_answer(const Json& answer, std::string_view) {
  return json_reply(
      Json{{"id", "req-1"},
           {"output",
            Json::array({Json{{"type", "message"},
                              {"content", Json::array({Json{{"type", "output_text"},
                                                            {"text", answer.dump()}}})}}})}},
      "x-request-id", "ignored");
}

FakeReply codex_answer(const Json& answer, std::string_view) {
  return openai_codex_oauth::test::streamed_answer(answer);
}

// One driver as the table runs it.
struct Driver {
  std::string name;
  std::function<ProviderConfig(const std::string& base_url)> profile;
  std::function<std::shared_ptr<image_analysis::ImageAnalysisProvider>(
      ProviderConfig, const FakeHttpServer& tokens)>
      make;
  AnswerReply reply;
  std::string credential;
  std::string_view log_target;
  std::string model;               // the default model
  std::string text_only_model;     // a catalogue model without structured output
  std::string missing_credential;  // the refusal of a call without credential
  // The task the repair flow runs: analyze, or describe where the driver offers no analysis.
  bool analyzes;
  bool repairs;
  bool quotes_answer;  // the repair request carries the rejected answer itself
  std::string parse_failed;
  bool logs_completed;
  // The one-request batch: whether the driver offers it, repairs its failed items, and how
  // its events tell the attempt (no attempt: it logs no batch events).
  bool batches;
  bool repairs_batch;
  std::optional<std::pair<std::string, std::string>> batch_attempts;
  bool logs_batch_retry;
};

template <typename Provider>
std::shared_ptr<image_analysis::ImageAnalysisProvider> plain(ProviderConfig profile,
                                                             const FakeHttpServer&) {
  return std::make_shared<Provider>(std::move(profile), http_util::build_http_client().value());
}

std::vector<Driver> drivers() {
  const std::string codex_credential = openai_codex_oauth::test::credential(
      "at-conformance", "rt-conformance", openai_codex_oauth::test::now_seconds() + 3600);
  return {
      {"chat",
       [](const std::string& base) {
         auto profile = test_profile("test_chat", "openai_chat_compatible", base,
                                     "/v1/chat/completions", "vision-1");
         profile.response.provider_request_id_header = "x-request-id";
         return profile;
       },
       plain<openai_chat_compatible::OpenAiChatCompatibleProvider>, chat_answer, std::string(kKey),
       openai_chat_compatible::kLogTarget, "vision-1", "text-only",
       "bearer provider called without a credential", true, true, true,
       " provider response parse failed", true, true, true, std::pair{"0", "1"}, true},
      {"anthropic",
       [](const std::string& base) {
         auto profile = test_profile("test_anthropic", "anthropic_messages", base, "/v1/messages",
                                     "claude-vision");
         profile.auth.type = "api_key_header";
         profile.response.provider_request_id_header = "request-id";
         return profile;
       },
       plain<anthropic_messages::AnthropicMessagesProvider>, anthropic_answer, std::string(kKey),
       anthropic_messages::kLogTarget, "claude-vision", "text-only",
       "api_key_header provider called without a credential", true, true, false,
       " provider response parse failed", true, true, true, std::pair{"false", "true"}, false},
      {"ark",
       [](const std::string& base) {
         auto profile = test_profile("test_ark", "volcengine_ark_responses", base,
                                     "/api/v3/responses", "ark-vision");
         profile.structured_output.mode = "json_schema";
         profile.response.provider_request_id_json_pointer = "/id";
         return profile;
       },
       plain<volcengine_ark::VolcengineArkProvider>, ark_answer, std::string(kKey),
       volcengine_ark::kLogTarget, "ark-vision", "text-only",
       "bearer provider called without a credential", false, false, false,
       " provider response parse failed", true, false, false, std::nullopt, false},
      {"codex",
       [](const std::string& base) { return openai_codex_oauth::test::codex_profile(base); },
       [](ProviderConfig profile, const FakeHttpServer& tokens) {
         return std::make_shared<openai_codex_oauth::OpenAiCodexOAuthProvider>(
             std::move(profile), openai_codex_oauth::codex_oauth_settings_for(tokens.base_url()),
             http_util::build_http_client().value());
       },
       codex_answer, codex_credential, openai_codex_oauth::kLogTarget, "codex-1", "codex-text",
       "OpenAI Codex OAuth provider called without a credential profile", true, false, false,
       " Codex OAuth response parse failed", false, true, false, std::nullopt, false},
  };
}

class TaskConformance : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    rebuild([](ProviderConfig&) {});
  }

  void rebuild(const std::function<void(ProviderConfig&)>& change) {
    ProviderConfig profile = GetParam().profile(api_.base_url());
    change(profile);
    provider_ = GetParam().make(std::move(profile), tokens_);
  }

  image_analysis::ProviderResult<image_analysis::ImageUnderstanding> describe(
      std::string_view model, std::optional<std::string_view> credential) {
    image_analysis::DescribeImageParams params;
    params.model_id = model;
    params.image = kImage;
    params.credential = credential;
    return run(provider_->describe_image(params));
  }

  // The driver's repair-flow task: the caption of its result, or its error.
  image_analysis::ProviderResult<std::string> caption() {
    const std::string& credential = GetParam().credential;
    if (!GetParam().analyzes) {
      auto described = describe("", credential);
      if (!described.ok()) return described.error();
      return described.value().caption;
    }
    image_analysis::AnalyzeImageParams params;
    params.image = kImage;
    params.credential = credential;
    params.include_understanding = true;
    params.include_rating = true;
    auto analyzed = run(provider_->analyze_image(params));
    if (!analyzed.ok()) return analyzed.error();
    return analyzed.value().understanding->caption;
  }

  std::string_view contract() const {
    return GetParam().analyzes ? image_analysis::kAnalysisContractName
                               : image_analysis::kUnderstandingContractName;
  }
  std::string task() const { return GetParam().analyzes ? "AnalyzeImage" : "DescribeImage"; }
  std::vector<std::string> lines() { return capture_.messages_for(GetParam().log_target); }
  std::string opening(std::string_view spelling) const {
    return task() + std::string(spelling) + " provider=" + profile_id() +
           " model=" + GetParam().model + " ";
  }
  std::string profile_id() const { return GetParam().profile("").provider_id; }

  logging::LogCapture capture_;
  FakeHttpServer api_;
  FakeHttpServer tokens_;
  std::shared_ptr<image_analysis::ImageAnalysisProvider> provider_;
};

TEST_P(TaskConformance, TheGatesStopACallBeforeAnyRequest) {
  const Driver& driver = GetParam();
  const std::string failing_closed = "; failing closed";
  const struct {
    std::string mode;  // the profile's structured-output mode; empty keeps the driver's
    std::string model;
    bool with_credential;
    image_analysis::ProviderError::Kind kind;
    std::string message;
  } cases[] = {
      {"", "no-such-model", true, image_analysis::ProviderError::Kind::UnknownModel, ""},
      {"", " " + driver.model, true, image_analysis::ProviderError::Kind::UnknownModel, ""},
      {"", driver.text_only_model, true, image_analysis::ProviderError::Kind::Upstream,
       "selected model does not support structured output" + failing_closed},
      {"none", "", true, image_analysis::ProviderError::Kind::Upstream,
       "provider config does not request structured output" + failing_closed},
      // The model gates come before the credential's.
      {"", "no-such-model", false, image_analysis::ProviderError::Kind::UnknownModel, ""},
      {"", "", false, image_analysis::ProviderError::Kind::Upstream, driver.missing_credential},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(driver.name + " mode=" + c.mode + " model=" + c.model);
    rebuild([&](ProviderConfig& profile) {
      if (!c.mode.empty()) profile.structured_output.mode = c.mode;
    });
    const auto failed =
        describe(c.model, c.with_credential ? std::optional<std::string_view>(driver.credential)
                                            : std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), c.kind);
    EXPECT_EQ(failed.error().message(), c.message);
  }
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_TRUE(tokens_.requests().empty());
  EXPECT_TRUE(lines().empty());
}

// Rejected for its empty caption; its note marks where the answer is quoted back.
const Json kBlank = {
    {"description", ""}, {"tags", Json::array()}, {"rating", 3}, {"note", "first-answer-7"}};
const Json kGood = {{"description", "A red kite"}, {"tags", {"bird"}}, {"rating", 4}};

TEST_P(TaskConformance, ARejectedAnswerIsRepairedOnceWhereTheDialectRepairs) {
  const Driver& driver = GetParam();
  api_.script(driver.reply(kBlank, contract()));
  api_.script(driver.reply(kGood, contract()));
  const auto answered = caption();
  const auto sent = api_.requests();
  const auto logged = lines();
  if (!driver.repairs) {
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with(opening(driver.parse_failed))) << logged[0];
    EXPECT_TRUE(logged[0].ends_with(" error=" + kRejection)) << logged[0];
    return;
  }
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(answered.value(), "A red kite");
  ASSERT_EQ(sent.size(), 2u);
  // The repair request quotes the rejection, and (where the dialect says) the rejected answer;
  // the first request carried neither.
  EXPECT_EQ(sent[0].body.find(kRejection), std::string::npos);
  EXPECT_NE(sent[1].body.find(kRejection), std::string::npos) << sent[1].body;
  EXPECT_EQ(sent[0].body.find("first-answer-7"), std::string::npos);
  EXPECT_EQ(sent[1].body.find("first-answer-7") != std::string::npos, driver.quotes_answer)
      << sent[1].body;
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[0].starts_with(opening(driver.parse_failed))) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" error=" + kRejection + " schema_repair_attempt=0"))
      << logged[0];
  EXPECT_EQ(logged[1], task() + " retrying after schema validation failure provider=" +
                           profile_id() + " model=" + driver.model + " schema_repair_attempt=1");
  EXPECT_TRUE(logged[2].starts_with(opening(" completed") + "provider_request_id=req-1 "))
      << logged[2];
  EXPECT_TRUE(logged[2].ends_with(" schema_repair_attempt=1")) << logged[2];
}

TEST_P(TaskConformance, ASecondRejectionEndsTheCallWithItsParseError) {
  const Driver& driver = GetParam();
  api_.script(driver.reply(kBlank, contract()));
  api_.script(driver.reply(Json{{"tags", Json::array()}}, contract()));
  const auto answered = caption();
  ASSERT_FALSE(answered.ok());
  const auto logged = lines();
  const std::size_t attempts = driver.repairs ? 2 : 1;
  EXPECT_EQ(api_.requests().size(), attempts);
  ASSERT_EQ(logged.size(), driver.repairs ? 3u : 1u);
  EXPECT_TRUE(logged.back().starts_with(opening(driver.parse_failed))) << logged.back();
  if (!driver.repairs) {
    EXPECT_EQ(answered.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
    return;
  }
  // The repair's own rejection is the call's error: a flat answer without its description.
  EXPECT_EQ(answered.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_EQ(answered.error().message(), "provider response did not contain description");
  EXPECT_TRUE(
      logged.back().ends_with(" error=" + answered.error().text() + " schema_repair_attempt=1"))
      << logged.back();
}

TEST_P(TaskConformance, AnAcceptedAnswerIsLoggedWhereTheDialectLogsIt) {
  const Driver& driver = GetParam();
  api_.script(driver.reply(kGood, contract()));
  const auto answered = caption();
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(answered.value(), "A red kite");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), driver.logs_completed ? 1u : 0u);
  if (logged.empty()) return;
  EXPECT_TRUE(logged[0].starts_with(opening(" completed") + "provider_request_id=req-1 caption="))
      << logged[0];
  for (const auto& event : capture_.events())
    EXPECT_EQ(event.message.find(kKey), std::string::npos) << event.message;
}

Json batch_results(const Json& results) { return Json{{"results", results}}; }

TEST_P(TaskConformance, ABatchRepairsOnlyItsFailedItemsWhereTheDialectRepairs) {
  const Driver& driver = GetParam();
  const auto contract = image_analysis::kBatchContractName;
  api_.script(driver.reply(
      batch_results(Json::array({Json{{"index", 0}, {"description", "a"}, {"rating", 1}}})),
      contract));
  api_.script(driver.reply(
      batch_results(Json::array({Json{{"index", 1}, {"description", "b"}, {"rating", 2}}})),
      contract));
  const std::vector<image_analysis::BatchImageInput> images = {{kImage, ""}, {kImage, ""}};
  image_analysis::BatchAnalyzeParams params;
  params.images = images;
  params.credential = driver.credential;
  params.include_understanding = true;
  params.include_rating = true;
  const auto batch = run(provider_->batch_analyze_images(params));
  const auto sent = api_.requests();
  const auto logged = lines();
  if (!driver.batches) {
    ASSERT_FALSE(batch.ok());
    EXPECT_TRUE(sent.empty());
    return;
  }
  if (!driver.repairs_batch) {
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(logged.size(), driver.batch_attempts ? 1u : 0u);
    return;
  }
  ASSERT_TRUE(batch.ok()) << batch.error().text();
  ASSERT_EQ(batch.value().results.size(), 2u);
  EXPECT_EQ(batch.value().results[0].understanding->caption, "a");
  EXPECT_EQ(batch.value().results[1].understanding->caption, "b");
  ASSERT_EQ(sent.size(), 2u);
  // Only the omitted index is named in the repair, as a JSON string in the body.
  EXPECT_EQ(sent[0].body.find(R"(index 1\nbad_json)"), std::string::npos);
  EXPECT_NE(sent[1].body.find(R"(index 1\nbad_json: null\nerror: )"), std::string::npos)
      << sent[1].body;
  EXPECT_EQ(sent[1].body.find(R"(index 0\nbad_json)"), std::string::npos);
  ASSERT_TRUE(driver.batch_attempts);
  const auto& [first, repair] = *driver.batch_attempts;
  ASSERT_EQ(logged.size(), driver.logs_batch_retry ? 3u : 2u);
  const std::string opening =
      " provider=" + profile_id() + " model=" + driver.model + " provider_content=";
  EXPECT_TRUE(
      logged.front().starts_with("BatchAnalyzeImage provider response parse failed" + opening))
      << logged.front();
  EXPECT_TRUE(logged.front().ends_with(" failed_indices=[1] schema_repair_attempt=" + first))
      << logged.front();
  if (driver.logs_batch_retry) {
    EXPECT_EQ(logged[1],
              "BatchAnalyzeImage retrying failed items after schema validation failure provider=" +
                  profile_id() + " model=" + driver.model + " schema_repair_attempt=" + repair +
                  " failed_indices=[1]");
  }
  EXPECT_TRUE(logged.back().starts_with("BatchAnalyzeImage completed provider=" + profile_id() +
                                        " model=" + driver.model +
                                        " provider_request_id=req-1 items=2 provider_content="))
      << logged.back();
  EXPECT_TRUE(logged.back().ends_with(" schema_repair_attempt=" + repair)) << logged.back();
}

INSTANTIATE_TEST_SUITE_P(AllDrivers, TaskConformance, ::testing::ValuesIn(drivers()),
                         [](const ::testing::TestParamInfo<Driver>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace orvane::cortex::service::providers::task
