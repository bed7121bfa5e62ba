#pragma once

// The service's gRPC server: the route table of every service in its fixed order, and
// `serve`, which announces, binds and then serves until the process is ended.

#include "config.h"
#include "runtime/service_assembly.h"
#include "server/route_table.h"
#include "startup_error.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace orvane::cortex::server {

// Request and reply limit of the segmentation service.
inline constexpr std::size_t kSegmentationMessageLimit = 67108864;

// Reflection, health, model manager, semantic, AI runtime, image analysis and
// segmentation, in this order; the semantic service takes max_message_bytes both ways.
// Panics with "failed to build reflection service" when the embedded descriptor set
// cannot be read.
std::shared_ptr<const RouteTable> build_router(const config::ServiceConfig& config,
                                               const assembly::ServiceObjects& objects);
// The same over the objects start-up builds from `config` alone.
std::shared_ptr<const RouteTable> build_router(const config::ServiceConfig& config);

// Parses bind_address(config) as a numeric socket address, writes the start event,
// builds the routes and binds; then serves until the process is ended and does not
// return. The error when it cannot start: "invalid socket address syntax" or
// "transport error".
std::optional<StartupError> serve(config::ServiceConfig config, const assembly::ServiceObjects& objects);

}  // namespace orvane::cortex::server
