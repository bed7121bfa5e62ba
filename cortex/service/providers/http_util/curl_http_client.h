#pragma once

// The production HTTP client on libcurl: HTTPS with the peer checked against the root
// authorities built into the program (never the operating system's store), the proxy
// environment variables honoured for HTTPS, no time-outs of its own, no redirects followed,
// and only http and https spoken. Every client runs its transfers on one engine, the
// program's own unless a test gives its own.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/http_util/transfer_engine.h"

#include <string>

namespace orvane::cortex::service::providers::http_util {

// One client per provider. Fails only when libcurl cannot be set up with TLS.
image_analysis::ProviderResult<http_util::HttpClientHandle> build_http_client();
// A client on `engine`, which must outlive it.
image_analysis::ProviderResult<http_util::HttpClientHandle> build_http_client(
    http_util::TransferEngine& engine);

// The same client trusting only the PEM certificates `roots` instead of the built-in set, for
// tests that make their own authorities; nothing in the program passes roots from outside.
image_analysis::ProviderResult<http_util::HttpClientHandle> build_http_client_trusting(
    std::string roots);

}  // namespace orvane::cortex::service::providers::http_util
