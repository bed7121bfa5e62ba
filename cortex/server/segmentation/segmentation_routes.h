#pragma once

// The routes of orvane.ai.SegmentationService, requests and replies up to 64 MiB each: a
// 4096 x 4096 start request and a 1024 x 1024 alpha grid both fit.

#include "server/route_table.h"
#include "server/segmentation/segmentation_server.h"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace orvane::cortex::server::segmentation {

inline constexpr std::string_view kSegmentationServiceName = "orvane.ai.SegmentationService";
inline constexpr std::size_t kSegmentationMessageLimit = 67108864;

ServiceRoutes segmentation_routes(std::shared_ptr<const SegmentationServer> server,
                                  const asio::any_io_executor& executor);

}  // namespace orvane::cortex::server::segmentation
