#pragma once

// The HTTP client the provider drivers talk through: one request out, a response whose body
// is read chunk by chunk. A transfer belongs to the task that awaits it: when that task is
// abandoned (cancelled through asio's cancellation slot or destroyed), the transfer stops and
// its connection is dropped. libcurl serves it in production; tests may put their own in.

#include "base/expected.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::cortex::service::providers::http_util {

// Header pairs in the order given or received; names compare without ASCII case.
class HeaderMap {
 public:
  HeaderMap() = default;
  explicit HeaderMap(std::vector<std::pair<std::string, std::string>> entries)
      : entries_(std::move(entries)) {}

  void add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  // The first value under `name`, if any.
  std::optional<std::string_view> first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpRequest {
  std::string method;                                        // "GET" or "POST"
  std::string url;                                           // absolute
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, repeats kept
  // Sent as "Authorization: Bearer <token>" after the other headers, never shown in diagnostics.
  std::optional<std::string_view> bearer_token;
  std::optional<std::string> json_body;  // sent as "application/json"
  // Sent on a connection opened for it rather than one kept from earlier requests.
  bool fresh_connection = false;
  // Spoken in HTTP/1.1 even where the server offers HTTP/2.
  bool http1_only = false;
};

// No response at all. The category is "connect", "timeout", "body-decode" or "other" (which
// also covers a request that could not be built).
struct TransportError {
  std::string category;
  std::string text;  // the client's own description
  // The server refused the request over HTTP/2 and asked for HTTP/1.1 (HTTP_1_1_REQUIRED);
  // it did not act on it.
  bool http1_required = false;
  // The server refused the request before acting on it (HTTP_1_1_REQUIRED or REFUSED_STREAM,
  // which RFC 9113 says were not processed): sending it again repeats nothing.
  bool not_processed = false;
};

// The body of a response, read in order. Each call gives the next chunk, nothing at the end,
// or the client's text of a read error.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual asio::awaitable<base::Expected<std::optional<std::string>, std::string>> next_chunk() = 0;
};

struct HttpResponse {
  int status = 0;
  HeaderMap headers;
  std::optional<std::uint64_t> content_length;  // as declared by the server
  std::unique_ptr<ResponseBody> body;           // unread
  // What the request carried that its reply may echo (the bearer token, credential headers):
  // no excerpt of the reply shows them. The exchange fills it in.
  std::vector<std::string> secrets;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Completes once the status line and headers have arrived. The request goes out once: when
  // its connection ends before any response, that is a transport error, never a silent resend.
  virtual asio::awaitable<base::Expected<HttpResponse, TransportError>> send(
      HttpRequest request) = 0;
};

using HttpClientHandle = std::shared_ptr<HttpClient>;

// Reads a declared Content-Length: digits only, fitting 64 bits.
std::optional<std::uint64_t> declared_length(const HeaderMap& headers);

// A header value that is only visible ASCII (0x20 to 0x7E) and tabs.
bool is_visible_ascii(std::string_view value);

}  // namespace orvane::cortex::service::providers::http_util
