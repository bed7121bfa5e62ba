// A user profile of the Codex OAuth driver pointing at scripted servers on loopback: the real
// orvane_cortex resolves a registered token profile, streams DescribeImage and lists models
// from the fake Responses service; its test build, whose OAuth issuer is a loopback token
// server, refreshes a stale profile once and reuses it. No token reaches the program's output.

#include "ai_runtime.grpc.pb.h"
#include "image_analysis.grpc.pb.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/service_process.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex {
namespace {

using namespace std::chrono_literals;
namespace ai = orvane::ai;
using Json = nlohmann::json;

// The three values differ so that an Authorization header or a refresh body shows which token was
// used. expect_no_token_in_output() searches for exactly these constants, so a token spelled out
// inside a test is outside that search.
constexpr const char* kAccessToken = "at-e2e-codex-0123456789";
constexpr const char* kRefreshToken = "rt-e2e-codex-9876543210";
constexpr const char* kRenewedToken = "at-e2e-renewed-5555";

// The provider id here must equal the one the fixture puts in its requests. The path in base_url
// and the endpoint together give the target the first test compares, /backend-api/codex/responses.
Json codex_profile(const std::string& base_url) {
  return Json{
      {"schema_version", 1},
      {"provider_id", "e2e_codex"},
      {"display_name", "Loopback Codex"},
      {"driver", "openai_codex_oauth"},
      {"base_url", base_url + "/backend-api/codex"},
      {"endpoint", "/responses"},
      {"models_endpoint", "/models"},
      {"auth", {{"type", "bearer"}, {"credential_slot", "e2e_codex"}}},
      {"defaults", {{"model", "codex-e2e"}, {"stream", false}, {"temperature", 0.2}}},
      {"structured_output", {{"mode", "responses_json_schema"}, {"strict", true}}},
      {"response",
       {{"usage_json_pointer", "/usage"},
        {"provider_request_id_json_pointer", "/id"},
        {"provider_request_id_header", "x-request-id"}}},
      {"limits", {{"timeout_ms", 20000}, {"max_image_bytes", 4194304}, {"max_output_tokens", 800}}},
      {"models", Json::array({{{"slug", "codex-e2e"},
                               {"display_name", "Loopback Codex model"},
                               {"supports_vision", true},
                               {"supports_structured_output", true},
                               {"live_confirmed", false},
                               {"max_image_bytes", 4194304},
                               {"recommended_rendition", "preview"}}})}};
}

// `expires_at` is an absolute time in Unix seconds, unlike the relative `expires_in` of the
// issuer's replies. The tests pass now + 3600 for a profile that needs no refresh and now - 60 for
// a stale one.
std::string token_profile(std::uint64_t expires_at) {
  return Json{{"tokens",
               {{"access_token", kAccessToken},
                {"refresh_token", kRefreshToken},
                {"account_id", "acct-e2e"},
                {"expires_at", expires_at}}}}
      .dump();
}

std::uint64_t unix_seconds() {
  // Expiry is a wall-clock time that another process compares with its own clock, so this must be
  // system_clock; steady_clock has an unrelated epoch.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

testing::FakeReply streamed_description(const std::string& caption) {
  // The answer is JSON carried as a string within the event's JSON, hence two dump() calls: the
  // caption "first" becomes {"description":"first"}, whose quotes are escaped again in `delta`.
  const std::string answer = Json{{"description", caption}}.dump();
  testing::FakeReply reply;
  reply.content_type = "text/event-stream";
  reply.chunked = true;
  // Each chunk is one whole event, in two different spellings: the first has an event line and LF
  // endings, the second only a data line and CRLF endings. The completed event carries no text, so
  // the caption can come only from the delta.
  reply.chunks = {"event: response.output_text.delta\ndata: " +
                      Json{{"type", "response.output_text.delta"}, {"delta", answer}}.dump() +
                      "\n\n",
                  "data: " +
                      Json{{"type", "response.completed"},
                           {"response", {{"id", "resp_e2e"}, {"status", "completed"}}}}
                          .dump() +
                      "\r\n\r\n"};
  return reply;
}

// A ClientContext can be neither copied nor moved and serves a single RPC, so each call gets a new
// one on the heap. The deadline is an absolute time and starts running here, so create the context
// just before its call.
std::unique_ptr<grpc::ClientContext> context_for(std::chrono::seconds timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

// A test calls start() first, because the service and both stubs are null until then, and
// registers a credential before it calls describe(). Replies for api_ can be scripted before
// start(), as the server is a member that already exists.
class CodexProviderE2e : public ::testing::Test {
 protected:
  void start(const std::filesystem::path& binary,
             std::map<std::string, std::optional<std::string>> env = {}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the process that gets this directory is created.
    std::ofstream(profiles_.path() / "e2e_codex.json", std::ios::binary)
        << codex_profile(api_.base_url()).dump(2);
    service_ = std::make_unique<testing::ServiceProcess>(testing::ServiceOptions{
        binary, {"--provider-config-dir", profiles_.path().string()}, std::move(env)});
    runtime_ = ai::AiRuntimeService::NewStub(service_->channel());
    analysis_ = ai::ImageAnalysisService::NewStub(service_->channel());
  }

  std::string register_credential(const std::string& secret) {
    ai::RegisterCredentialRequest registration;
    registration.set_provider_id("e2e_codex");
    registration.set_secret(secret);
    ai::RegisterCredentialResponse registered;
    auto context = context_for(10s);
    // EXPECT rather than ASSERT, since ASSERT macros return without a value and do not compile in
    // a function that returns one. After a failed call the test therefore goes on with whatever
    // handle the reply holds.
    EXPECT_TRUE(runtime_->RegisterCredential(context.get(), registration, &registered).ok());
    return registered.credential_handle();
  }

  // `timeout_ms` 0: the provider's own time-out.
  ai::DescribeImageResponse describe(const std::string& handle, std::int64_t timeout_ms = 0) {
    ai::DescribeImageRequest request;
    request.mutable_header()->set_request_id("e2e-codex-describe");
    request.mutable_header()->set_credential_ref(handle);
    // This limit travels in the request and is separate from the 30 s RPC deadline below. With 300
    // here the service itself has time to report the expiry in its response header, instead of the
    // client cutting the RPC off.
    request.mutable_header()->set_timeout_ms(timeout_ms);
    // The eight-byte PNG signature followed by plain text: enough to look like a PNG by its first
    // bytes, but with no pixels to decode.
    request.set_image_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + "loopback pixels");
    request.set_provider_id("e2e_codex");
    ai::DescribeImageResponse response;
    auto context = context_for(30s);
    const grpc::Status status = analysis_->DescribeImage(context.get(), request, &response);
    // Provider failures arrive in the response header while the RPC itself succeeds, so this holds
    // in the failure tests too. Callers have to check header().status() themselves.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  void expect_no_token_in_output() const {
    // Only what the process has written so far is searched, so this belongs at the end of a test.
    for (const char* token : {kAccessToken, kRefreshToken, kRenewedToken}) {
      EXPECT_EQ(service_->output().find(token), std::string::npos) << token;
      EXPECT_EQ(service_->errors().find(token), std::string::npos) << token;
    }
  }

  // Members are destroyed in reverse order: the stubs go first, then the service, and only then
  // the profile directory and the server it depends on. Keep api_ and profiles_ above service_.
  testing::FakeHttpServer api_;
  orvane::testing::TempDir profiles_;
  std::unique_ptr<testing::ServiceProcess> service_;
  std::unique_ptr<ai::AiRuntimeService::Stub> runtime_;
  std::unique_ptr<ai::ImageAnalysisService::Stub> analysis_;
};

TEST_F(CodexProviderE2e, AFreshTokenProfileServesDescribeImageAndTheModelList) {
  // Scripted replies are used in order, so this one answers DescribeImage and the next one
  // ListModels. The spaces around the caption check that the service trims it.
  api_.script(streamed_description(" A heron at dawn "));
  api_.script(testing::FakeReply::json(
      200, R"({"models": [{"slug": "codex-e2e", "display_name": "Loopback Codex model"}]})"));
  start(ORVANE_CORTEX_BINARY);
  const std::string handle = register_credential(token_profile(unix_seconds() + 3600));

  const auto described = describe(handle);
  EXPECT_EQ(described.header().status(), ai::AI_STATUS_OK) << described.header().error_message();
  EXPECT_EQ(described.header().provider(), "e2e_codex");
  EXPECT_EQ(described.header().model_id(), "codex-e2e");
  EXPECT_EQ(described.result().caption(), "A heron at dawn");

  ai::ListModelsRequest list;
  list.mutable_header()->set_credential_ref(handle);
  list.set_provider_id("e2e_codex");
  ai::ListModelsResponse listed;
  auto context = context_for(30s);
  ASSERT_TRUE(analysis_->ListModels(context.get(), list, &listed).ok());
  EXPECT_EQ(listed.header().status(), ai::AI_STATUS_OK) << listed.header().error_message();
  ASSERT_EQ(listed.models_size(), 1);
  EXPECT_EQ(listed.models(0).model_id(), "codex-e2e");

  const auto sent = api_.requests();
  // ASSERT, because the lines below index both requests.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/backend-api/codex/responses");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-e2e");
  // The query is compared in full, so a change to the version the driver sends has to be made here
  // as well.
  EXPECT_EQ(sent[1].target, "/backend-api/codex/models?client_version=0.111.0");
  expect_no_token_in_output();
}

TEST_F(CodexProviderE2e, AStaleProfileIsRefreshedOnceAtTheLoopbackIssuer) {
  testing::FakeHttpServer issuer;
  // The reply names no new refresh token, and its 3600 s lifetime keeps the renewed access token
  // usable for the second call, which is why a single scripted reply is enough.
  issuer.script(testing::FakeReply::json(
      200, Json{{"access_token", kRenewedToken}, {"expires_in", 3600}}.dump()));
  api_.script(streamed_description("first"));
  api_.script(streamed_description("second"));
  start(ORVANE_CODEXAUTH_BINARY, {{"ORVANE_TEST_CODEX_ISSUER", issuer.base_url()}});
  const std::string handle = register_credential(token_profile(unix_seconds() - 60));

  EXPECT_EQ(describe(handle).result().caption(), "first");
  EXPECT_EQ(describe(handle).result().caption(), "second");

  const auto refreshes = issuer.requests();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].target, "/oauth/token");
  // Parsing the body also pins its format: the refresh request is JSON, not a form.
  EXPECT_EQ(Json::parse(refreshes[0].body).at("refresh_token"), kRefreshToken);
  for (const auto& call : api_.requests())
    EXPECT_EQ(call.header("Authorization"), std::string("Bearer ") + kRenewedToken);
  expect_no_token_in_output();
}

// A refresh is nobody's call: the first call's deadline passes while the issuer is still
// answering, the refresh lands all the same, and the next call uses the rotated token without
// presenting the old refresh token again. Many calls that find another stale profile at once
// share one refresh.
TEST_F(CodexProviderE2e, ARefreshOutlivesItsCallerAndManyCallsShareOne) {
  testing::FakeHttpServer issuer;
  auto slow = testing::FakeReply::json(200, Json{{"access_token", kRenewedToken},
                                                 {"refresh_token", "rt-e2e-rotated"},
                                                 {"expires_in", 3600}}
                                                .dump());
  // The issuer holds its answer for 900 ms while the first call allows 300 ms, so that call gives
  // up with about 600 ms of the refresh still to go.
  slow.head_delay = 900ms;
  issuer.script(std::move(slow));
  api_.set_standing_reply(streamed_description("answered"));
  start(ORVANE_CODEXAUTH_BINARY, {{"ORVANE_TEST_CODEX_ISSUER", issuer.base_url()}});
  const std::string handle = register_credential(token_profile(unix_seconds() - 60));

  const auto left = describe(handle, 300);
  EXPECT_EQ(left.header().status(), ai::AI_STATUS_DEADLINE_EXCEEDED)
      << left.header().error_message();
  // Without this wait the next call could join the refresh still in flight, and the test would no
  // longer show that it completes with no caller waiting.
  ASSERT_TRUE(issuer.wait_for_finished_replies(1, 5000ms));
  const auto later = describe(handle);
  EXPECT_EQ(later.header().status(), ai::AI_STATUS_OK) << later.header().error_message();
  ASSERT_EQ(issuer.requests().size(), 1u);
  EXPECT_EQ(Json::parse(issuer.requests()[0].body).at("refresh_token"), kRefreshToken);
  // Two describe() calls but one upstream request: the call that timed out never got as far as
  // sending its image.
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].header("Authorization"), std::string("Bearer ") + kRenewedToken);

  // Another stale profile, found by 30 calls at once while its refresh is under way.
  auto shared = testing::FakeReply::json(
      200, Json{{"access_token", "at-e2e-shared"}, {"expires_in", 3600}}.dump());
  // The delay keeps the refresh open while the threads start. A thread that comes late finds the
  // renewed token, so it adds no request either.
  shared.head_delay = 300ms;
  issuer.script(std::move(shared));
  const std::string other = register_credential(Json{
      {"tokens",
       {{"access_token", "at-e2e-other"},
        {"refresh_token", "rt-e2e-other"},
        {"account_id", "acct-e2e"},
        {"expires_at", unix_seconds() - 60}}}}.dump());
  std::vector<std::thread> callers;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 30; ++i)
    callers.emplace_back([&] {
      // The threads share one stub, which gRPC allows, while each describe() has its own context
      // and response. The captured locals stay valid because every thread is joined before they go
      // out of scope.
      if (describe(other).header().status() == ai::AI_STATUS_OK) ++answered;
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 30);
  // One request from the first half of the test plus one for all 30 callers.
  ASSERT_EQ(issuer.requests().size(), 2u);
  EXPECT_EQ(Json::parse(issuer.requests()[1].body).at("refresh_token"), "rt-e2e-other");
  expect_no_token_in_output();
}

TEST_F(CodexProviderE2e, AStaleProfileWithoutRefreshTokenFailsInTheResponseHeader) {
  start(ORVANE_CORTEX_BINARY);
  // This profile has its fields at the top level, without the "tokens" wrapper. An expiry of 1,
  // one second after the Unix epoch, is in the past whatever the clock says.
  const std::string handle = register_credential(
      Json{{"access_token", kAccessToken}, {"account_id", "acct-e2e"}, {"expires_at", 1}}.dump());
  const auto failed = describe(handle);
  EXPECT_NE(failed.header().status(), ai::AI_STATUS_OK);
  EXPECT_NE(failed.header().error_message().find("OpenAI Codex OAuth refresh token is missing"),
            std::string::npos)
      << failed.header().error_message();
  // The expired access token must not be tried upstream once a refresh turns out to be impossible.
  EXPECT_TRUE(api_.requests().empty());
  expect_no_token_in_output();
}

// A refresh token the issuer rotated exists only in the service: 64 other Codex credentials,
// each registered and used once, do not push it out, and the next call presents the rotated
// token. A refresh the issuer accepted (200) with a reply that cannot be used (cut JSON, a
// length past the bound, no tokens) spent its token: it is never presented again; one whose
// reply names a new refresh token but fails otherwise (no access token, a control character
// in it, a number, a blank account id) leaves that token for the next call to present.
TEST_F(CodexProviderE2e, ARotatedRefreshTokenOutlivesOtherCredentialsAndASpentOneIsNeverResent) {
  testing::FakeHttpServer issuer;
  // Ten seconds left: stale again at once, so the next call refreshes.
  issuer.script(testing::FakeReply::json(
      200,
      Json{{"access_token", kRenewedToken}, {"refresh_token", "rt-e2e-rotated"}, {"expires_in", 10}}
          .dump()));
  api_.set_standing_reply(streamed_description("answered"));
  start(ORVANE_CODEXAUTH_BINARY, {{"ORVANE_TEST_CODEX_ISSUER", issuer.base_url()}});
  // The tag goes into both tokens, so a request can be traced to its case: "cut" registers
  // rt-e2e-cut, which the loop below expects in the refresh body.
  const auto profile = [](const std::string& tag, std::uint64_t expires_at) {
    return Json{{"tokens",
                 {{"access_token", "at-e2e-" + tag},
                  {"refresh_token", "rt-e2e-" + tag},
                  {"account_id", "acct-e2e"},
                  {"expires_at", expires_at}}}}
        .dump();
  };
  const std::string rotated = register_credential(token_profile(unix_seconds() - 60));
  EXPECT_EQ(describe(rotated).header().status(), ai::AI_STATUS_OK);
  // These profiles are valid for an hour and cause no refresh, so the issuer's count stays at 1
  // here and reaches 2 with the next call on `rotated`.
  for (int i = 0; i < 64; ++i) {
    const auto other =
        register_credential(profile("other-" + std::to_string(i), unix_seconds() + 3600));
    ASSERT_EQ(describe(other).header().status(), ai::AI_STATUS_OK) << i;
  }
  issuer.script(testing::FakeReply::json(
      200, Json{{"access_token", "at-e2e-third"}, {"expires_in", 3600}}.dump()));
  EXPECT_EQ(describe(rotated).header().status(), ai::AI_STATUS_OK);
  ASSERT_EQ(issuer.requests().size(), 2u);
  EXPECT_EQ(Json::parse(issuer.requests()[1].body).at("refresh_token"), "rt-e2e-rotated");

  auto cut = testing::FakeReply::json(200, R"({"access_token":"at-e2e-cut","expires_in":3600)");
  auto oversize = testing::FakeReply::json(200, "{}");
  // The reply declares 17,825,792 bytes although its body is the two characters {}, so no large
  // body has to be built.
  oversize.declared_length = 17 * 1024 * 1024;
  auto tokenless = testing::FakeReply::json(200, R"({"expires_in":3600})");
  const struct {
    const char* name;
    testing::FakeReply reply;
  } unusable[] = {{"cut", cut}, {"oversize", oversize}, {"tokenless", tokenless}};
  for (const auto& c : unusable) {
    issuer.script(c.reply);
    const auto handle = register_credential(profile(c.name, unix_seconds() - 60));
    // Counted before either call: the first case starts at 2 and must end at 3. The first call
    // spends the token, and the second must fail without another request, or the count would reach
    // 4.
    const auto posts = issuer.requests().size();
    EXPECT_NE(describe(handle).header().status(), ai::AI_STATUS_OK) << c.name;
    const auto again = describe(handle);
    EXPECT_NE(again.header().error_message().find("OpenAI Codex OAuth refresh token is missing"),
              std::string::npos)
        << c.name << ": " << again.header().error_message();
    ASSERT_EQ(issuer.requests().size(), posts + 1) << c.name;
    EXPECT_EQ(Json::parse(issuer.requests().back().body).at("refresh_token"),
              std::string("rt-e2e-") + c.name);
  }

  const struct {
    const char* name;
    const char* body;
  } rotating[] = {
      {"no-access", R"({"refresh_token":"rt-e2e-next-no-access"})"},
      {"control", R"({"access_token":"at\u0007e2e","refresh_token":"rt-e2e-next-control"})"},
      {"number", R"({"access_token":7,"refresh_token":"rt-e2e-next-number"})"},
      {"blank-account",
       R"({"access_token":"at-e2e-b","account_id":" ","refresh_token":"rt-e2e-next-blank-account"})"},
  };
  for (const auto& c : rotating) {
    issuer.script(testing::FakeReply::json(200, c.body));
    const auto handle = register_credential(profile(c.name, unix_seconds() - 60));
    EXPECT_NE(describe(handle).header().status(), ai::AI_STATUS_OK) << c.name;
    // Scripted only after the failed call, so that a service retrying within that call could not
    // pick up the good reply and hide the failure.
    issuer.script(testing::FakeReply::json(
        200, Json{{"access_token", "at-e2e-after"}, {"expires_in", 3600}}.dump()));
    EXPECT_EQ(describe(handle).header().status(), ai::AI_STATUS_OK) << c.name;
    EXPECT_EQ(Json::parse(issuer.requests().back().body).at("refresh_token"),
              std::string("rt-e2e-next-") + c.name);
  }
  expect_no_token_in_output();
}

}  // namespace
}  // namespace orvane::cortex
