#pragma once

// The route table of every service the program serves, in its fixed order, over the objects
// start-up built.

#include "config/config.h"
#include "runtime/runtime.h"
#include "server/route_table.h"
#include "service_objects.h"

#include <cstddef>
#include <memory>

namespace orvane::cortex {

// Reflection, health, model manager, semantic, AI runtime, image analysis and
// segmentation, in this order; the semantic service takes max_message_bytes both ways.
// Starts the image batch worker on the runtime. Panics with "failed to build reflection
// service" when the embedded descriptor set cannot be read.
std::shared_ptr<const server::RouteTable> build_router(const config::ServiceConfig& config,
                                                       const cortex::ServiceObjects& objects,
                                                       runtime::Runtime& runtime);

}  // namespace orvane::cortex
