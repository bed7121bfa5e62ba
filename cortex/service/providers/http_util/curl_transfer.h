#pragma once

// One libcurl transfer run by the engine, handed to the awaiting task in three steps: the
// response head, the body chunks (held back while the reader lags) and the end. Whoever lets
// go of the transfer first stops it; the engine then drops it without touching anything else.

#include "service/providers/http_util/curl_peer_options.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/http_util/transfer_engine.h"

namespace orvane::cortex::service::providers::http_util {

// Starts the transfer on `engine` and waits for the response head. The server's certificate
// must chain to one of `roots`.
asio::awaitable<base::Expected<HttpResponse, TransportError>> run_curl_transfer(
    TransferEngine& engine, HttpRequest request, RootCertificates roots);

}  // namespace orvane::cortex::service::providers::http_util
