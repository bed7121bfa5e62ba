// An HTTPS provider that refuses HTTP/2 streams: a server that asks for HTTP/1.1 gets the
// exchange's one retry in HTTP/1.1 on a new connection; a refused stream is retried as it was.
// libcurl's own resend is refused before it opens a connection, and the transport error says
// what the server did.

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/exchange.h"
#include "tests/service/providers/http_util/http2_refusing_server.h"
#include "tests/support/fake_http/run_to_completion.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orvane::cortex::service::providers::http_util {
namespace {

using testing::Http2RefusingServer;

struct RefusalCase {
  std::string name;
  std::uint32_t reset_code;
  bool model_list;  // GET of the model list, else POST of a request body
  std::uint32_t retries;
  std::string error;  // the lasting error's text; empty: the call succeeds (or is Transient)
  bool succeeds;
  std::size_t connections;
  std::size_t refused_streams;
  std::size_t http1_requests;

  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

const RefusalCase kCases[] = {
    {"Http11RequiredRetriedInHttp11", testing::kHttp2Http11Required, false, 1, "", true, 2, 1, 1},
    {"Http11RequiredModelListRetriedInHttp11", testing::kHttp2Http11Required, true, 1, "", true, 2,
     1, 1},
    {"Http11RequiredWithNoRetryLeft", testing::kHttp2Http11Required, true, 0,
     "provider model-list transport error: other (server refused the HTTP/2 stream and requires "
     "HTTP/1.1 (HTTP_1_1_REQUIRED))",
     false, 1, 1, 0},
    {"RefusedStreamWithNoRetryLeft", testing::kHttp2RefusedStream, true, 0,
     "provider model-list transport error: other (server refused the HTTP/2 stream before any "
     "response)",
     false, 1, 1, 0},
    {"RefusedStreamRetriedInHttp2", testing::kHttp2RefusedStream, false, 1, "", false, 2, 2, 0},
};

class Http2Refusal : public ::testing::TestWithParam<RefusalCase> {
 protected:
  static inline const testing::Identity authority = testing::make_authority("Orvane H2 Test Root");
  Http2RefusingServer server{testing::issue_loopback_certificate(authority), GetParam().reset_code,
                             R"({"data":[]})"};
  HttpClientHandle client = build_http_client_trusting(authority.pem()).value();
  logging::LogCapture capture;
};

TEST_P(Http2Refusal, TheRetryFollowsWhatTheServerAskedAndNoResendOpensAConnection) {
  const RefusalCase& c = GetParam();
  static const Json body = Json::object();
  auto sent =
      c.model_list
          ? cortex::testing::run_to_completion(list_models_with_retry(
                *client, server.base_url() + "/models", {}, std::string_view("k"), c.retries))
          : cortex::testing::run_to_completion(send_with_retry(
                *client, server.base_url() + "/v1/chat", {}, std::nullopt, body, c.retries));
  if (c.succeeds) {
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(
        cortex::testing::run_to_completion(read_json_body(std::move(sent.value()))).value().json,
        Json::parse(R"({"data":[]})"));
    EXPECT_EQ(server.last_http1_target(), c.model_list ? "/models" : "/v1/chat");
  } else {
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), c.error);
  }
  EXPECT_EQ(server.accepted_connections(), c.connections);
  EXPECT_EQ(server.refused_streams(), c.refused_streams);
  EXPECT_EQ(server.http1_requests(), c.http1_requests);
  EXPECT_LE(server.accepted_connections(), server.refused_streams() + server.http1_requests());
  const std::string event = c.model_list ? "transport error calling provider model-list; retrying"
                                         : "transport error calling provider; retrying";
  EXPECT_EQ(capture.messages_for(kLogTarget),
            c.retries == 0 ? std::vector<std::string>{}
                           : std::vector<std::string>{event + " attempt=1 category=other"});
}

INSTANTIATE_TEST_SUITE_P(Refusals, Http2Refusal, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::cortex::service::providers::http_util
