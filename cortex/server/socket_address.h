#pragma once

// Numeric socket addresses as the listener takes them: an IPv4 address in dotted form
// or an IPv6 address in square brackets, a colon and a decimal port. Host names are
// never looked up.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::server {

// The address in its canonical text form ("127.0.0.1:50051", "[::1]:50051"), or
// nothing when `text` is not a numeric socket address.
std::optional<std::string> parse_socket_address(std::string_view text);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// A canonical address (as parse_socket_address gives it) as a socket address to bind; nothing
// for any other text.
std::optional<SocketAddress> to_socket_address(std::string_view canonical);

}  // namespace orvane::cortex::server
