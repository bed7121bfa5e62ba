/*
 * Builds the service objects from a configuration with the built-in start-up hooks and passes them
 * to the route builder, panicking with the error's message if building fails.
 */
#include "tests/support/test_router.h"

#include "assembly.h"
#include "base/panic.h"
#include "routes.h"
#include "runtime/runtime.h"

namespace orvane::cortex::testing {

std::shared_ptr<const server::RouteTable> build_test_router(const config::ServiceConfig& config) {
  // Static, so repeated calls share one runtime.
  static runtime::Runtime runtime(runtime::RuntimeOptions{2});
  auto objects = cortex::build_service_objects(config, builtin_startup_hooks(),
                                               service::clip::prepare_clip_semantic_engine);
  if (!objects) base::panic(objects.error().message());
  return build_router(config, *objects, runtime);
}

}  // namespace orvane::cortex::testing
