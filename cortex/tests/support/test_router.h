#pragma once

// The program's route table over the objects start-up builds from `config` alone, on a
// runtime of its own that lives as long as the test process.

#include "config/config.h"
#include "server/route_table.h"

#include <memory>

namespace orvane::cortex::testing {

std::shared_ptr<const server::RouteTable> build_test_router(const config::ServiceConfig& config);

}  // namespace orvane::cortex::testing
