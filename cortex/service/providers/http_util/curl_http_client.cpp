#include "service/providers/http_util/curl_http_client.h"

#include "service/providers/http_util/curl_transfer.h"

#include <curl/curl.h>

#include <mutex>

namespace orvane::cortex::service::providers {

namespace {

class CurlHttpClient final : public http_util::HttpClient {
 public:
  explicit CurlHttpClient(http_util::RootCertificates roots) : roots_(std::move(roots)) {}

  asio::awaitable<Expected<http_util::HttpResponse, http_util::TransportError>> send(
      http_util::HttpRequest request) override {
    auto transfer = http_util::run_curl_transfer(std::move(request), roots_);
    co_return co_await std::move(transfer);
  }

 private:
  http_util::RootCertificates roots_;
};

bool curl_ready_for_tls() {
  static const bool ready = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && (info->features & CURL_VERSION_SSL) != 0;
  }();
  return ready;
}

ProviderResult<http_util::HttpClientHandle> client_trusting(http_util::RootCertificates roots) {
  if (!curl_ready_for_tls())
    return ProviderError::upstream("could not build the TLS-capable HTTP client");
  return http_util::HttpClientHandle(std::make_shared<CurlHttpClient>(std::move(roots)));
}

}  // namespace

ProviderResult<http_util::HttpClientHandle> build_http_client() {
  return client_trusting(http_util::builtin_roots());
}

ProviderResult<http_util::HttpClientHandle> build_http_client_trusting(std::string roots) {
  return client_trusting(std::make_shared<const std::string>(std::move(roots)));
}

}  // namespace orvane::cortex::service::providers
