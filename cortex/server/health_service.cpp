/*
 * Answers Ping and GetVersion straight through the Reply, with no task or executor, and
 * health_routes() registers both handlers with unary().
 */
#include "server/health_service.h"

#include "common.pb.h"
#include "logging/logging.h"
#include "server/unary.h"

namespace orvane::cortex::server {
namespace {

constexpr std::string_view kLogTarget = "orvane_cortex::server::health";

// Nothing is returned to carry the answer, so any path added here has to finish the call through
// `reply` itself.
void handle_ping(Call<common::PingRequest>, Reply<common::PingResponse> reply) {
  logging::info(kLogTarget, "received Ping request");
  common::PingResponse response;
  response.set_message("OK");
  reply.send(std::move(response));
}

void handle_get_version(Call<common::GetVersionRequest>,
                        Reply<common::GetVersionResponse> reply) {
  logging::info(kLogTarget, "received GetVersion request");
  common::GetVersionResponse response;
  // The constant is a view, so its text is copied into a string that the message can own.
  response.set_version(std::string(kServiceVersion));
  reply.send(std::move(response));
}

}  // namespace

ServiceRoutes health_routes() {
  ServiceRoutes routes{"common.HealthService", {}, {}};
  routes.methods.push_back(
      unary<common::PingRequest, common::PingResponse>("Ping", handle_ping));
  routes.methods.push_back(unary<common::GetVersionRequest, common::GetVersionResponse>(
      "GetVersion", handle_get_version));
  return routes;
}

}  // namespace orvane::cortex::server
