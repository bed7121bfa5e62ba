// A kept connection that dies under a request, before any response: the request reaches the
// provider once per attempt (libcurl does not send it again on its own, nor opens a connection
// for a resend it would not make), and the exchange's one retry goes out on a new connection,
// so a pool of dead connections cannot fail both attempts.

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/exchange.h"
#include "service/providers/http_util/transfer_engine.h"
#include "tests/support/fake_http/hang_up_on_reuse_server.h"
#include "tests/support/fake_http/run_to_completion.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orvane::cortex::service::providers::http_util {
namespace {

using testing::HangUpOnReuseServer;
using namespace std::chrono_literals;

// Connections the engine keeps to the server before the calls under test.
constexpr std::size_t kKeptConnections = 6;

struct ExchangeCase {
  std::string name;
  bool model_list;  // GET of the model list, else POST of a request body
  std::string transport_event;
  std::string lasting_error;  // the call's error when no retry is left

  friend void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.name; }
};

const ExchangeCase kCases[] = {
    {"request", false, "transport error calling provider; retrying", ""},
    {"model list", true, "transport error calling provider model-list; retrying",
     "provider model-list transport error: other (kept connection ended before any response)"},
};

class DeadKeptConnection : public ::testing::TestWithParam<ExchangeCase> {
 protected:
  // The server is declared first so that it goes last.
  HangUpOnReuseServer server{R"({"data":[]})"};
  TransferEngine engine;
  HttpClientHandle client = build_http_client(engine).value();
  logging::LogCapture capture;

  asio::awaitable<image_analysis::ProviderResult<HttpResponse>> call(const ExchangeCase& c,
                                                                     std::uint32_t retries) {
    static const Json body = Json::object();
    if (c.model_list)
      return list_models_with_retry(*client, server.base_url() + "/models", {}, std::nullopt,
                                    retries);
    return send_with_retry(*client, server.base_url() + "/v1/chat", {}, std::nullopt, body,
                           retries);
  }

  // Opens kKeptConnections connections, each answered once and kept.
  void keep_connections() {
    for (std::size_t i = 0; i < kKeptConnections; ++i) {
      HttpRequest request;
      request.method = "GET";
      request.url = server.base_url() + "/warm-up";
      request.fresh_connection = true;
      auto sent = testing::run_to_completion(client->send(std::move(request)));
      ASSERT_TRUE(sent) << sent.error().text;
      auto read = testing::run_to_completion(read_json_body(std::move(*sent)));
      ASSERT_TRUE(read.ok());
    }
    ASSERT_EQ(server.accepted_connections(), kKeptConnections);
    ASSERT_EQ(server.requests(), kKeptConnections);
    capture.clear();
  }
};

TEST_P(DeadKeptConnection, EachCallSendsTwoRequestsAndItsRetryOnANewConnectionSucceeds) {
  const ExchangeCase& c = GetParam();
  keep_connections();
  for (int i = 0; i < 3; ++i) {
    const std::size_t before = server.requests();
    const std::size_t connections_before = server.accepted_connections();
    auto sent = testing::run_to_completion(call(c, 1));
    ASSERT_TRUE(sent.ok()) << i << ": " << sent.error().message();
    EXPECT_TRUE(testing::run_to_completion(read_json_body(std::move(sent.value()))).ok());
    EXPECT_EQ(server.requests() - before, 2u) << i;
    // Only the exchange's retry opened one; the resend libcurl wanted opened none.
    EXPECT_EQ(server.accepted_connections() - connections_before, 1u) << i;
    EXPECT_EQ(capture.messages_for(kLogTarget),
              std::vector<std::string>{c.transport_event + " attempt=1 category=other"});
    capture.clear();
  }
  RecordProperty("connections", std::to_string(server.accepted_connections()));
  RecordProperty("requests", std::to_string(server.requests()));
}

TEST_P(DeadKeptConnection, WithNoRetryLeftTheOneRequestFailsAsATransportError) {
  const ExchangeCase& c = GetParam();
  keep_connections();
  const std::size_t before = server.requests();
  const std::size_t connections_before = server.accepted_connections();
  auto sent = testing::run_to_completion(call(c, 0));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(server.requests() - before, 1u);
  EXPECT_EQ(server.accepted_connections(), connections_before);
  if (c.model_list) {
    EXPECT_EQ(sent.error().kind(), image_analysis::ProviderError::Kind::Upstream);
    EXPECT_EQ(sent.error().message(), c.lasting_error);
  } else {
    EXPECT_EQ(sent.error().kind(), image_analysis::ProviderError::Kind::Transient);
  }
  EXPECT_TRUE(capture.messages_for(kLogTarget).empty());
}

INSTANTIATE_TEST_SUITE_P(Exchanges, DeadKeptConnection, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return info.param.model_list ? "ModelList" : "Request";
                         });

}  // namespace
}  // namespace orvane::cortex::service::providers::http_util
