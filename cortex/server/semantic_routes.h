#pragma once

// The route tables of semantic.SemanticService and semantic.ModelManagerService. Semantic
// handlers run as tasks on the runtime's executor; the model manager's calls, which hash
// and remove files, run as jobs on the blocking pool. No call holds a gRPC thread while it
// waits.

#include "runtime/blocking_pool.h"
#include "server/model_manager.h"
#include "server/route_table.h"
#include "server/semantic.h"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

namespace orvane::cortex::server {

// Requests and replies both limited to `max_message_bytes`.
ServiceRoutes semantic_routes(std::shared_ptr<SemanticServer> server,
                              const asio::any_io_executor& executor,
                              std::size_t max_message_bytes);

// The default limits: requests up to 4 MiB, replies unlimited.
ServiceRoutes model_manager_routes(std::shared_ptr<const ModelManagerServer> server,
                                   runtime::BlockingPool& pool);

}  // namespace orvane::cortex::server
