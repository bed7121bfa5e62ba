#pragma once

// The route table of semantic.ModelManagerService. Its calls, which hash and remove files,
// run as jobs on the blocking pool; no call holds a gRPC thread while it waits.

#include "runtime/blocking_pool.h"
#include "server/model_manager/model_manager.h"
#include "server/route_table.h"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace orvane::cortex::server::model_manager {

// The default limits: requests up to 4 MiB, replies unlimited.
ServiceRoutes model_manager_routes(std::shared_ptr<const ModelManagerServer> server,
                                   runtime::BlockingPool& pool,
                                   const asio::any_io_executor& executor);

}  // namespace orvane::cortex::server::model_manager
