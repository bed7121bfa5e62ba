/*
 * Handles numeric socket addresses in two stages: parse_socket_address checks free text and
 * rewrites it in one canonical form, and to_socket_address turns that form into the binary
 * structure a socket call takes. Both split at the last colon and tell IPv6 from IPv4 by square
 * brackets around the host. No state is kept between calls, and text that fails a check comes back
 * as an empty optional.
 */
#include "server/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace orvane::cortex::server {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at most `max` in value; leading zeros allowed.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so input of any length stays within 64 bits: the value carried
    // into the next round is at most `max`. With max 65535, "65536" goes from 6553 to 65536 and is
    // refused.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Four decimal octets; an octet of more than one digit may not start with 0.
std::optional<std::string> parse_ipv4(std::string_view text) {
  std::string canonical;
  for (int part = 0; part < 4; ++part) {
    // The fourth part takes all the text that is left, so "1.2.3.4.5" leaves "4.5" there and fails
    // on its dot.
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view octet = text.substr(0, dot);
    if (octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return std::nullopt;
    const auto value = parse_decimal(octet, 255);
    if (!value) return std::nullopt;
    if (part > 0) canonical += '.';
    canonical += std::to_string(*value);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return canonical;
}

// An IPv6 address with an optional numeric scope id ("fe80::1%2").
std::optional<std::string> parse_ipv6(std::string_view text) {
  std::string_view scope;
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    scope = text.substr(percent + 1);
    text = text.substr(0, percent);
    // An empty scope is refused here, so "fe80::1%" fails, and below an empty `scope` can only
    // mean there was no percent sign.
    if (!parse_decimal(scope, UINT32_MAX)) return std::nullopt;
  }
  in6_addr address{};
  // inet_pton reads up to a terminating null, which a view does not promise, hence the copy.
  if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &address, buffer, sizeof(buffer)) == nullptr) return std::nullopt;
  std::string canonical = buffer;
  if (!scope.empty()) canonical += "%" + std::to_string(*parse_decimal(scope, UINT32_MAX));
  return canonical;
}

}  // namespace

std::optional<std::string> parse_socket_address(std::string_view text) {
  // The last colon, because an IPv6 host has its own: "[::1]:50051" splits into "[::1]" and
  // "50051".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto ip = parse_ipv6(host.substr(1, host.size() - 2));
    if (!ip) return std::nullopt;
    return "[" + *ip + "]:" + std::to_string(*port);
  }
  // An IPv6 address without brackets ends up here and fails: "::1:80" gives the host "::1", which
  // has no dot.
  const auto ip = parse_ipv4(host);
  if (!ip) return std::nullopt;
  return *ip + ":" + std::to_string(*port);
}

std::optional<SocketAddress> to_socket_address(std::string_view canonical) {
  const std::size_t colon = canonical.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(canonical.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = canonical.substr(0, colon);
  SocketAddress address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // The storage starts zeroed, so the flow information, and the scope id when the text has none,
    // stay 0.
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    v6.sin6_family = AF_INET6;
    // The port is at most 65535, so the cast loses nothing; the structure holds it in network byte
    // order.
    v6.sin6_port = htons(static_cast<std::uint16_t>(*port));
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      const auto scope = parse_decimal(host.substr(percent + 1), UINT32_MAX);
      if (!scope) return std::nullopt;
      v6.sin6_scope_id = *scope;
      host = host.substr(0, percent);
    }
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    address.length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(*port));
    if (inet_pton(AF_INET, std::string(host).c_str(), &v4.sin_addr) != 1) return std::nullopt;
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

}  // namespace orvane::cortex::server
