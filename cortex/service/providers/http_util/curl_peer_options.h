#pragma once

// Whom a libcurl transfer talks to and whom it trusts: the URL it is handed and the root
// authorities a server's certificate must chain to. Every easy handle gets these options
// from set_peer_options and from nowhere else.

#include "base/expected.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::http_util {

// PEM text of the root authorities a client trusts; shared with its transfers, which may
// outlive the client by a moment.
using RootCertificates = std::shared_ptr<const std::string>;

// The built-in set (root_certificates.h), shared by every client.
const RootCertificates& builtin_roots();

struct TransferUrl {
  std::string text;  // serialised
  bool plain_http = false;
  // Host and port, the unit libcurl keeps and bounds connections by.
  std::string host_and_port;
};

// The URL a transfer hands libcurl: `url` read by the parser that checked the profile's
// base_url and written back in its serialised form, never the driver's raw text, so the
// transfer reaches the host the checks saw. Refused, with the reason, when that parser refuses
// it, when the scheme is neither http nor https, or when libcurl would read the serialised
// form with another scheme, host or port.
base::Expected<TransferUrl, std::string> transfer_url(std::string_view url);

// Sets the URL and the trust of an easy handle. Server and proxy certificates are checked
// against `roots` alone: libcurl's compiled-in CA file and directory (the operating system's
// store) are switched off, and libcurl reads no certificate variables of the environment.
// Plain http goes to loopback only, never through a proxy. `url` and `roots` must outlive the
// transfer.
CURLcode set_peer_options(CURL* easy, const TransferUrl& url, const std::string& roots);

}  // namespace orvane::cortex::service::providers::http_util
