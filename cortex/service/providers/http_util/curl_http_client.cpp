#include "service/providers/http_util/curl_http_client.h"

#include "service/providers/http_util/curl_transfer.h"

namespace orvane::cortex::service::providers {

namespace {

class CurlHttpClient final : public http_util::HttpClient {
 public:
  explicit CurlHttpClient(http_util::TransferEngine& engine) : engine_(engine) {}

  asio::awaitable<Expected<http_util::HttpResponse, http_util::TransportError>> send(
      http_util::HttpRequest request) override {
    auto transfer = http_util::run_curl_transfer(engine_, std::move(request));
    co_return co_await std::move(transfer);
  }

 private:
  http_util::TransferEngine& engine_;
};

}  // namespace

ProviderResult<http_util::HttpClientHandle> build_http_client() {
  return build_http_client(http_util::shared_transfer_engine());
}

ProviderResult<http_util::HttpClientHandle> build_http_client(http_util::TransferEngine& engine) {
  if (!http_util::curl_ready_for_tls())
    return ProviderError::upstream("could not build the TLS-capable HTTP client");
  return http_util::HttpClientHandle(std::make_shared<CurlHttpClient>(engine));
}

}  // namespace orvane::cortex::service::providers
