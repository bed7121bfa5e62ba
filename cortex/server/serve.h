#pragma once

// The service's gRPC server: the route table of every service in its fixed order, and
// `serve`, which announces, binds and then serves until the process is ended.

#include "server/route_table.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::cortex::server {

// Request and reply limit of the segmentation service.
inline constexpr std::size_t kSegmentationMessageLimit = 67108864;

struct RouterSettings {
  std::uint64_t max_message_bytes = 16777216;  // semantic service, both directions
};

// Reflection, health, model manager, semantic, AI runtime, image analysis and
// segmentation, in this order. Throws std::runtime_error("failed to build reflection
// service") when the embedded descriptor set cannot be read.
std::shared_ptr<const RouteTable> build_router(const RouterSettings& settings);

// Parses `address_text` ("host:port"), writes the start event, builds the routes and
// binds; then serves until the process is ended and does not return. Returns the error
// text when it cannot start: "invalid socket address syntax" or "transport error".
std::string serve(std::string_view address_text, const RouterSettings& settings);

}  // namespace orvane::cortex::server
