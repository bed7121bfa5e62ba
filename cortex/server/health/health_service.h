#pragma once

// common.HealthService: a liveness probe and the version query, answered at any time
// whatever else the service has or lacks.

#include "server/route_table.h"

#include <asio/any_io_executor.hpp>

namespace orvane::cortex::server::health {

inline constexpr std::string_view kServiceVersion = "0.1.0";

// The routes of common.HealthService, with the default message limits.
ServiceRoutes health_routes(const asio::any_io_executor& executor);

}  // namespace orvane::cortex::server::health
