// The Codex provider against fake API and token servers: the request on the wire, the JSON
// and event-stream replies, a stream that stalls after its completion or closes mid-way, the
// order in which a task fails, the batch and the model list, and a scan proving that no token
// reaches an error text or a log line.

#include "logging/logging.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/openai_codex_oauth/dialect.h"
#include "service/providers/task/dialect_provider.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::openai_codex_oauth::test {
namespace {

using namespace std::chrono_literals;

// Runs the real provider and HTTP client against two local servers, one for the API and one for
// tokens. A test scripts replies, runs a task to its end, then checks the result and the requests
// the servers recorded.
class CodexProvider : public ::testing::Test {
 protected:
  CodexProvider() { rebuild(codex_profile(api_.base_url())); }

  // Builds a whole new provider, dialect included, so token profiles cached by the previous one
  // are gone. The servers stay, and with them their scripts and recorded requests.
  void rebuild(ProviderConfig profile) {
    provider_ = std::make_unique<task::DialectProvider<CodexDialect>>(
        std::move(profile), http_util::build_http_client().value(),
        codex_oauth_settings_for(token_server_.base_url()));
  }

  // An empty model leaves the choice to the profile's default, codex-1. Without a credential the
  // parameter keeps its initial value, which is not the same as passing an empty text.
  image_analysis::ProviderResult<image_analysis::ImageUnderstanding> describe(
      const std::optional<std::string>& credential, std::string_view model = "") {
    image_analysis::DescribeImageParams params;
    params.model_id = model;
    params.image = kImage;
    if (credential) params.credential = *credential;
    return run_to_completion(provider_->describe_image(params));
  }

  // The servers are declared before the provider, so they are running when the constructor asks
  // for their URLs and are destroyed only after the provider is gone.
  testing::FakeHttpServer api_;
  testing::FakeHttpServer token_server_;
  std::unique_ptr<task::DialectProvider<CodexDialect>> provider_;
  // The hour of remaining life keeps the token server out of tests that are not about refreshing.
  // The account differs from the fixture's default acct-1, so a header with acct-7 can only come
  // from this credential.
  const std::string fresh_ = credential("at-live", "rt-live", now_seconds() + 3600, "acct-7");
};

// The token server has no script here, and the final check shows it was never contacted. The
// caption also proves that the two deltas were joined, because the completed event carries no
// text.
TEST_F(CodexProvider, DescribeStreamsOneResponsesCallWithTheProfilesTokenAndAccount) {
  api_.script(streamed_answer({{"description", "A red kite"}, {"tags", {"bird"}}}));
  const auto described = describe(fresh_);
  ASSERT_TRUE(described.ok()) << described.error().text() << " " << described.error().message();
  EXPECT_EQ(described.value().caption, "A red kite");
  EXPECT_EQ(described.value().tags, std::vector<std::string>{"bird"});
  EXPECT_EQ(described.value().model, "codex-1");
  EXPECT_EQ(described.value().provider_request_id, "req-1");
  EXPECT_EQ(described.value().usage.total_tokens, 120);

  const auto sent = api_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/backend-api/codex/responses");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-live");
  EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-7");
  EXPECT_EQ(sent[0].header("OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body.at("model"), "codex-1");
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(body.at("data_collection"), "deny");
  EXPECT_EQ(body.at("text").at("format").at("name"), "orvane_image_understanding");
  // Input 0 is the system message and input 1 the user message, whose content 0 is the prompt text
  // and content 1 the image.
  EXPECT_EQ(body.at("input").at(1).at("content").at(1).at("image_url"), kImageUrl);
  // The profile sets a default temperature of 0.2, yet this driver does not send it.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_TRUE(token_server_.requests().empty());
}

// The content type decides how the body is read: a JSON type, matched without regard to case or
// parameters, makes the whole body the final response, with no events needed. The usage key
// prompt_tokens is accepted as the input count, here 7.
TEST_F(CodexProvider, AJsonReplyIsTakenAsTheFinalResponse) {
  auto reply =
      testing::FakeReply::json(200, Json{{"id", "resp_json"},
                                         {"output_text", R"({"rating": 4, "reasons": "sharp"})"},
                                         {"usage", {{"prompt_tokens", 7}}}}
                                        .dump());
  reply.content_type = "Application/JSON; charset=utf-8";
  api_.script(std::move(reply));
  image_analysis::ScoreImageParams params;
  params.image = kImage;
  params.credential = fresh_;
  const auto rated = run_to_completion(provider_->score_image(params));
  ASSERT_TRUE(rated.ok()) << rated.error().message();
  EXPECT_EQ(rated.value().rating, 4);
  EXPECT_EQ(rated.value().reasons, "sharp");
  EXPECT_EQ(rated.value().usage.input_tokens, 7);
}

TEST_F(CodexProvider, AStreamThatStallsAfterItsCompletionReturnsAtOnce) {
  auto reply = streamed_answer({{"description", "d"}});
  // The first chunk holds both the text and the completion, so the task has all it needs before
  // the 30 second delay. A reader that waited for the end of the body would miss the 5 second
  // limit below.
  reply.chunks = {
      delta(R"({"description": "prompt"})") + completed(Json{{"id", "r"}, {"status", "completed"}}),
      delta("never read")};
  reply.chunk_delay = 30s;
  api_.script(std::move(reply));
  const auto started = std::chrono::steady_clock::now();
  const auto described = describe(fresh_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(described.ok()) << described.error().message();
  EXPECT_EQ(described.value().caption, "prompt");
}

// Two ways to lose the ending are told apart by message: a connection cut after the first delta is
// a read failure, while a body that ends properly without a completed event is reported as a
// stream that never completed.
TEST_F(CodexProvider, AStreamThatClosesMidWayOrEndsUnfinishedFails) {
  auto cut = streamed_answer({{"description", "d"}});
  cut.cut_after_chunks = 1;
  api_.script(std::move(cut));
  const auto closed = describe(fresh_);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_TRUE(closed.error().message().starts_with("Codex response stream read failed: "))
      << closed.error().message();

  auto unfinished = streamed_answer({{"description", "d"}});
  unfinished.chunks.pop_back();  // deltas, no completed response
  api_.script(std::move(unfinished));
  const auto ended = describe(fresh_);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "Codex SSE stream ended without a completed response.");
}

// The unreadable credential is the same in each case, so the error shows which check ran first. "
// codex-1" is unknown because the id is not trimmed, codex-text fails the structured output gate,
// and only the empty model, which falls back to the default, gets as far as parsing the
// credential.
TEST_F(CodexProvider, ATaskChecksModelGateAndImageBeforeItsToken) {
  const struct {
    std::string model;
    std::optional<std::string> credential;
    image_analysis::ProviderError::Kind kind;
    std::string message;
  } cases[] = {
      // A token profile that cannot be read is found only after the model gates.
      {" codex-1", "not json", image_analysis::ProviderError::Kind::UnknownModel, ""},
      {"codex-text", "not json", image_analysis::ProviderError::Kind::Upstream,
       "selected model does not support structured output; failing closed"},
      {"", "not json", image_analysis::ProviderError::Kind::Upstream,
       "OpenAI Codex OAuth credential must be a JSON token profile"},
  };
  for (const auto& c : cases) {
    const auto failed = describe(c.credential, c.model);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), c.kind) << c.model;
    EXPECT_EQ(failed.error().message(), c.message);
  }
  // All three refusals happen before anything reaches the API server.
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(CodexProvider, ABatchIsOneCallReadBackInItemOrder) {
  // The reply lists index 1 before index 0, so results in reply order would give 2 then 5. The
  // checks below expect 5 then 2, the order of the images sent.
  api_.script(streamed_answer(
      {{"results", {{{"index", 1}, {"rating", 2}}, {{"index", 0}, {"rating", 5}}}}}));
  const std::vector<image_analysis::BatchImageInput> images = {{kImage, ""}, {kImage, "ISO 100"}};
  image_analysis::BatchAnalyzeParams params;
  params.images = images;
  params.include_rating = true;
  params.credential = fresh_;
  const auto batch = run_to_completion(provider_->batch_analyze_images(params));
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  ASSERT_EQ(batch.value().results.size(), 2u);
  EXPECT_EQ(batch.value().results[0].rating->rating, 5);
  EXPECT_EQ(batch.value().results[1].rating->rating, 2);
  const Json body = Json::parse(api_.requests().at(0).body);
  // The default model's entry says "deny", but the batch body is built without that field, unlike
  // the describe body.
  EXPECT_FALSE(body.contains("data_collection"));
  const std::string user = body.at("input").at(1).at("content").at(0).at("text");
  // An image's own text becomes a line under its index, counted from 0. The first image has an
  // empty text and so gets no such line in the prompt.
  EXPECT_NE(user.find("Image index 1: ISO 100"), std::string::npos);
  EXPECT_EQ(user.find("Image index 0: "), std::string::npos);
  EXPECT_NE(user.find("Analyze exactly 2 images in this one request."), std::string::npos);
}

// The slug serves as the model id, and also as the display name when the entry has none, which is
// why the second model is shown as "other". The listing uses the same bearer token and account
// header as a task.
TEST_F(CodexProvider, ListsModelsWithTheClientVersionAndTheProfilesPointers) {
  api_.script(testing::FakeReply::json(
      200, R"({"models": [{"slug": "codex-1", "display_name": "Codex One"}, {"slug": "other"}]})"));
  const auto models = run_to_completion(provider_->list_models(fresh_));
  ASSERT_TRUE(models.ok()) << models.error().message();
  ASSERT_EQ(models.value().size(), 2u);
  EXPECT_EQ(models.value()[0].model_id(), "codex-1");
  EXPECT_EQ(models.value()[0].display_name(), "Codex One");
  EXPECT_EQ(models.value()[1].display_name(), "other");
  EXPECT_EQ(models.value()[1].source_provider_id(), "test_codex");
  const auto sent = api_.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/backend-api/codex/models?client_version=0.111.0");
  EXPECT_EQ(sent.header("Authorization"), "Bearer at-live");
  EXPECT_EQ(sent.header("chatgpt-account-id"), "acct-7");
  // A listed model the profile does not carry stays unknown.
  EXPECT_EQ(describe(fresh_, "other").error().kind(),
            image_analysis::ProviderError::Kind::UnknownModel);
}

// The payload limit is the second number of the fixture's limits, so this check fails if the order
// of those fields changes. No server is scripted because the capability is answered without a
// request.
TEST_F(CodexProvider, ReportsItsCapability) {
  const auto capability = provider_->capability();
  EXPECT_EQ(capability.task_id(), "image_understanding.describe");
  EXPECT_EQ(capability.provider_id(), "test_codex");
  EXPECT_EQ(capability.model_id(), "codex-1");
  ASSERT_EQ(capability.input_kinds_size(), 1);
  EXPECT_EQ(capability.input_kinds(0), orvane::ai::AI_INPUT_PREVIEW);
  EXPECT_EQ(capability.output_kinds_size(), 2);
  EXPECT_TRUE(capability.supports_batch());
  EXPECT_TRUE(capability.supports_cancel());
  EXPECT_TRUE(capability.requires_credential());
  EXPECT_EQ(capability.max_payload_bytes(), 4194304);
}

// Plants recognisable tokens wherever a server or a caller could echo them, collects the error
// texts and log lines that result, and searches them all for each token. The order of the scripts
// matters, since each server reply is used up by one call.
TEST_F(CodexProvider, NoTokenReachesAnErrorTextOrALogLine) {
  logging::LogCapture capture;
  const std::string access = "at-SECRET-0123456789";
  const std::string refresh = "rt-SECRET-9876543210";
  const std::string renewed = "at-RENEWED-55555";
  // An expiry 60 seconds in the past forces a refresh, which brings the token endpoint's replies
  // into the test.
  const std::string stale_credential = credential(access, refresh, now_seconds() - 60);
  std::vector<std::string> texts;
  // Both renderings are kept because either could carry the token without the other.
  auto keep = [&](const image_analysis::ProviderError& error) {
    texts.push_back(error.text());
    texts.push_back(error.message());
  };

  // The token endpoint refuses, echoing what it was sent; then answers with broken JSON.
  token_server_.script(testing::FakeReply::json(400, "bad refresh_token " + refresh));
  // The JSON stops inside the string that holds the new token, so a parser message quoting its
  // input would leak it.
  token_server_.script(testing::FakeReply::json(200, R"({"access_token": ")" + renewed));
  keep(describe(stale_credential).error());
  keep(describe(stale_credential).error());
  // The credential itself is broken JSON around the token.
  keep(describe(R"({"access_token": ")" + access + R"(", "account_id": x})").error());

  // The broken 200 spent that refresh token; a credential with another goes on. Renewed; the
  // API echoes the bearer token in a status error, in a stream error event and in an answer
  // that fails its contract.
  const std::string other_refresh = "rt-SECRET-1122334455";
  const std::string other_credential = credential(access, other_refresh, now_seconds() - 60);
  // This single grant serves the four calls that follow: the renewed profile is cached under the
  // same credential, so each sends the renewed token without asking again.
  token_server_.script(token_reply({{"access_token", renewed}, {"expires_in", 3600}}));
  api_.script(testing::FakeReply::json(401, "invalid token Bearer " + renewed));
  keep(describe(other_credential).error());
  auto echoed = streamed_answer({{"description", ""}});
  echoed.chunks = {sse({{"type", "error"}, {"message", "token " + renewed}})};
  api_.script(std::move(echoed));
  keep(describe(other_credential).error());
  // The blank description makes the answer fail its schema after it was read successfully, so its
  // content goes to the log. The note puts both an access and a refresh token into that content.
  api_.script(streamed_answer({{"description", ""}, {"note", renewed + " " + other_refresh}}));
  keep(describe(other_credential).error());
  api_.script(testing::FakeReply::json(403, "no models for " + renewed));
  keep(run_to_completion(provider_->list_models(other_credential)).error());

  // Seven failures were kept with two texts each. The count guards against a call that is dropped
  // from the list unnoticed.
  EXPECT_EQ(texts.size(), 14u);
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) lines.push_back(event.message);
  // Without a captured line the search below would pass for the logs without having looked at
  // anything.
  EXPECT_FALSE(lines.empty());  // the contract failure was logged
  for (const auto* group : {&texts, &lines}) {
    for (const auto& text : *group) {
      for (const auto& token : {access, refresh, other_refresh, renewed})
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
  }
  // Redaction must replace just the tokens and leave the rest of the line usable: the provider,
  // the model, the request id from the scripted header and the shape of the answer.
  EXPECT_TRUE(capture.contains(
      std::string(kLogTarget),
      "DescribeImage Codex OAuth response parse failed provider=test_codex "
      "model=codex-1 provider_request_id=req-1 provider_content={\"description\":\"\","
      "\"note\":\"[REDACTED] [REDACTED]\"} error=provider response failed "
      "schema validation"))
      << (lines.empty() ? "" : lines.back());
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_codex_oauth::test
