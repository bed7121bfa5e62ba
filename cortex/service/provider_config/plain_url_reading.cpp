#include "service/provider_config/plain_url_reading.h"

#include "base/unicode_text.h"

#include <algorithm>

namespace orvane::cortex::service::provider_config {

namespace {

struct PlainAuthority {
  bool user_info = false;
  std::string_view host;
  std::string_view port;  // without the ':'
};

PlainAuthority split_authority(std::string_view authority) {
  PlainAuthority out;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.user_info = true;
    authority.remove_prefix(at + 1);
  }
  std::size_t host_end = authority.find(':');
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host_end = close == std::string_view::npos ? authority.size() : close + 1;
  }
  host_end = std::min(host_end, authority.size());
  out.host = authority.substr(0, host_end);
  out.port = authority.substr(host_end);
  // Anything after "]" but a ':' stays in the port text, which then cannot agree.
  if (out.port.starts_with(':')) out.port.remove_prefix(1);
  return out;
}

// The port the plain text names, or nothing when it is not a decimal port number.
std::optional<std::uint16_t> plain_port(std::string_view text, const AbsoluteUrl& parsed) {
  if (text.empty()) return parsed.port_or_default().value_or(0);
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string differs(std::string_view part, std::string_view parsed, std::string_view plain) {
  return "the URL parser reads " + std::string(part) + " " + std::string(parsed) +
         ", a plain reading " + std::string(plain);
}

}  // namespace

std::optional<std::string> plain_reading_difference(std::string_view text,
                                                    const AbsoluteUrl& parsed) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos)
    return std::string("the scheme is not followed by \"://\"");
  const std::string_view scheme = text.substr(0, separator);
  if (base::text::ascii_lowercase(scheme) != parsed.scheme)
    return differs("scheme", parsed.scheme, scheme);

  std::string_view authority = text.substr(separator + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  const auto plain = split_authority(authority);

  const std::string parsed_host = parsed.host ? parsed.host->serialize() : std::string();
  const auto host = parse_host(plain.host, !parsed.is_special());
  if (!host || host->serialize() != parsed_host) return differs("host", parsed_host, plain.host);

  const auto parsed_port = parsed.port_or_default().value_or(0);
  const auto port = plain_port(plain.port, parsed);
  if (port != parsed_port) {
    return differs("port", std::to_string(parsed_port),
                   port ? std::to_string(*port) : std::string(plain.port));
  }
  if (plain.user_info && parsed.username.empty() && parsed.password.empty())
    return std::string("a plain reading finds user info before the host, the URL parser none");
  return std::nullopt;
}

}  // namespace orvane::cortex::service::provider_config
