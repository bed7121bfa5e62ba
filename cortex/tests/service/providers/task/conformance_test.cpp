// The shared task flow over every served driver, each against a fake server: the gates that
// stop a call before any request (unknown model, a model without structured output, a profile
// that asks for none, a missing credential, an image that is empty or cannot be read), the
// credential the call was given on every request, the repair flow (a rejected answer repaired
// once where the dialect repairs, a second rejection ending the call), the one-request batch
// that repairs only its failed items, and the completed and parse-failed events each dialect
// spells. What a row expects follows from its dialect's own traits, so a dialect with any mix
// of them is a row; every dialect the driver table serves must have one.

#include "service/provider_config/driver_table.h"
#include "service/providers/openai_codex_oauth/sse_stream.h"
#include "service/providers/task/dialect_provider.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"
#include "tests/service/providers/provider_test_fixture.h"

// Every driver folder's dialect.h, as the build found the folders.
#include "driver_dialects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <typeindex>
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

// An error as a failed expectation shows it: its kind by name and its message.
std::string shown(const image_analysis::ProviderError& error) {
  return ::testing::PrintToString(error.kind()) + ": " + error.message();
}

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

// A scripted reply's body as the dialect's send reads it.
Json json_body(const FakeReply& reply) {
  std::string body;
  for (const auto& chunk : reply.chunks) body += chunk;
  return Json::parse(body);
}

Json codex_stream_body(const FakeReply& reply) {
  openai_codex_oauth::CodexStreamReader reader;
  for (const auto& chunk : reply.chunks) {
    if (auto end = reader.push(chunk)) return end->value();
  }
  return reader.finish().value();
}

using Maker =
    std::function<std::shared_ptr<TaskProvider>(ProviderConfig, const FakeHttpServer& tokens)>;

// The dialect a row runs and how its provider is built.
struct DialectOfRow {
  std::type_index type = typeid(void);
  Maker make;
};

template <typename DriverDialect>
DialectOfRow plain() {
  return {typeid(DriverDialect), [](ProviderConfig profile, const FakeHttpServer&) {
            return std::make_shared<DialectProvider<DriverDialect>>(
                std::move(profile), http_util::build_http_client().value());
          }};
}

// The header and value that carry a row's credential on the wire.
struct WireCredential {
  std::string header;
  std::string value;
};

// One driver as the table runs it: how to reach it and what its service sends back. What its
// dialect does (which tasks repair, whether it analyses and batches, how its events are spelt)
// is read from the dialect's own traits.
struct Driver {
  std::string name;
  DialectOfRow dialect;
  std::function<ProviderConfig(const std::string& base_url)> profile;
  AnswerReply reply;
  std::function<Json(const FakeReply&)> body = json_body;
  std::string credential;
  WireCredential on_wire;          // on every request the call sends
  std::string model;               // the default model
  std::string text_only_model;     // a catalogue model without structured output
  std::string missing_credential;  // the refusal of a call without credential
  bool quotes_answer = false;      // the repair request carries the rejected answer itself
};

void PrintTo(const Driver& driver, std::ostream* out) { *out << driver.name; }

std::vector<Driver> drivers() {
  const std::string codex_credential = openai_codex_oauth::test::credential(
      "at-conformance", "rt-conformance", openai_codex_oauth::test::now_seconds() + 3600);
  const WireCredential bearer_key{"authorization", "Bearer " + std::string(kKey)};
  return {
      {.name = "chat",
       .dialect = plain<openai_chat_compatible::ChatDialect>(),
       .profile =
           [](const std::string& base) {
             auto profile = test_profile("test_chat", "openai_chat_compatible", base,
                                         "/v1/chat/completions", "vision-1");
             profile.response.provider_request_id_header = "x-request-id";
             return profile;
           },
       .reply = chat_answer,
       .credential = std::string(kKey),
       .on_wire = bearer_key,
       .model = "vision-1",
       .text_only_model = "text-only",
       .missing_credential = "bearer provider called without a credential",
       .quotes_answer = true},
      {.name = "anthropic",
       .dialect = plain<anthropic_messages::AnthropicDialect>(),
       .profile =
           [](const std::string& base) {
             auto profile = test_profile("test_anthropic", "anthropic_messages", base,
                                         "/v1/messages", "claude-vision");
             profile.auth.type = "api_key_header";
             profile.response.provider_request_id_header = "request-id";
             return profile;
           },
       .reply = anthropic_answer,
       .credential = std::string(kKey),
       .on_wire = {"x-api-key", std::string(kKey)},
       .model = "claude-vision",
       .text_only_model = "text-only",
       .missing_credential = "api_key_header provider called without a credential"},
      {.name = "ark",
       .dialect = plain<volcengine_ark::ArkDialect>(),
       .profile =
           [](const std::string& base) {
             auto profile = test_profile("test_ark", "volcengine_ark_responses", base,
                                         "/api/v3/responses", "ark-vision");
             profile.structured_output.mode = "json_schema";
             profile.response.provider_request_id_json_pointer = "/id";
             return profile;
           },
       .reply = ark_answer,
       .credential = std::string(kKey),
       .on_wire = bearer_key,
       .model = "ark-vision",
       .text_only_model = "text-only",
       .missing_credential = "bearer provider called without a credential"},
      {.name = "codex",
       .dialect = {typeid(openai_codex_oauth::CodexDialect),
                   [](ProviderConfig profile, const FakeHttpServer& tokens) {
                     return std::make_shared<DialectProvider<openai_codex_oauth::CodexDialect>>(
                         std::move(profile), http_util::build_http_client().value(),
                         openai_codex_oauth::codex_oauth_settings_for(tokens.base_url()));
                   }},
       .profile =
           [](const std::string& base) { return openai_codex_oauth::test::codex_profile(base); },
       .reply = codex_answer,
       .body = codex_stream_body,
       .credential = codex_credential,
       .on_wire = {"authorization", "Bearer at-conformance"},
       .model = "codex-1",
       .text_only_model = "codex-text",
       .missing_credential = "OpenAI Codex OAuth provider called without a credential profile"},
  };
}

// The dialect of every row the driver table serves, with its name as the table writes it.
std::vector<std::pair<std::type_index, std::string_view>> served_dialects() {
  std::vector<std::pair<std::type_index, std::string_view>> served;
#define ORVANE_SERVED_DIALECT(word, dialect, prefix, entries) \
  served.emplace_back(typeid(dialect), #dialect);
#define ORVANE_UNSERVED_DIALECT(word, entries)
  ORVANE_PROVIDER_DRIVERS(ORVANE_SERVED_DIALECT, ORVANE_UNSERVED_DIALECT)
#undef ORVANE_SERVED_DIALECT
#undef ORVANE_UNSERVED_DIALECT
  return served;
}

TEST(ConformanceTable, EveryServedDialectHasARow) {
  const auto rows = drivers();
  for (const auto& [type, name] : served_dialects()) {
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [&](const Driver& row) { return row.dialect.type == type; }))
        << "the driver table serves " << name << ", which has no row in this conformance table";
  }
}

class TaskConformance : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    rebuild([](ProviderConfig&) {});
  }

  void rebuild(const std::function<void(ProviderConfig&)>& change) {
    ProviderConfig profile = GetParam().profile(api_.base_url());
    change(profile);
    provider_ = GetParam().dialect.make(std::move(profile), tokens_);
  }

  // Whatever the test sent, each request carried the call's credential.
  void TearDown() override {
    const WireCredential& expected = GetParam().on_wire;
    for (const auto& request : api_.requests()) {
      EXPECT_EQ(request.header(expected.header), expected.value)
          << request.method << " " << request.target << " without the call's credential";
    }
  }

  image_analysis::ProviderResult<image_analysis::ImageUnderstanding> describe(
      std::string_view model, std::optional<std::string_view> credential,
      std::string_view image = kImage) {
    image_analysis::DescribeImageParams params;
    params.model_id = model;
    params.image = image;
    params.credential = credential;
    return run(provider_->describe_image(params));
  }

  // The driver's repair-flow task: the caption of its result, or its error.
  image_analysis::ProviderResult<std::string> caption() {
    const std::string& credential = GetParam().credential;
    if (!analyzes()) {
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

  const Dialect& dialect() const { return provider_->dialect(); }
  const DialectTraits& traits() const { return dialect().traits(); }
  bool analyzes() const { return traits().analyzes; }
  // Whether the repair-flow task repairs: analyze where the dialect analyses, else describe.
  bool repairs() const { return analyzes() ? traits().repairs.analyze : traits().repairs.describe; }
  std::string parse_failed() const { return std::string(traits().events.parse_failed.value()); }
  std::string completed() const { return std::string(traits().events.completed.value()); }

  std::string_view contract() const {
    return analyzes() ? image_analysis::kAnalysisContractName
                      : image_analysis::kUnderstandingContractName;
  }
  std::string task() const { return analyzes() ? "AnalyzeImage" : "DescribeImage"; }
  std::vector<std::string> lines() { return capture_.messages_for(traits().log_target); }
  std::string opening(std::string_view spelling) const {
    return task() + std::string(spelling) + " provider=" + profile_id() +
           " model=" + GetParam().model + " ";
  }
  std::string profile_id() const { return GetParam().profile("").provider_id; }
  // The parse-failed event of the first reply, naming the reply's request id where the
  // dialect's event does.
  void expect_parse_failed_line(const std::string& line) const {
    EXPECT_TRUE(line.starts_with(opening(parse_failed()))) << line;
    EXPECT_EQ(line.find(" provider_request_id=req-1 ") != std::string::npos,
              traits().events.parse_failed_request_id)
        << line;
  }

  logging::LogCapture capture_;
  FakeHttpServer api_;
  FakeHttpServer tokens_;
  std::shared_ptr<TaskProvider> provider_;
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
    std::string_view image = kImage;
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
      {"", "", true, image_analysis::ProviderError::Kind::Upstream,
       "could not decode image for provider upload", "ab"},
      {"", "", true, image_analysis::ProviderError::Kind::Upstream, "image bytes are empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(driver.name + " mode=" + c.mode + " model=" + c.model +
                 " image=" + std::string(c.image));
    rebuild([&](ProviderConfig& profile) {
      if (!c.mode.empty()) profile.structured_output.mode = c.mode;
    });
    const auto failed = describe(
        c.model,
        c.with_credential ? std::optional<std::string_view>(driver.credential) : std::nullopt,
        c.image);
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
  if (!repairs()) {
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_EQ(logged.size(), 1u);
    expect_parse_failed_line(logged[0]);
    EXPECT_TRUE(logged[0].ends_with(" error=" + kRejection)) << logged[0];
    return;
  }
  ASSERT_TRUE(answered.ok()) << shown(answered.error());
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
  expect_parse_failed_line(logged[0]);
  EXPECT_TRUE(logged[0].ends_with(" error=" + kRejection + " schema_repair_attempt=0"))
      << logged[0];
  EXPECT_EQ(logged[1], task() + " retrying after schema validation failure provider=" +
                           profile_id() + " model=" + driver.model + " schema_repair_attempt=1");
  EXPECT_TRUE(logged[2].starts_with(opening(completed()) + "provider_request_id=req-1 "))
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
  const std::size_t attempts = repairs() ? 2 : 1;
  EXPECT_EQ(api_.requests().size(), attempts);
  ASSERT_EQ(logged.size(), repairs() ? 3u : 1u);
  EXPECT_TRUE(logged.back().starts_with(opening(parse_failed()))) << logged.back();
  if (!repairs()) {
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
  ASSERT_TRUE(answered.ok()) << shown(answered.error());
  EXPECT_EQ(answered.value(), "A red kite");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), traits().events.completed ? 1u : 0u);
  if (logged.empty()) return;
  EXPECT_TRUE(logged[0].starts_with(opening(completed()) + "provider_request_id=req-1 caption="))
      << logged[0];
  for (const auto& event : capture_.events())
    EXPECT_EQ(event.message.find(kKey), std::string::npos) << event.message;
}

Json batch_results(const Json& results) { return Json{{"results", results}}; }

// Each task the dialect offers sends one request; the teardown finds the credential on each.
TEST_P(TaskConformance, EveryTaskSendsTheCallsCredential) {
  const Driver& driver = GetParam();
  const std::optional<std::string_view> credential = driver.credential;
  api_.script(driver.reply(kGood, image_analysis::kUnderstandingContractName));
  const auto described = describe("", credential);
  EXPECT_TRUE(described.ok()) << shown(described.error());
  api_.script(driver.reply(kGood, image_analysis::kRatingContractName));
  image_analysis::ScoreImageParams score;
  score.image = kImage;
  score.credential = credential;
  const auto scored = run(provider_->score_image(score));
  EXPECT_TRUE(scored.ok()) << shown(scored.error());
  std::size_t tasks = 2;
  if (analyzes()) {
    api_.script(driver.reply(kGood, image_analysis::kAnalysisContractName));
    const auto analysed_caption = caption();
    EXPECT_TRUE(analysed_caption.ok()) << shown(analysed_caption.error());
    api_.script(driver.reply(
        batch_results(Json::array({Json{{"index", 0}, {"description", "a"}, {"rating", 1}},
                                   Json{{"index", 1}, {"description", "b"}, {"rating", 2}}})),
        image_analysis::kBatchContractName));
    const std::vector<image_analysis::BatchImageInput> images = {{kImage, ""}, {kImage, ""}};
    image_analysis::BatchAnalyzeParams batch;
    batch.images = images;
    batch.credential = credential;
    batch.include_understanding = true;
    batch.include_rating = true;
    const auto analysed = run(provider_->batch_analyze_images(batch));
    EXPECT_TRUE(analysed.ok()) << shown(analysed.error());
    tasks += 2;
  }
  EXPECT_EQ(api_.requests().size(), tasks);
}

TEST_P(TaskConformance, ABatchRepairsOnlyItsFailedItemsWhereTheDialectRepairs) {
  const Driver& driver = GetParam();
  const auto contract = image_analysis::kBatchContractName;
  const FakeReply first_reply = driver.reply(
      batch_results(Json::array({Json{{"index", 0}, {"description", "a"}, {"rating", 1}}})),
      contract);
  api_.script(first_reply);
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
  if (!analyzes()) {
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().message(),
              "combined image analysis is not supported by this provider driver");
    EXPECT_TRUE(sent.empty());
    return;
  }
  const auto& events = traits().events;
  if (!traits().repairs.batch) {
    // The call ends with the first failure the dialect's batch reader finds in the reply.
    const Json read = driver.body(first_reply);
    const std::uint64_t all[] = {0, 1};
    const auto parse = dialect().read_batch(
        read, dialect().stamp({http_util::HeaderMap(first_reply.headers), read, {}}, driver.model),
        2, all, {true, true}, dialect().content_excerpt(read));
    ASSERT_FALSE(parse.failures.empty());
    const auto& expected = parse.failures.front().error;
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().kind(), expected.kind());
    EXPECT_EQ(batch.error().message(), expected.message());
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(logged.size(), events.batch_events ? 1u : 0u);
    return;
  }
  ASSERT_TRUE(batch.ok()) << shown(batch.error());
  ASSERT_EQ(batch.value().results.size(), 2u);
  EXPECT_EQ(batch.value().results[0].understanding->caption, "a");
  EXPECT_EQ(batch.value().results[1].understanding->caption, "b");
  ASSERT_EQ(sent.size(), 2u);
  // Only the omitted index is named in the repair, as a JSON string in the body.
  EXPECT_EQ(sent[0].body.find(R"(index 1\nbad_json)"), std::string::npos);
  EXPECT_NE(sent[1].body.find(R"(index 1\nbad_json: null\nerror: )"), std::string::npos)
      << sent[1].body;
  EXPECT_EQ(sent[1].body.find(R"(index 0\nbad_json)"), std::string::npos);
  ASSERT_TRUE(events.batch_events);
  const std::string first(events.batch_first_attempt);
  const std::string repair(events.batch_repair_attempt);
  ASSERT_EQ(logged.size(), events.batch_retry ? 3u : 2u);
  const std::string opening =
      " provider=" + profile_id() + " model=" + driver.model + " provider_content=";
  EXPECT_TRUE(
      logged.front().starts_with("BatchAnalyzeImage provider response parse failed" + opening))
      << logged.front();
  EXPECT_TRUE(logged.front().ends_with(" failed_indices=[1] schema_repair_attempt=" + first))
      << logged.front();
  if (events.batch_retry) {
    EXPECT_EQ(logged[1], std::string(*events.batch_retry) + " provider=" + profile_id() +
                             " model=" + driver.model + " schema_repair_attempt=" + repair +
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
