// Refreshing against a fake token endpoint: the exact request, the cache that spares a second
// post, one refresh for many concurrent calls, a refresh that lands after its callers left,
// a grant whose reply was lost spending its refresh token, rotated refresh tokens kept per
// credential, and failures that never quote the reply.

#include "service/providers/openai_codex_oauth/token_refresh.h"
#include "service/providers/http_util/curl_http_client.h"
#include "tests/service/providers/http_util/http2_refusing_server.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"
#include "tests/support/fake_http/hang_up_on_reuse_server.h"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <thread>

namespace orvane::cortex::service::providers::openai_codex_oauth::test {
namespace {

using namespace std::chrono_literals;

class TokenRefresh : public ::testing::Test {
 protected:
  TokenRefresh()
      : client_(http_util::build_http_client().value()),
        settings_(codex_oauth_settings_for(server_.base_url())) {}

  image_analysis::ProviderResult<CodexTokenProfile> ensure(const std::string& credential) {
    return run_to_completion(ensure_fresh_token(*client_, settings_, cache_, credential));
  }

  // A profile that expired an hour ago.
  static std::string stale(const std::string& access, const std::string& refresh) {
    return credential(access, refresh, now_seconds() - 3600);
  }

  testing::FakeHttpServer server_;
  http_util::HttpClientHandle client_;
  CodexOAuthSettings settings_;
  TokenCache cache_;
};

TEST_F(TokenRefresh, PostsTheRefreshGrantWithoutAuthorizationAndCachesTheResult) {
  server_.script(token_reply({{"access_token", "at-new"}, {"expires_in", 3600}}));
  const auto refreshed = ensure(stale("at-old", "rt-1"));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message();
  EXPECT_EQ(refreshed.value().access_token, "at-new");
  EXPECT_EQ(refreshed.value().refresh_token, "rt-1");
  EXPECT_EQ(refreshed.value().account_id, "acct-1");

  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/oauth/token");
  EXPECT_EQ(sent[0].body,
            R"({"client_id":"kdw_T4nRbV8sLq2XyH6mPc3JzW9f","grant_type":"refresh_token",)"
            R"("refresh_token":"rt-1","scope":"openid profile email offline_access"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header_count("Authorization"), 0u);

  // The same credential again: the cached profile, no second post.
  const auto cached = ensure(stale("at-old", "rt-1"));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached.value().access_token, "at-new");
  // Another access token with the same refresh token is the same credential.
  EXPECT_EQ(ensure(stale("at-other", "rt-1")).value().access_token, "at-new");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(TokenRefresh, AFreshProfileIsUsedAsItIsWithoutAnyTraffic) {
  const auto fresh = ensure(credential("at", "rt", now_seconds() + 3600));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value().access_token, "at");
  EXPECT_EQ(ensure(credential("at", "", 0)).error().message(),
            "OpenAI Codex OAuth refresh token is missing");
  EXPECT_EQ(run_to_completion(ensure_fresh_token(*client_, settings_, cache_, std::nullopt))
                .error()
                .message(),
            "OpenAI Codex OAuth provider called without a credential profile");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TokenRefresh, ThirtyConcurrentCallsOnAStaleProfilePostOneRefreshAndShareIt) {
  auto reply =
      token_reply({{"access_token", "at-shared"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}});
  reply.head_delay = 300ms;  // every call finds the refresh still in flight
  server_.script(std::move(reply));
  const std::string stale_credential = stale("at-old", "rt-1");
  asio::io_context io;
  std::vector<std::optional<image_analysis::ProviderResult<CodexTokenProfile>>> results(30);
  for (auto& result : results) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto fresh = ensure_fresh_token(*client_, settings_, cache_, stale_credential);
          result.emplace(co_await std::move(fresh));
        },
        asio::detached);
  }
  io.run();
  for (const auto& result : results) {
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(result->value().access_token, "at-shared");
  }
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The first call's deadline passes while the token endpoint is still answering: the call
// leaves, a call that joined meanwhile gets the rotated tokens, and so does a call made after
// the endpoint answered, from the cache: the old refresh token went out once.
TEST_F(TokenRefresh, ARefreshOutlivesTheCallThatStartedItAndLandsInTheCache) {
  auto slow = token_reply(
      {{"access_token", "at-rotated"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}});
  slow.head_delay = 600ms;
  server_.script(std::move(slow));
  const std::string stale_credential = stale("at-old", "rt-1");
  asio::io_context io;
  asio::cancellation_signal deadline;
  bool first_left = false;
  std::optional<image_analysis::ProviderResult<CodexTokenProfile>> joined;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto fresh = ensure_fresh_token(*client_, settings_, cache_, stale_credential);
        co_await std::move(fresh);
      },
      asio::bind_cancellation_slot(deadline.slot(),
                                   [&](std::exception_ptr, auto...) { first_left = true; }));
  asio::steady_timer join_at(io, 100ms);
  join_at.async_wait([&](std::error_code) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto fresh = ensure_fresh_token(*client_, settings_, cache_, stale_credential);
          joined.emplace(co_await std::move(fresh));
        },
        asio::detached);
  });
  asio::steady_timer leave_at(io, 250ms);
  leave_at.async_wait([&](std::error_code) { deadline.emit(asio::cancellation_type::terminal); });
  const auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_TRUE(first_left);
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_EQ(joined->value().access_token, "at-rotated");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);

  const auto later = ensure(stale_credential);
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later.value().access_token, "at-rotated");
  EXPECT_EQ(later.value().refresh_token, "rt-2");
  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body).at("refresh_token"), "rt-1");
}

// When the grant may have been used but its reply never arrived, the refresh token is spent:
// the call answers Transient and later calls answer the missing-token error without posting.
// A connection that was never made carried nothing, so that refresh token stays usable.
TEST_F(TokenRefresh, AGrantWhoseReplyWasLostSpendsItsRefreshToken) {
  testing::ResettingListener resetting;
  auto cut = token_reply({{"access_token", "at-lost"}, {"expires_in", 3600}});
  cut.chunks = {R"({"access_token":)", R"("at-lost"})"};
  cut.chunked = true;
  cut.cut_after_chunks = 1;
  auto late = token_reply({{"access_token", "at-late"}, {"expires_in", 3600}});
  late.head_delay = 500ms;
  const struct {
    const char* name;
    std::optional<testing::FakeReply> reply;  // none: the connection is reset
  } cases[] = {
      {"reply cut", cut}, {"reply later than the time-out", late}, {"reset", std::nullopt}};
  int refresh = 0;
  for (const auto& c : cases) {
    const CodexOAuthSettings settings =
        codex_oauth_settings_for(c.reply ? server_.base_url() : resetting.base_url());
    if (c.reply) server_.script(*c.reply);
    const std::string stale_credential = stale("at-old", "rt-" + std::to_string(++refresh));
    const auto posts_before = server_.requests().size();
    const auto lost =
        run_to_completion(ensure_fresh_token(*client_, settings, cache_, stale_credential, 200ms));
    ASSERT_FALSE(lost.ok()) << c.name;
    EXPECT_EQ(lost.error().kind(), image_analysis::ProviderError::Kind::Transient) << c.name;
    const auto again =
        run_to_completion(ensure_fresh_token(*client_, settings, cache_, stale_credential, 200ms));
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error().message(), "OpenAI Codex OAuth refresh token is missing") << c.name;
    EXPECT_EQ(server_.requests().size(), posts_before + (c.reply ? 1u : 0u)) << c.name;
  }

  const CodexOAuthSettings refused =
      codex_oauth_settings_for("http://127.0.0.1:" + std::to_string(testing::refused_port()));
  const std::string untouched = stale("at-old", "rt-untouched");
  EXPECT_EQ(
      run_to_completion(ensure_fresh_token(*client_, refused, cache_, untouched)).error().kind(),
      image_analysis::ProviderError::Kind::Transient);
  server_.script(token_reply({{"access_token", "at-after-refusal"}, {"expires_in", 3600}}));
  const auto retried = ensure(untouched);
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_EQ(retried.value().access_token, "at-after-refusal");
}

TEST_F(TokenRefresh, ARotatedRefreshTokenIsKeptPerCredential) {
  // Each reply is stale at once (ten seconds left), so every call refreshes again.
  server_.script(
      token_reply({{"access_token", "at-a2"}, {"refresh_token", "rt-a2"}, {"expires_in", 10}}));
  server_.script(
      token_reply({{"access_token", "at-b2"}, {"refresh_token", "rt-b2"}, {"expires_in", 10}}));
  server_.script(token_reply({{"access_token", "at-a3"}, {"expires_in", 10}}));
  server_.script(token_reply({{"access_token", "at-b3"}, {"expires_in", 10}}));
  const std::string a = stale("at-a", "rt-a");
  const std::string b = stale("at-b", "rt-b");
  EXPECT_EQ(ensure(a).value().access_token, "at-a2");
  EXPECT_EQ(ensure(b).value().access_token, "at-b2");
  EXPECT_EQ(ensure(a).value().access_token, "at-a3");
  EXPECT_EQ(ensure(b).value().refresh_token, "rt-b2");
  std::vector<std::string> presented;
  for (const auto& request : server_.requests())
    presented.push_back(Json::parse(request.body).at("refresh_token"));
  EXPECT_EQ(presented, (std::vector<std::string>{"rt-a", "rt-b", "rt-a2", "rt-b2"}));
}

// A refused refresh keeps its token for the next call; an accepted one (any 2xx) spends the
// token it presented whatever its body, since the issuer may have rotated it: without a new
// refresh token in the body the next call answers the missing-token error without posting.
TEST_F(TokenRefresh, FailuresNameTheStatusOrTheJsonErrorButNeverQuoteTheReply) {
  const std::string leaky = R"({"access_token": "at-leaked", "refresh_token": "rt-leaked")";
  const struct {
    testing::FakeReply reply;
    std::string message;
    bool spends;
  } cases[] = {
      {testing::FakeReply::json(401, leaky + "}"),
       "OpenAI Codex OAuth token endpoint returned 401; body omitted", false},
      {testing::FakeReply::json(200, leaky),
       "OpenAI Codex OAuth token endpoint returned invalid JSON: syntax error while parsing "
       "object - unexpected end of input; expected '}' at byte 59",
       true},
      {token_reply({{"scope", "rt-leaked"}}),
       "OpenAI Codex OAuth credential is missing access_token", true},
      {[&] {
         auto huge = testing::FakeReply::json(200, "{}");
         huge.declared_length = 17 * 1024 * 1024;
         return huge;
       }(),
       "OpenAI Codex OAuth token endpoint reply exceeded 16777216 bytes", true},
  };
  int refresh = 0;
  for (const auto& c : cases) {
    const std::string stale_credential = stale("at-old", "rt-" + std::to_string(++refresh));
    server_.script(c.reply);
    const auto failed = ensure(stale_credential);
    ASSERT_FALSE(failed.ok()) << c.message;
    EXPECT_EQ(failed.error().kind(), image_analysis::ProviderError::Kind::Upstream);
    EXPECT_EQ(failed.error().message(), c.message);
    const auto posts = server_.requests().size();
    if (!c.spends) server_.script(testing::FakeReply::json(401, "{}"));
    const auto again = ensure(stale_credential);
    ASSERT_FALSE(again.ok());
    if (c.spends) {
      EXPECT_EQ(again.error().message(), "OpenAI Codex OAuth refresh token is missing")
          << c.message;
      EXPECT_EQ(server_.requests().size(), posts) << c.message;
    } else {
      EXPECT_EQ(server_.requests().size(), posts + 1) << c.message;
    }
  }
  // Only the spent ones are kept: a refusal leaves the cache as it was.
  EXPECT_EQ(cache_.size(), 3u);
}

// A profile the issuer rotated or spent exists nowhere but in the cache: however many other
// credentials come and go past the cache's bound, the next call presents the rotated token
// (and a spent one is never presented again), while the entries a credential rebuilds stay
// bounded.
TEST_F(TokenRefresh, ARotatedOrSpentTokenOutlivesAnyNumberOfOtherCredentials) {
  server_.script(
      token_reply({{"access_token", "at-a2"}, {"refresh_token", "rt-a2"}, {"expires_in", 10}}));
  server_.script(token_reply({{"expires_in", 10}}));  // accepted, unusable: spent
  const std::string a = stale("at-a", "rt-a");
  const std::string b = stale("at-b", "rt-b");
  ASSERT_TRUE(ensure(a).ok());
  ASSERT_FALSE(ensure(b).ok());
  for (std::size_t i = 0; i < kTokenCacheEntries + 1; ++i) {
    const auto fresh = ensure(
        credential("at-o" + std::to_string(i), "rt-o" + std::to_string(i), now_seconds() + 3600));
    ASSERT_TRUE(fresh.ok()) << i;
  }
  EXPECT_EQ(cache_.size(), kTokenCacheEntries + 2);
  server_.script(token_reply({{"access_token", "at-a3"}, {"expires_in", 3600}}));
  EXPECT_EQ(ensure(a).value().access_token, "at-a3");
  EXPECT_EQ(ensure(b).error().message(), "OpenAI Codex OAuth refresh token is missing");
  std::vector<std::string> presented;
  for (const auto& request : server_.requests())
    presented.push_back(Json::parse(request.body).at("refresh_token"));
  EXPECT_EQ(presented, (std::vector<std::string>{"rt-a", "rt-b", "rt-a2"}));
}

// The issuer took the grant and named a new refresh token, but the rest of its reply cannot be
// used: the call fails with the reply's fault, and the next call presents the new token.
TEST_F(TokenRefresh, ARotatedRefreshTokenIsKeptWhateverElseTheReplyLacks) {
  const struct {
    Json body;
    std::string message;
  } cases[] = {
      {{{"refresh_token", "rt-new"}}, "OpenAI Codex OAuth credential is missing access_token"},
      {{{"access_token", std::string("at\x01") + "x"}, {"refresh_token", "rt-new"}},
       "OpenAI Codex OAuth credential access_token contains control characters"},
      {{{"access_token", 42}, {"refresh_token", "rt-new"}},
       "OpenAI Codex OAuth credential is missing access_token"},
      {{{"access_token", "at-new"}, {"account_id", " "}, {"refresh_token", "rt-new"}},
       "OpenAI Codex OAuth token response did not include an account id"},
  };
  int refresh = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string suffix = std::to_string(++refresh);
    const std::string stale_credential = stale("at-old", "rt-" + suffix);
    Json body = c.body;
    body["refresh_token"] = "rt-new-" + suffix;
    server_.script(token_reply(body));
    const auto failed = ensure(stale_credential);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.message);
    server_.script(token_reply({{"access_token", "at-" + suffix}, {"expires_in", 3600}}));
    const auto again = ensure(stale_credential);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again.value().access_token, "at-" + suffix);
    EXPECT_EQ(again.value().refresh_token, "rt-new-" + suffix);
    EXPECT_EQ(Json::parse(server_.requests().back().body).at("refresh_token"), "rt-new-" + suffix);
  }
}

// The grant goes out once with no retry, so a kept connection the token endpoint has dropped
// would fail it; each refresh opens a connection of its own.
TEST(TokenRefreshConnection, ARefreshNeverGoesOutOnAKeptConnection) {
  testing::HangUpOnReuseServer server(
      Json{{"access_token", "at-new"}, {"expires_in", 3600}}.dump());
  auto client = http_util::build_http_client().value();
  const CodexOAuthSettings settings = codex_oauth_settings_for(server.base_url());
  TokenCache cache;
  const auto stale = [](const std::string& refresh) {
    return credential("at-old", refresh, now_seconds() - 3600);
  };
  for (const std::string refresh : {"rt-1", "rt-2", "rt-3"}) {
    const auto refreshed =
        run_to_completion(ensure_fresh_token(*client, settings, cache, stale(refresh)));
    ASSERT_TRUE(refreshed.ok()) << refresh << ": " << refreshed.error().message();
    EXPECT_EQ(refreshed.value().access_token, "at-new");
  }
  EXPECT_EQ(server.requests(), 3u);
  EXPECT_EQ(server.accepted_connections(), 3u);
}

// A token endpoint that refuses the HTTP/2 stream did not act on the grant: asked for HTTP/1.1,
// the grant goes once more in HTTP/1.1 and its reply is used; refused outright, the call is
// Transient and the token stays for the next call.
TEST(TokenRefreshRefusal, AGrantTheServerRefusedUnprocessedKeepsItsToken) {
  namespace h2 = http_util::testing;
  static const h2::Identity authority = h2::make_authority("Orvane Codex H2 Test Root");
  const std::string reply = Json{{"access_token", "at-h1"}, {"expires_in", 3600}}.dump();
  auto client = http_util::build_http_client_trusting(authority.pem()).value();
  const auto stale = credential("at-old", "rt-h2", now_seconds() - 3600);
  {
    h2::Http2RefusingServer server(h2::issue_loopback_certificate(authority),
                                   h2::kHttp2Http11Required, reply);
    TokenCache cache;
    const auto refreshed = run_to_completion(
        ensure_fresh_token(*client, codex_oauth_settings_for(server.base_url()), cache, stale));
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().message();
    EXPECT_EQ(refreshed.value().access_token, "at-h1");
    EXPECT_EQ(server.refused_streams(), 1u);
    EXPECT_EQ(server.http1_requests(), 1u);
  }
  {
    h2::Http2RefusingServer server(h2::issue_loopback_certificate(authority),
                                   h2::kHttp2RefusedStream, reply);
    TokenCache cache;
    const CodexOAuthSettings settings = codex_oauth_settings_for(server.base_url());
    for (int call = 1; call <= 2; ++call) {
      const auto refused = run_to_completion(ensure_fresh_token(*client, settings, cache, stale));
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind(), image_analysis::ProviderError::Kind::Transient) << call;
      EXPECT_EQ(server.refused_streams(), static_cast<std::size_t>(call));
    }
    EXPECT_EQ(server.http1_requests(), 0u);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_codex_oauth::test
