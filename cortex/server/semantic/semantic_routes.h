#pragma once

// The route table of semantic.SemanticService. Its handlers run as tasks on the runtime's
// executor; no call holds a gRPC thread while it waits.

#include "server/route_table.h"
#include "server/semantic/semantic.h"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

namespace orvane::cortex::server::semantic {

// Requests and replies both limited to `max_message_bytes`.
ServiceRoutes semantic_routes(std::shared_ptr<SemanticServer> server,
                              const asio::any_io_executor& executor, std::size_t max_message_bytes);

}  // namespace orvane::cortex::server::semantic
