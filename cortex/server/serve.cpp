/*
 * Blocks the calling thread for as long as the server runs; an address that fails to parse returns
 * before anything is logged or any route is built.
 */
#include "server/serve.h"

#include "logging/logging.h"
#include "server/listener.h"
#include "server/socket_address.h"

namespace orvane::cortex::server {

std::optional<base::StartupError> serve(const config::ServiceConfig& config,
                                        const BuildRoutes& build_routes) {
  const auto address = parse_socket_address(config::bind_address(config));
  if (!address) return base::StartupError("invalid socket address syntax");
  logging::info("orvane_cortex::bootstrap", "starting orvane_cortex on " + *address);
  auto running = start_server(*address, build_routes());
  if (!running) return base::StartupError("transport error");
  // `running` stays in scope here, so it outlives the wait.
  running->server->Wait();
  return std::nullopt;
}

}  // namespace orvane::cortex::server
