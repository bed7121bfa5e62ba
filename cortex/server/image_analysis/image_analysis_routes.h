#pragma once

// The routes of orvane.ai.ImageAnalysisService: its five methods with the default message
// limits (requests up to 4 MiB, responses unlimited).

#include "server/image_analysis/image_analysis_server.h"
#include "server/route_table.h"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace orvane::cortex::server::image_analysis {

inline constexpr std::string_view kImageAnalysisServiceName = "orvane.ai.ImageAnalysisService";

// Each call runs on a strand of `executor` of its own and is abandoned when its client goes away.
ServiceRoutes image_analysis_routes(std::shared_ptr<const ImageAnalysisServer> server,
                                    const asio::any_io_executor& executor);

}  // namespace orvane::cortex::server::image_analysis
