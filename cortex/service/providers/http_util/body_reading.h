#pragma once

// Reading response bodies under a bound: a declared length above the limit is refused before
// reading, and the running total is checked on every chunk, so a reply never holds more than
// its limit in memory.

#include "runtime/blocking_pool.h"
#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/excerpts.h"
#include "service/providers/http_util/http_client.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::http_util {

inline constexpr std::size_t kMaxSuccessBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

struct ProviderReply {
  HeaderMap headers;
  Json json;
  std::vector<std::string> secrets;  // the response's: what no excerpt of the reply may show
  std::size_t body_bytes = 0;        // of the body it was read from: what reading it costs
};

enum class BodyRead { complete, too_large, read_error };

struct LimitedBody {
  BodyRead outcome = BodyRead::complete;
  std::string bytes;       // all of them when complete
  std::string read_error;  // the client's text when the read failed
};

// Reads the body up to `limit` bytes; stops at the first chunk past it.
asio::awaitable<LimitedBody> read_body_limited(HttpResponse& response, std::size_t limit);

// The whole body as one JSON value; Upstream past 16 MiB, InvalidResponse when unreadable or
// not JSON (its excerpt cleaned of the response's secrets). With a pool, a body past 64 KiB is
// parsed there, a few at a time, so a large reply never holds an io_context thread.
asio::awaitable<image_analysis::ProviderResult<ProviderReply>> read_json_body(
    HttpResponse response, runtime::BlockingPool* pool = nullptr);

// "<label> HTTP <status>: <excerpt of the body>", or without the colon part for an empty body;
// the excerpt is cleaned of the response's secrets. Never fails; a body past 64 KiB is not
// kept.
asio::awaitable<std::string> error_body_excerpt(std::string_view label, int status,
                                                HttpResponse response);

}  // namespace orvane::cortex::service::providers::http_util
