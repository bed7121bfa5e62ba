#include "service/providers/http_util/curl_peer_options.h"

#include "service/provider_config/absolute_url.h"
#include "service/providers/http_util/root_certificates.h"

#include <optional>

namespace orvane::cortex::service::providers::http_util {

namespace {

namespace url = provider_config;

// One part of libcurl's reading of a URL, or nothing.
std::optional<std::string> curl_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// True when libcurl reads `text` with the same scheme, host and port as `parsed`.
bool curl_reads_the_same(const std::string& text, const url::AbsoluteUrl& parsed) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return false;
  const auto port = parsed.port_or_default();
  return curl_part(handle.get(), CURLUPART_SCHEME) == parsed.scheme && parsed.host &&
         curl_part(handle.get(), CURLUPART_HOST) == parsed.host->serialize() && port &&
         curl_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == std::to_string(*port);
}

}  // namespace

const RootCertificates& builtin_roots() {
  static const RootCertificates roots =
      std::make_shared<const std::string>(builtin_root_certificates());
  return roots;
}

base::Expected<TransferUrl, std::string> transfer_url(std::string_view text) {
  auto parsed = url::parse_absolute_url(text);
  if (!parsed) return base::unexpected("invalid URL: " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return base::unexpected("unsupported URL scheme " + parsed->scheme);
  TransferUrl out{parsed->href(), parsed->scheme == "http", {}};
  if (!curl_reads_the_same(out.text, *parsed))
    return base::unexpected("invalid URL: libcurl does not read " + out.text +
                            " with the same scheme, host and port");
  // Both are there: libcurl read them the same.
  out.host_and_port = parsed->host->serialize() + ":" + std::to_string(*parsed->port_or_default());
  return out;
}

CURLcode set_peer_options(CURL* easy, const TransferUrl& url, const std::string& roots) {
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  constexpr const char* kNone = nullptr;
  // libcurl keeps its own copy of the blob record; the bytes stay with `roots`.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  set(CURLOPT_URL, url.text.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO_BLOB, &blob);
  set(CURLOPT_CAINFO, kNone);
  set(CURLOPT_CAPATH, kNone);
  set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  set(CURLOPT_PROXY_CAINFO, kNone);
  set(CURLOPT_PROXY_CAPATH, kNone);
  // Plain http only reaches loopback, and never through a proxy that could read it.
  if (url.plain_http) set(CURLOPT_NOPROXY, "*");
  return code;
}

}  // namespace orvane::cortex::service::providers::http_util
