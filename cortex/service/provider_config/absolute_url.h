#pragma once

// Absolute URLs read the way browsers read them (the WHATWG URL Standard's basic parser with
// no base URL): leading and trailing controls and spaces dropped, tabs and line breaks
// removed, schemes and domains lower-cased, ports and dot segments normalised. Written for
// the profile's base_url checks; relative references are refused.

#include "base/expected.h"
#include "service/provider_config/url_host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::provider_config {

struct AbsoluteUrl {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // not set when absent or the scheme's default
  bool opaque_path = false;           // a non-special URL without "/" after the scheme
  std::vector<std::string> path;      // segments; one element holding the whole path when opaque
  std::optional<std::string> query;   // set, maybe empty, when the text had "?"
  std::optional<std::string> fragment;

  bool is_special() const;
  // The port a connection goes to: the explicit one, else the scheme's default (none for a
  // scheme without one).
  std::optional<std::uint16_t> port_or_default() const;
  // The whole URL written back, as a browser's href shows it.
  std::string href() const;
};

// The URL, or the reason it is none, e.g. "relative URL without a base", "empty host",
// "invalid port number".
base::Expected<AbsoluteUrl, std::string> parse_absolute_url(std::string_view input);

}  // namespace orvane::cortex::service::provider_config
