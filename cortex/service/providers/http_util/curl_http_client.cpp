/*
 * Makes HTTP client handles whose send passes the request to run_curl_transfer on a given engine
 * with a given set of root certificates. The public builders differ only in which engine and roots
 * they choose; all of them end in client_on, which checks libcurl's TLS readiness before creating
 * a client.
 */
#include "service/providers/http_util/curl_http_client.h"

#include "service/providers/http_util/curl_transfer.h"

#include <utility>

namespace orvane::cortex::service::providers::http_util {

namespace {

class CurlHttpClient final : public http_util::HttpClient {
 public:
  CurlHttpClient(http_util::TransferEngine& engine, http_util::RootCertificates roots)
      : engine_(engine), roots_(std::move(roots)) {}

  asio::awaitable<base::Expected<http_util::HttpResponse, http_util::TransportError>> send(
      http_util::HttpRequest request) override {
    // An asio awaitable starts suspended, so engine_ and roots_ are read when the caller awaits it
    // and the client must still exist then. The roots are passed without a move because later
    // sends need them too.
    auto transfer = http_util::run_curl_transfer(engine_, std::move(request), roots_);
    co_return co_await std::move(transfer);
  }

 private:
  http_util::TransferEngine& engine_;
  http_util::RootCertificates roots_;
};

image_analysis::ProviderResult<http_util::HttpClientHandle> client_on(
    http_util::TransferEngine& engine, http_util::RootCertificates roots) {
  // Testing this here makes a TLS setup failure appear when the client is built, not at its first
  // request.
  if (!http_util::curl_ready_for_tls())
    return image_analysis::ProviderError::upstream("could not build the TLS-capable HTTP client");
  return http_util::HttpClientHandle(std::make_shared<CurlHttpClient>(engine, std::move(roots)));
}

}  // namespace

image_analysis::ProviderResult<http_util::HttpClientHandle> build_http_client() {
  return build_http_client(http_util::shared_transfer_engine());
}

image_analysis::ProviderResult<http_util::HttpClientHandle> build_http_client(
    http_util::TransferEngine& engine) {
  return client_on(engine, http_util::builtin_roots());
}

image_analysis::ProviderResult<http_util::HttpClientHandle> build_http_client_trusting(
    std::string roots) {
  return client_on(http_util::shared_transfer_engine(),
                   std::make_shared<const std::string>(std::move(roots)));
}

}  // namespace orvane::cortex::service::providers::http_util
