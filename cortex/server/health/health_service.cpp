/*
 * Answers Ping and GetVersion with fixed replies from coroutine handlers, which health_routes()
 * mounts through handler_route so that each call runs as a task on the given executor.
 */
#include "server/health/health_service.h"

#include "common.pb.h"
#include "logging/logging.h"
#include "server/handler.h"

namespace orvane::cortex::server::health {
namespace {

constexpr std::string_view kLogTarget = "orvane_cortex::server::health";

// Takes the request alone, which selects the handler shape without a client-gone signal; it has no
// wait at which it could be abandoned.
asio::awaitable<Answer<common::PingResponse>> ping(common::PingRequest) {
  logging::info(kLogTarget, "received Ping request");
  common::PingResponse response;
  response.set_message("OK");
  co_return response;
}

asio::awaitable<Answer<common::GetVersionResponse>> get_version(common::GetVersionRequest) {
  logging::info(kLogTarget, "received GetVersion request");
  common::GetVersionResponse response;
  response.set_version(std::string(kServiceVersion));
  co_return response;
}

}  // namespace

ServiceRoutes health_routes(const asio::any_io_executor& executor) {
  ServiceRoutes routes{"common.HealthService", {}, {}};
  // The route keeps its own copy of the executor, and the name also labels the warning logged if
  // the handler throws.
  routes.methods.push_back(
      handler_route<common::PingRequest, common::PingResponse>("Ping", executor, ping, kLogTarget));
  routes.methods.push_back(handler_route<common::GetVersionRequest, common::GetVersionResponse>(
      "GetVersion", executor, get_version, kLogTarget));
  return routes;
}

}  // namespace orvane::cortex::server::health
