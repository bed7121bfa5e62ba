// DescribeImage, ScoreImage and AnalyzeImage: every check in order, the header of every
// outcome, the echoes, and the provider's results as messages.

#include "tests/server/image_analysis/handler_fixture.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::server::image_analysis::testing {
namespace {

namespace ai = orvane::ai;
using S = ImageAnalysisServer;

// The defaults give a request that the mock serves. The ids, profile and rendition have distinct
// values so that their echoes can be recognized, and an empty `image` gives a request that fails
// the input check.
ai::DescribeImageRequest describe(std::string provider_id = "", std::string image = "jpeg-bytes") {
  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id("req-1");
  request.mutable_header()->set_task_id("image_understanding.describe");
  request.set_image_bytes(std::move(image));
  request.set_provider_id(std::move(provider_id));
  request.set_model_id("asked-model");
  request.set_prompt_profile_id("profile-9");
  request.mutable_rendition()->set_kind("thumbnail");
  request.mutable_rendition()->set_width(320);
  return request;
}

// The expected model depends on how far the call got: the requested one if the provider returned
// no result, the served one if a result came back and was refused.
void expect_failure(const ai::AiResponseHeader& header, ai::AiResponseStatus status,
                    ai::AiErrorCode code, const std::string& message, const std::string& provider,
                    const std::string& model) {
  EXPECT_EQ(header.status(), status);
  EXPECT_EQ(header.error_code(), code);
  EXPECT_EQ(header.error_message(), message);
  EXPECT_EQ(header.provider(), provider);
  EXPECT_EQ(header.model_id(), model);
}

TEST(DescribeImage, BlankProviderIdIsAnsweredByTheMock) {
  HandlerFixture fx;
  logging::LogCapture capture;
  // A space and a tab count as blank, so this id selects the default provider just as an empty one
  // does.
  const auto answer = fx.call(&S::handle_describe_image, describe(" \t"));
  const auto& response = response_of(answer);
  const auto& header = response.header();
  EXPECT_EQ(header.request_id(), "req-1");
  EXPECT_EQ(header.task_id(), "image_understanding.describe");
  EXPECT_EQ(header.status(), ai::AI_STATUS_OK);
  EXPECT_EQ(header.error_code(), ai::AI_ERROR_NONE);
  EXPECT_EQ(header.provider(), "mock");
  EXPECT_EQ(header.model_id(), "orvane-mock") << "the served model, not the asked one";
  EXPECT_EQ(response.result().caption(), "A mock caption describing the image.");
  ASSERT_EQ(response.result().tags_size(), 2);
  EXPECT_EQ(response.result().tags(1), "test");
  EXPECT_EQ(response.result().scene(), "studio");
  EXPECT_DOUBLE_EQ(response.result().confidence(), 0.9);
  EXPECT_EQ(response.provider_request_id(), "mock-req-1");
  EXPECT_EQ(response.usage().total_tokens(), 160);
  EXPECT_EQ(response.rendition().kind(), "thumbnail");
  EXPECT_EQ(response.prompt_profile_id(), "profile-9");
  // A successful call logs this one line and no warning.
  EXPECT_EQ(capture.messages_for(kImageAnalysisLogTarget),
            std::vector<std::string>{"received DescribeImage request"});
  EXPECT_EQ(fx.registry->registered("req-1"), 0u) << "unregistered when the call ended";
}

TEST(DescribeImage, RequestWithoutHeaderIsServedWithEmptyIds) {
  HandlerFixture fx;
  auto request = describe();
  // With the header gone the request has no ids or timeout. The provider id is a field of the
  // request itself and stays blank, so the mock still serves it.
  request.clear_header();
  request.clear_rendition();
  const auto& response = response_of(fx.call(&S::handle_describe_image, request));
  EXPECT_EQ(response.header().request_id(), "");
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK);
  // A missing rendition stays missing and is not echoed as an empty message.
  EXPECT_FALSE(response.has_rendition());
}

TEST(InputChecks, AreGrpcStatusesInOrder) {
  HandlerFixture fx;
  // Reads the gRPC status of a refused call. These failures carry no response message whose header
  // could be checked.
  const auto status_of = [](const auto& answer) { return answer.error(); };
  // Both the image and the provider are wrong, so the message tells which check comes first.
  auto empty = describe("no-such-provider", "");
  auto status = status_of(fx.call(&S::handle_describe_image, empty));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "image_bytes must not be empty")
      << "before the provider lookup";

  ai::ScoreImageRequest score;
  EXPECT_EQ(status_of(fx.call(&S::handle_score_image, score)).error_message(),
            "image_bytes must not be empty");

  // This request lacks an image and also asks for no output; the image is reported first.
  ai::AnalyzeImageRequest analyze;
  EXPECT_EQ(status_of(fx.call(&S::handle_analyze_image, analyze)).error_message(),
            "image_bytes must not be empty");
  // With the image filled in, the same request now reaches the check for a requested output.
  analyze.set_image_bytes("x");
  EXPECT_EQ(status_of(fx.call(&S::handle_analyze_image, analyze)).error_message(),
            "at least one analysis output must be requested");
  // The requests without a header would be registered under the empty id, so this shows that a
  // refused call leaves no registration behind.
  EXPECT_EQ(fx.registry->registered(""), 0u);
}

TEST(HeaderFailures, UnknownProviderEchoesTheRequest) {
  HandlerFixture fx;
  // The leading space makes this neither blank nor equal to "mock". The id is not trimmed for the
  // lookup, and the header echoes it with its space.
  const auto& response = response_of(fx.call(&S::handle_describe_image, describe(" mock")));
  expect_failure(response.header(), ai::AI_STATUS_UNSUPPORTED_TASK, ai::AI_ERROR_TASK_UNKNOWN,
                 "no provider registered for the requested provider_id", " mock", "asked-model");
  EXPECT_FALSE(response.has_result());
  EXPECT_FALSE(response.has_usage());
  // The rendition and the prompt profile are echoed even when the call fails, so the client can
  // still match up the answer.
  EXPECT_EQ(response.rendition().width(), 320u);
  EXPECT_EQ(response.prompt_profile_id(), "profile-9");
}

TEST(HeaderFailures, PayloadAtTheLimitPassesAndOneByteOverFailsBeforeTheCredential) {
  HandlerFixture fx;
  // Ten bytes must pass and eleven must not, which makes the limit inclusive.
  fx.scripted->limit = 10;
  fx.scripted->needs_credential = true;
  fx.scripted->understanding.caption = "ok";
  const std::string handle = fx.register_secret("sk-live");
  auto at_limit = describe("scripted", std::string(10, 'x'));
  at_limit.mutable_header()->set_credential_ref(handle);
  EXPECT_EQ(response_of(fx.call(&S::handle_describe_image, at_limit)).header().status(),
            ai::AI_STATUS_OK);

  // This request is a byte too long and also has no credential. The payload error shows that the
  // size is checked before the credential is resolved.
  const auto& over =
      response_of(fx.call(&S::handle_describe_image, describe("scripted", std::string(11, 'x'))));
  expect_failure(over.header(), ai::AI_STATUS_PAYLOAD_TOO_LARGE, ai::AI_ERROR_PAYLOAD_DECODE,
                 "image payload is 11 bytes; provider limit is 10 bytes", "scripted",
                 "asked-model");
  // The one call is the request at the limit; the longer one never reached the provider.
  EXPECT_EQ(fx.scripted->calls, 1);
}

struct CredentialCase {
  // Becomes the suffix of the test's name, so it must be unique among the cases and made of
  // letters, digits or underscores.
  const char* name;
  // A function and not a string, because a handle exists only once it has been registered in the
  // vault of the fixture that the running test creates.
  std::function<std::string(HandlerFixture&)> credential_ref;
  ai::AiResponseStatus status;
  ai::AiErrorCode code;
  std::string message;
};

class Credentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(Credentials, AreResolvedBeforeTheCall) {
  HandlerFixture fx;
  fx.scripted->needs_credential = true;
  auto request = describe("scripted");
  // Run against this test's own fixture, so the handle is registered in the same vault that the
  // server consults.
  request.mutable_header()->set_credential_ref(GetParam().credential_ref(fx));
  const auto& response = response_of(fx.call(&S::handle_describe_image, request));
  expect_failure(response.header(), GetParam().status, GetParam().code, GetParam().message,
                 "scripted", "asked-model");
  // A credential that cannot be resolved ends the call before the provider sees it.
  EXPECT_EQ(fx.scripted->calls, 0);
}

// U+3000, the ideographic space, counts as blank, so the first case is a missing credential. A
// valid handle with a space in front is not trimmed and is treated as unknown.
INSTANTIATE_TEST_SUITE_P(
    Failures, Credentials,
    ::testing::Values(
        CredentialCase{"blank", [](HandlerFixture&) { return std::string(" \u3000"); },
                       ai::AI_STATUS_UNAUTHENTICATED, ai::AI_ERROR_MISSING_CREDENTIAL,
                       "image analysis task requires a credential but none was supplied"},
        CredentialCase{"unknown", [](HandlerFixture&) { return std::string("nope"); },
                       ai::AI_STATUS_PERMISSION_DENIED, ai::AI_ERROR_CREDENTIAL_REVOKED,
                       "credential handle is unknown or revoked"},
        CredentialCase{
            "leading_blank",
            [](HandlerFixture& fx) { return " " + fx.register_secret("sk-test-secret"); },
            ai::AI_STATUS_PERMISSION_DENIED, ai::AI_ERROR_CREDENTIAL_REVOKED,
            "credential handle is unknown or revoked"},
        CredentialCase{"revoked",
                       [](HandlerFixture& fx) {
                         auto handle = fx.register_secret("sk-test-secret");
                         // The handle was valid until this line. Once revoked, it gets the same
                         // answer as one that never existed, while an expired handle has an error
                         // of its own.
                         fx.vault->revoke(handle);
                         return handle;
                       },
                       ai::AI_STATUS_PERMISSION_DENIED, ai::AI_ERROR_CREDENTIAL_REVOKED,
                       "credential handle is unknown or revoked"},
        CredentialCase{"expired",
                       [](HandlerFixture& fx) { return fx.register_secret("sk-test-secret", 0ms); },
                       ai::AI_STATUS_PERMISSION_DENIED, ai::AI_ERROR_CREDENTIAL_EXPIRED,
                       "credential handle has expired"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Credentials, OnlyAProviderThatNeedsOneGetsTheSecret) {
  HandlerFixture fx;
  fx.scripted->understanding.caption = "ok";
  const std::string handle = fx.register_secret("sk-secret");
  auto request = describe("scripted");
  // The handle is sent in both calls, so the difference in what the provider sees comes from
  // `needs_credential` alone.
  request.mutable_header()->set_credential_ref(handle);
  EXPECT_EQ(response_of(fx.call(&S::handle_describe_image, request)).header().status(),
            ai::AI_STATUS_OK);
  // The first call has ended by now, as call() blocks, so the flag is not changed under a running
  // handler.
  fx.scripted->needs_credential = true;
  EXPECT_EQ(response_of(fx.call(&S::handle_describe_image, request)).header().status(),
            ai::AI_STATUS_OK);
  // The same mutex under which answer() records the credentials on a worker thread.
  std::lock_guard lock(fx.scripted->seen_mutex);
  ASSERT_EQ(fx.scripted->credentials_seen.size(), 2u);
  // Although the request carried a valid handle, a provider that needs no credential was given
  // none.
  EXPECT_EQ(fx.scripted->credentials_seen[0], std::nullopt);
  EXPECT_EQ(fx.scripted->credentials_seen[1], "sk-secret");
}

TEST(ProviderOutcomes, MockBehavioursMapOntoTheHeader) {
  struct Case {
    service::image_analysis::MockBehavior behavior;
    ai::AiResponseStatus status;
    ai::AiErrorCode code;
    std::string message;
    std::string model;
  };
  // The two failures return no result and echo "asked-model". The invalid output does come with a
  // result, so its header names the model that served it, "orvane-mock".
  for (const Case& c :
       {Case{service::image_analysis::MockBehavior::fail_upstream(), ai::AI_STATUS_PROVIDER_ERROR,
             ai::AI_ERROR_INTERNAL, "mock provider failed", "asked-model"},
        Case{service::image_analysis::MockBehavior::fail_transient(),
             ai::AI_STATUS_PROVIDER_UNAVAILABLE, ai::AI_ERROR_PROVIDER_5XX,
             "provider returned a transient error", "asked-model"},
        Case{service::image_analysis::MockBehavior::invalid_output(), ai::AI_STATUS_PROVIDER_ERROR,
             ai::AI_ERROR_PAYLOAD_DECODE, "provider response failed schema validation",
             "orvane-mock"}}) {
    // The mock's behaviour is fixed when the fixture is constructed, so each case needs a fixture
    // of its own.
    HandlerFixture fx(c.behavior);
    const auto& response = response_of(fx.call(&S::handle_describe_image, describe()));
    expect_failure(response.header(), c.status, c.code, c.message, "mock", c.model);
    EXPECT_FALSE(response.has_result());
    EXPECT_FALSE(response.has_usage());
    EXPECT_EQ(response.provider_request_id(), "");
    EXPECT_EQ(response.prompt_profile_id(), "profile-9");
  }
}

TEST(ProviderOutcomes, ResultChecks) {
  HandlerFixture fx;
  // Rewrites the script before each call and returns the response by value, so earlier responses
  // do not change with it.
  auto score = [&](int rating) {
    fx.scripted->rating.rating = rating;
    fx.scripted->rating.model = "served";
    ai::ScoreImageRequest request;
    request.set_image_bytes("x");
    request.set_provider_id("scripted");
    return response_of(fx.call(&S::handle_score_image, request));
  };
  // The values just outside the valid range of 1 to 5; the loop further down takes its two ends.
  for (int rating : {0, 6}) {
    const auto response = score(rating);
    EXPECT_EQ(response.header().error_message(), "provider response failed schema validation")
        << rating;
    // The refused result still tells which model served the call.
    EXPECT_EQ(response.header().model_id(), "served");
    EXPECT_FALSE(response.has_result());
  }
  for (int rating : {1, 5}) EXPECT_EQ(score(rating).result().rating(), rating);

  ai::AnalyzeImageRequest analyze;
  analyze.set_image_bytes("x");
  analyze.set_provider_id("scripted");
  analyze.set_include_understanding(true);
  // The scripted analysis has no understanding and no rating yet, and an analysis with neither
  // part is refused.
  EXPECT_EQ(response_of(fx.call(&S::handle_analyze_image, analyze)).header().status(),
            ai::AI_STATUS_PROVIDER_ERROR)
      << "neither part";
  service::image_analysis::ImageRating three;
  three.rating = 3;
  fx.scripted->analysis.rating = three;
  // The total is passed on as the provider gave it: it stays 7 although the input count is 0, so
  // it is not worked out from the parts.
  fx.scripted->analysis.usage = {0, 0, 7};
  const auto only_rating = response_of(fx.call(&S::handle_analyze_image, analyze));
  EXPECT_EQ(only_rating.header().status(), ai::AI_STATUS_OK)
      << "a rating alone passes though understanding was asked";
  EXPECT_FALSE(only_rating.has_understanding());
  EXPECT_EQ(only_rating.rating().rating(), 3);
  EXPECT_EQ(only_rating.usage().total_tokens(), 7);
  EXPECT_EQ(only_rating.usage().input_tokens(), 0);
  // The rating of 3 is still in the script, so this analysis has one valid part and one bad one.
  fx.scripted->analysis.understanding = service::image_analysis::ImageUnderstanding{};
  // A lone no-break space, which counts as blank although it is not an ASCII space.
  fx.scripted->analysis.understanding->caption = "\u00a0";
  EXPECT_EQ(response_of(fx.call(&S::handle_analyze_image, analyze)).header().status(),
            ai::AI_STATUS_PROVIDER_ERROR)
      << "a blank caption refuses the whole analysis";
}

TEST(Redaction, StoredSecretsLeaveErrorTextsAndTheWarningLine) {
  HandlerFixture fx;
  const std::string secret = "sk-live-0123456789";
  // The returned handle is dropped and the request names no credential, so redaction must cover
  // what the vault stores and not merely the secret used by this call.
  fx.register_secret(secret);
  fx.scripted->error =
      service::image_analysis::ProviderError::upstream("HTTP 401: key " + secret + " was refused");
  logging::LogCapture capture;
  auto request = describe("scripted");
  // The secret is also placed in an id chosen by the client, so that the warning line has to
  // redact more than the error text.
  request.mutable_header()->set_request_id("id-" + secret);
  const auto& response = response_of(fx.call(&S::handle_describe_image, request));
  EXPECT_EQ(response.header().error_message(), "HTTP 401: key [REDACTED] was refused");
  const auto lines = capture.messages_for(kImageAnalysisLogTarget);
  // The line for the received request comes first and the warning second.
  ASSERT_EQ(lines.size(), 2u);
  // The elapsed time varies from run to run, so the expected line takes it from the response
  // header; the two must report the same value.
  EXPECT_EQ(
      lines[1],
      "image analysis request failed request_id=id-[REDACTED] task_id=image_understanding.describe "
      "provider=scripted model=asked-model status=9 error_code=12 elapsed_ms=" +
          std::to_string(response.header().elapsed_ms()) +
          " error=HTTP 401: key [REDACTED] was refused");
}

// Ids of megabytes cost a failed call a bounded warning line: each id is shown cut, with its
// length, as every service shows what a client sends.
TEST(Redaction, HugeClientIdsAreCutInTheWarningLine) {
  HandlerFixture fx;
  fx.scripted->error = service::image_analysis::ProviderError::upstream("refused");
  logging::LogCapture capture;
  auto request = describe("scripted");
  // 2 * 1024 * 1024 is 2097152, the length that the cut text below has to state.
  const std::string huge(2 * 1024 * 1024, 'r');
  request.mutable_header()->set_request_id(huge);
  request.mutable_header()->set_task_id(huge);
  request.set_model_id(huge);
  response_of(fx.call(&S::handle_describe_image, request));
  const auto lines = capture.messages_for(kImageAnalysisLogTarget);
  ASSERT_EQ(lines.size(), 2u);
  // The three ids keep 256 bytes each and gain a suffix of 24, which makes 840 bytes and leaves
  // ample room for the rest of the line.
  EXPECT_LT(lines[1].size(), 2048u);
  // The ellipsis and the original length follow the first 256 bytes, so a cut id cannot be
  // mistaken for a whole one.
  const std::string cut = std::string(256, 'r') + "\u2026 (cut, 2097152 bytes)";
  EXPECT_NE(lines[1].find("request_id=" + cut + " task_id=" + cut), std::string::npos)
      << lines[1].substr(0, 600);
  // The space after the suffix shows that the model id ends there and that the next field follows.
  EXPECT_NE(lines[1].find(" model=" + cut + " "), std::string::npos);
}

}  // namespace
}  // namespace orvane::cortex::server::image_analysis::testing
