#pragma once

// Where the HTTP/1.1 requests a client sends on one connection begin and end, for the fakes
// that read them off the wire themselves.

#include "tests/support/fake_http/wire_recorder.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane::cortex::testing {

struct ParsedRequest {
  HeaderLines headers;
  std::size_t end;  // just past the request's body
};

// The request that begins at `from`, once its head and body have all arrived.
std::optional<ParsedRequest> parse_request(std::string_view sent, std::size_t from);

// Writes all of `data` unless the connection fails first.
void send_all(int fd, const char* data, std::size_t size);

}  // namespace orvane::cortex::testing
