#include "bootstrap.h"

#include "assembly.h"
#include "logging/logging.h"
#include "routes.h"
#include "server/serve.h"

namespace orvane::cortex {

std::optional<base::StartupError> run_server_thread(std::span<const std::string> args,
                                                    const StartupHooks& hooks) {
  // Logging comes first, so nothing in the configuration changes it.
  logging::init_logging();
  auto config = config::parse_args(args);
  if (!config) return base::StartupError(config.error());
  return run_service(std::move(config).value(), hooks);
}

std::optional<base::StartupError> run_service(config::ServiceConfig config,
                                              const StartupHooks& hooks) {
  // The shared objects are built here in start-up order (semantic engine, credential vault,
  // cancellation registry, provider profiles and providers, capability list, segmentation
  // engine, runtime, engine sweeper), each built once and handed to the server, which runs
  // last and does not return while serving.
  return cortex::run_service_assembly(
      std::move(config), hooks,
      [](config::ServiceConfig settings, const cortex::ServiceObjects& objects,
         runtime::Runtime& runtime) {
        return server::serve(settings, [&] { return build_router(settings, objects, runtime); });
      });
}

}  // namespace orvane::cortex
