#pragma once

// The host of a URL: a domain (lower case, international names in their ASCII form), an IPv4
// or IPv6 address, an opaque host of a non-special scheme, or the empty host of file URLs.

#include "base/expected.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::cortex::service::provider_config {

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string text;  // domain or opaque host
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // "example.com", "127.0.0.1", "[::1]", "" for the empty host.
  std::string serialize() const;
};

// Error texts name the kind of failure, e.g. "invalid IPv6 address" or "invalid domain character".
base::Expected<Host, std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace orvane::cortex::service::provider_config
