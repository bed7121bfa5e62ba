// The provider HTTP exchange against a scripted server on loopback: what goes on the wire,
// retries and their log lines, body limits, error excerpts, and calls abandoned mid-way.

#include "service/providers/http_util/exchange.h"

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/curl_http_client.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/fake_http/run_to_completion.h"
#include "tests/support/log_capture.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::http_util {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using namespace std::chrono_literals;

// Blocks the test until the coroutine has finished, so the lines after a call can check its
// outcome and the server's records directly.
template <typename T>
T run(asio::awaitable<T> task) {
  return testing::run_to_completion(std::move(task));
}

// The call raced against a timer: true when the timer won and the call was abandoned.
template <typename T>
bool abandoned_after(asio::awaitable<T> call, std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  // The closure is a temporary that lives to the end of this statement. run() returns only when
  // the coroutine is done, so the references it captures stay valid throughout.
  return run([&]() -> asio::awaitable<bool> {
    // The timer uses the executor this coroutine runs on, so both sides of the race are driven by
    // the same run().
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    // The first side to succeed cancels the other. This cancellation is what abandons the call
    // when the timer is first.
    auto race = std::move(call) || timer.async_wait(asio::use_awaitable);
    auto winner = co_await std::move(race);
    // The result is a variant in operand order: index 0 is the call, index 1 the timer.
    co_return winner.index() == 1;
  }());
}

class HttpExchange : public ::testing::Test {
 protected:
  // Checks the events of every target, not just kLogTarget, for the token that post() sends by
  // default. A test that logs it fails here even if its own body never looks at the log.
  void TearDown() override {
    for (const auto& event : capture.events()) {
      EXPECT_EQ(event.message.find("sk-test-secret"), std::string::npos) << event.message;
    }
  }

  HttpClient& client() { return *client_; }

  // Allows one retry, so a scripted transient status needs a second scripted reply behind it. The
  // default bearer is the token that TearDown searches the log for.
  image_analysis::ProviderResult<HttpResponse> post(
      const Json& body = Json::object(), HeaderList headers = {},
      std::optional<std::string_view> bearer = "sk-test-secret") {
    return run(send_with_retry(client(), server.base_url() + "/v1/chat", std::move(headers), bearer,
                               body, 1));
  }
  // The response of a POST that must succeed.
  HttpResponse posted() {
    // A function that returns a value cannot use ASSERT_TRUE, which returns void, so a failure is
    // recorded with EXPECT_TRUE instead. The body is still unread; the caller passes the response
    // on to read_json_body.
    auto response = post();
    EXPECT_TRUE(response.ok());
    return std::move(response.value());
  }
  // The model-list counterpart of post(): also one retry, but with no bearer token and no extra
  // headers.
  image_analysis::ProviderResult<HttpResponse> list() {
    return run(
        list_models_with_retry(client(), server.base_url() + "/models", {}, std::nullopt, 1));
  }
  std::vector<std::string> lines() { return capture.messages_for(kLogTarget); }

  // Members are destroyed in reverse order: the client first, then the server it talks to, and the
  // capture last.
  logging::LogCapture capture;
  FakeHttpServer server{{.wire_order = true}};  // the header-order cases read the wire

 private:
  HttpClientHandle client_ = build_http_client().value();
};

TEST_F(HttpExchange, PostsCompactJsonWithHeadersInOrderAndTheBearerToken) {
  server.script(FakeReply::json(200, R"({"ok": true})"));
  auto response =
      post(Json::parse(R"({"b": 1, "a": [1, {"d": 2, "c": 3}]})"),
           {{"X-Title", "Orvane"}, {"X-Twice", "1"}, {"X-Twice", "2"}}, "sk-test-secret");
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.value().status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat");
  // The keys were given as b, a and d, c. They go out sorted and without spaces, 29 bytes in all,
  // which is the Content-Length expected below.
  EXPECT_EQ(sent.body, R"({"a":[1,{"c":3,"d":2}],"b":1})");
  // The lines in the order of the wire: the transfer's own (host, accept, the body's length)
  // around the request's, which keep the order they were given in; no "Expect".
  EXPECT_EQ(sent.headers,
            (testing::HeaderLines{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                  {"Accept", "*/*"},
                                  {"Content-Type", "application/json"},
                                  {"X-Title", "Orvane"},
                                  {"X-Twice", "1"},
                                  {"X-Twice", "2"},
                                  {"Authorization", "Bearer sk-test-secret"},
                                  {"Content-Length", "29"}}));

  // Sending and reading are separate steps: the exchange hands back a response whose body is read
  // here, and the reply still offers the headers, found by a lower-case name.
  auto reply = run(read_json_body(std::move(response.value())));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().json, Json::parse(R"({"ok": true})"));
  EXPECT_EQ(reply.value().headers.first("content-type"), "application/json");
  EXPECT_TRUE(lines().empty());
}

TEST_F(HttpExchange, ATransientStatusIsRetriedOnceAfterItsRetryAfterDelay) {
  auto busy = FakeReply::json(503, "busy");
  // The two headers serve different checks: retry-after sets the gap between the requests,
  // x-request-id must turn up in the log line.
  busy.headers = {{"retry-after", "2"}, {"x-request-id", "req-1"}};
  server.script(busy);
  server.script(FakeReply::json(200, "{}"));
  auto response = post();
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.value().status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The lower bound shows that the 2 seconds were waited out, the upper one that little was added
  // to them. Both use the server's arrival times, so the client's own clock plays no part.
  EXPECT_GE(requests[1].arrived - requests[0].arrived, 2s);
  EXPECT_LT(requests[1].arrived - requests[0].arrived, 4s);
  // The retry must repeat the whole body, not send an empty or partly consumed one.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(lines(), std::vector<std::string>{"provider returned a transient status; retrying "
                                              "attempt=1 status=503 provider_request_id=req-1"});
  for (const auto& event : capture.events_for(kLogTarget))
    EXPECT_EQ(event.level, spdlog::level::warn);
}

TEST_F(HttpExchange, ATransientStatusTwiceIsTransientAndLoggedOnce) {
  // The two statuses differ so that the log shows which one was reported: 429 started the retry
  // and is logged, while the final 500 is only returned as the error. Without an x-request-id
  // header the field stays, with an empty value.
  server.script(FakeReply::json(429, "slow down"));
  server.script(FakeReply::json(500, "down"));
  auto response = post();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind(), image_analysis::ProviderError::Kind::Transient);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(lines(), std::vector<std::string>{"provider returned a transient status; retrying "
                                              "attempt=1 status=429 provider_request_id="});

  // Drops the first call's line so that the next check sees the model-list call alone. That call's
  // line has wording of its own and no provider_request_id field.
  capture.clear();
  server.script(FakeReply::json(502, ""));
  server.script(FakeReply::json(502, ""));
  auto listed = list();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), image_analysis::ProviderError::Kind::Transient);
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                "provider model-list returned a transient status; retrying attempt=1 status=502"});
}

TEST_F(HttpExchange, ARetryPolicyGivesTheRepeatsTheDelayAndTheEvents) {
  // Two retries mean up to three requests. Both event texts differ from the default ones, so a
  // default text in the log would show that the policy was ignored.
  RetryPolicy policy{.retries = 2,
                     .default_delay = 300ms,
                     .transient_event = "busy; again",
                     .transport_event = "unreachable; again",
                     .logs_request_id = false};
  auto busy = FakeReply::json(503, "");
  // The reply does carry an id, so its absence from the lines below is due to logs_request_id
  // being false.
  busy.headers = {{"x-request-id", "req-9"}};
  server.script(busy);
  server.script(busy);
  server.script(FakeReply::json(200, "{}"));
  auto sent = run(send_with_retry(client(), server.base_url() + "/v1/chat", {}, std::nullopt,
                                  Json::object(), policy));
  ASSERT_TRUE(sent.ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // No retry-after header was sent, so the policy's 300 ms applies. The gap is taken between the
  // second and third request, which shows that later repeats wait too.
  EXPECT_GE(requests[2].arrived - requests[1].arrived, 300ms);
  EXPECT_LT(requests[2].arrived - requests[1].arrived, 2s);
  EXPECT_EQ(lines(), (std::vector<std::string>{"busy; again attempt=1 status=503",
                                               "busy; again attempt=2 status=503"}));

  capture.clear();
  // The same policy now drives a model-list call to a port that refuses connections. No response
  // arrives, so the line uses transport_event and gives a category in place of a status.
  policy.retries = 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::refused_port());
  auto listed = run(list_models_with_retry(client(), url + "/models", {}, std::nullopt, policy));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(lines(), std::vector<std::string>{"unreachable; again attempt=1 category=connect"});
}

TEST_F(HttpExchange, ARefusedConnectionIsRetriedOnceThenFails) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::refused_port());
  auto sent = run(send_with_retry(client(), url + "/v1/chat", {}, std::nullopt, Json::object(), 1));
  ASSERT_FALSE(sent.ok());
  // The same refused connection has two outcomes: Transient for a POST here, Upstream for the
  // model list below. Code that decides by kind depends on this difference.
  EXPECT_EQ(sent.error().kind(), image_analysis::ProviderError::Kind::Transient);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "transport error calling provider; retrying attempt=1 category=connect"});

  capture.clear();
  auto listed = run(list_models_with_retry(client(), url + "/models", {}, std::nullopt, 1));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  // Only the fixed start and the closing bracket are compared, because the detail between them is
  // the transport's own wording.
  EXPECT_TRUE(
      listed.error().message().starts_with("provider model-list transport error: connect ("))
      << listed.error().message();
  EXPECT_TRUE(listed.error().message().ends_with(")"));
  EXPECT_EQ(
      lines(),
      std::vector<std::string>{
          "transport error calling provider model-list; retrying attempt=1 category=connect"});
}

TEST_F(HttpExchange, AConnectionResetBeforeAnyResponseIsATransportError) {
  // Here the connection is made and then reset, so the category is "other", where a refused one
  // gives "connect". The single retry and its line are the same.
  testing::ResettingListener resetting;
  auto sent = run(
      send_with_retry(client(), resetting.base_url() + "/x", {}, std::nullopt, Json::object(), 1));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), image_analysis::ProviderError::Kind::Transient);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "transport error calling provider; retrying attempt=1 category=other"});
}

TEST_F(HttpExchange, ARequestThatCannotBeBuiltIsATransportErrorOfCategoryOther) {
  // A space is not allowed in a header name, so the request fails before it is sent. With zero
  // retries the call ends at once.
  auto sent = run(send_with_retry(client(), server.base_url() + "/x", {{"Bad Name", "v"}},
                                  std::nullopt, Json::object(), 0));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), image_analysis::ProviderError::Kind::Transient);
  // A CR LF inside a value would end the header line and turn "Injected: 1" into a header of its
  // own. The error names the header but does not repeat its value.
  auto listed = run(list_models_with_retry(client(), server.base_url() + "/x",
                                           {{"X-Ok", "a\r\nInjected: 1"}}, std::nullopt, 0));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(),
            "provider model-list transport error: other (invalid HTTP header value for X-Ok)");
  // Neither request reached the server, so both were refused on the client's side.
  EXPECT_TRUE(server.requests().empty());
}

struct StatusCase {
  const char* name;
  FakeReply reply;
  // The whole expected error text, compared exactly, so prefix, status and excerpt are all fixed
  // by each case.
  std::string message;
};

TEST_F(HttpExchange, OtherStatusesAreUpstreamWithAnExcerptOfTheErrorBody) {
  // Only 100 bytes are supplied, but 70000 are declared. That is above 65536, so the declared
  // length alone is enough to leave the body out.
  FakeReply huge = FakeReply::json(401, std::string(100, 'x'));
  huge.declared_length = 70000;
  // The pieces make 12 bytes of a declared 1000, so reading the body fails. The partial text is
  // dropped and the message keeps just the status.
  FakeReply cut = FakeReply::json(400, "partial");
  cut.chunks = {"partial ", "body"};
  cut.declared_length = 1000;
  FakeReply long_body = FakeReply::json(418, std::string(800, 'y'));
  // The pieces join to one text before it is cleaned: the line break becomes a single space and
  // the byte 0xFF, which is not valid UTF-8, becomes U+FFFD.
  FakeReply chunked = FakeReply::json(422, "");
  chunked.chunked = true;
  chunked.chunks = {"bad\n", "\xFF", " input"};
  const StatusCase cases[] = {
      {"three lines", FakeReply::json(404, "not\nfound\nhere\n"),
       "provider returned HTTP 404: not found here"},
      {"empty body", FakeReply::json(400, ""), "provider returned HTTP 400"},
      {"declared too long", huge,
       "provider returned HTTP 401: error body omitted because it exceeds 65536 bytes"},
      {"read error", cut, "provider returned HTTP 400"},
      {"cut at 700 characters", long_body,
       "provider returned HTTP 418: " + std::string(700, 'y') + "..."},
      {"chunked, not UTF-8", chunked, "provider returned HTTP 422: bad \xEF\xBF\xBD input"},
      {"redirect not followed", FakeReply::json(302, "moved"), "provider returned HTTP 302: moved"},
  };
  // One scripted reply per case is enough because these statuses are not retried. The empty log
  // checked at the end confirms it for all of them.
  for (const auto& c : cases) {
    server.script(c.reply);
    auto response = post();
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error().kind(), image_analysis::ProviderError::Kind::Upstream) << c.name;
    EXPECT_EQ(response.error().message(), c.message) << c.name;
  }
  server.script(FakeReply::json(403, "no access"));
  auto listed = list();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "provider model-list returned HTTP 403: no access");
  EXPECT_TRUE(lines().empty());
}

// The two quotes count towards the size, so 10 bytes give 8 letters between them. The size must be
// at least 2, or the unsigned subtraction wraps round.
std::string json_string_of_size(std::size_t bytes) {
  return "\"" + std::string(bytes - 2, 'a') + "\"";
}

// The last piece may be shorter: 16777217 bytes in pieces of 1 MiB give 16 full ones and one of a
// single byte. The piece size must not be zero, or the loop would never end.
FakeReply in_chunks(std::string body, std::size_t chunk) {
  FakeReply reply;
  for (std::size_t at = 0; at < body.size(); at += chunk)
    reply.chunks.push_back(body.substr(at, chunk));
  // A chunked reply declares no total length, so the reader has to count bytes as they arrive to
  // enforce its limit.
  reply.chunked = true;
  return reply;
}

TEST_F(HttpExchange, SuccessfulBodiesAreReadUpToSixteenMebibytes) {
  // The limit is inclusive: 16777216 bytes are read, one more is refused. The parsed string is 2
  // shorter than the body, as its quotes are gone.
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string exact = json_string_of_size(kLimit);
  const std::string over = json_string_of_size(kLimit + 1);
  const std::string too_large = "provider response body exceeded 16777216 bytes";

  server.script(in_chunks(exact, 1 << 20));
  auto at_limit = run(read_json_body(posted()));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit.value().json.get<std::string>().size(), kLimit - 2);

  // Nothing announces the excess here, so it only shows while reading. The status was 200, which
  // is why posted() succeeds and the failure comes from read_json_body.
  server.script(in_chunks(over, 1 << 20));
  auto chunked_over = run(read_json_body(posted()));
  ASSERT_FALSE(chunked_over.ok());
  EXPECT_EQ(chunked_over.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(chunked_over.error().message(), too_large);

  // The opposite case: the body is 2 bytes, but the declared length is one over the limit. The
  // error text is the same as for the counted excess.
  FakeReply declared = FakeReply::json(200, "{}");
  declared.declared_length = kLimit + 1;
  server.script(declared);
  auto declared_over = run(read_json_body(posted()));
  ASSERT_FALSE(declared_over.ok());
  EXPECT_EQ(declared_over.error().message(), too_large);
}

TEST_F(HttpExchange, UnreadableOrInvalidBodiesAreInvalidResponses) {
  FakeReply cut = FakeReply::json(200, "");
  // 7 bytes of a declared 100 arrive. The error must speak of reading, not of invalid JSON,
  // although the partial text would not parse either.
  cut.chunks = {"{\"a\": ", "1"};
  cut.declared_length = 100;
  server.script(cut);
  auto unread = run(read_json_body(posted()));
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_TRUE(unread.error().message().starts_with("provider response body could not be read: "))
      << unread.error().message();

  // The text has line breaks and an invalid byte, so the excerpt at the end of the message shows
  // both cleaned. The parser's own words between start and end are left unchecked.
  server.script(FakeReply::json(200, "oops {\n not json \xFF"));
  auto invalid = run(read_json_body(posted()));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  const std::string& message = invalid.error().message();
  EXPECT_TRUE(message.starts_with("provider response body was not valid JSON: ")) << message;
  EXPECT_TRUE(message.ends_with("; body excerpt: oops { not json \xEF\xBF\xBD")) << message;
}

TEST_F(HttpExchange, AbandoningTheCallDuringARetryDelayStopsIt) {
  auto busy = FakeReply::json(503, "");
  busy.headers = {{"retry-after", "2"}};
  server.script(busy);
  // This reply would answer a retry if one were sent; the test expects it to stay unused.
  server.script(FakeReply::json(200, "{}"));
  EXPECT_TRUE(abandoned_after(send_with_retry(client(), server.base_url() + "/v1/chat", {},
                                              std::nullopt, Json::object(), 1),
                              500ms));
  // 500 ms before the abandonment and 2500 ms here make 3 seconds, well past the 2 second delay. A
  // retry still pending would have reached the server by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.requests().size(), 1u);
  // The line is written before the delay starts, so it is present even though the retry it
  // announces was never sent.
  EXPECT_EQ(lines(), std::vector<std::string>{"provider returned a transient status; retrying "
                                              "attempt=1 status=503 provider_request_id="});
}

TEST_F(HttpExchange, AbandoningABodyReadDropsTheTransfer) {
  FakeReply slow;
  // 100 pieces, 100 ms apart, take about ten seconds. An opening bracket followed by spaces is
  // JSON that never completes, so the body stays unfinished for as long as it is read.
  slow.chunks.assign(100, std::string(10, ' '));
  slow.chunks.front() = "[";
  slow.chunk_delay = 100ms;
  slow.chunked = true;
  server.script(slow);
  // Returns while most of the body is still to come, which leaves a transfer in progress for the
  // read below to abandon.
  auto response = post();
  ASSERT_TRUE(response.ok());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(abandoned_after(read_json_body(std::move(response.value())), 300ms));
  // The server notices the dropped connection at its next write, long before its ten seconds.
  EXPECT_TRUE(server.wait_for_finished_replies(1, 5s));
  // The clock started before the read, so this bound covers the 300 ms race and the server's wait
  // together. Five seconds is half of what the full body would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace orvane::cortex::service::providers::http_util
