#pragma once

// An HTTPS provider on 127.0.0.1 that refuses every HTTP/2 stream: it offers "h2" by ALPN,
// answers the client's SETTINGS and resets each stream it is sent with the error code it was
// given (HTTP_1_1_REQUIRED or REFUSED_STREAM), without a response. A connection that chose
// HTTP/1.1 gets 200 and a JSON body for its one request and is closed. One thread serves the
// connections one after another.

#include "tests/service/providers/http_util/test_certificates.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::cortex::service::providers::http_util::testing {

inline constexpr std::uint32_t kHttp2RefusedStream = 0x7;
inline constexpr std::uint32_t kHttp2Http11Required = 0xd;

class Http2RefusingServer {
 public:
  Http2RefusingServer(const Identity& identity, std::uint32_t reset_code,
                      std::string reply_body = "{}");
  ~Http2RefusingServer();
  Http2RefusingServer(const Http2RefusingServer&) = delete;
  Http2RefusingServer& operator=(const Http2RefusingServer&) = delete;

  std::string base_url() const;

  std::size_t accepted_connections() const { return accepted_; }
  std::size_t refused_streams() const { return refused_; }
  std::size_t http1_requests() const { return http1_requests_; }
  // The target of the last HTTP/1.1 request.
  std::string last_http1_target() const;

 private:
  void serve();
  void serve_http2(SSL* ssl);
  void serve_http1(SSL* ssl);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, &SSL_CTX_free};
  const std::uint32_t reset_code_;
  const std::string reply_body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> accepted_ = 0;
  std::atomic<std::size_t> refused_ = 0;
  std::atomic<std::size_t> http1_requests_ = 0;
  mutable std::mutex mutex_;
  std::string last_target_;
  std::thread thread_;
};

}  // namespace orvane::cortex::service::providers::http_util::testing
