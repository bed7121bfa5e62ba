#pragma once

// Numeric socket addresses as the listener takes them: an IPv4 address in dotted form
// or an IPv6 address in square brackets, a colon and a decimal port. Host names are
// never looked up.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::server {

// The address in its canonical text form ("127.0.0.1:50051", "[::1]:50051"), or
// nothing when `text` is not a numeric socket address.
std::optional<std::string> parse_socket_address(std::string_view text);

}  // namespace orvane::cortex::server
