#pragma once

// `serve`: announces, builds the route table, binds and then serves until the process is
// ended.

#include "base/startup_error.h"
#include "config/config.h"
#include "server/route_table.h"

#include <functional>
#include <memory>
#include <optional>

namespace orvane::cortex::server {

// Builds the route table the server answers from; called once, after the start event.
using BuildRoutes = std::function<std::shared_ptr<const RouteTable>()>;

// Parses bind_address(config) as a numeric socket address, writes the start event,
// builds the routes and binds; then serves until the process is ended and does not
// return. The error when it cannot start: "invalid socket address syntax" or
// "transport error".
std::optional<base::StartupError> serve(const config::ServiceConfig& config,
                                        const BuildRoutes& build_routes);

}  // namespace orvane::cortex::server
