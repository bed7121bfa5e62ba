/*
 * Capability listing, credential registration and revocation, and task cancellation are served
 * here as unary gRPC methods. The route table binds member functions of one shared server object
 * to method names, together with an executor and a log target. A handler logs the call, copies the
 * request's ids into an OK header and reads the capability list or calls the vault or registry.
 * Only registration can answer with an error status instead of a message.
 */
#include "server/ai_runtime/ai_runtime.h"

#include "base/echo_text.h"
#include "logging/logging.h"
#include "runtime/secret_buffer.h"
#include "server/handler.h"

#include <chrono>
#include <string>
#include <utility>

namespace orvane::cortex::server::ai_runtime {

namespace {

void log_received(std::string_view message) { logging::info(kAiRuntimeLogTarget, message); }

}  // namespace

// The status is fixed to OK, so the handlers call this only for answers they send as a message; a
// refused registration returns before reaching it.
orvane::ai::AiResponseHeader ok_response_header(const orvane::ai::AiRequestHeader& request) {
  orvane::ai::AiResponseHeader header;
  header.set_request_id(request.request_id());
  header.set_task_id(request.task_id());
  header.set_status(orvane::ai::AI_STATUS_OK);
  header.set_error_code(orvane::ai::AI_ERROR_NONE);
  return header;
}

// The vault and registry are shared, not owned alone, so changes made through these handlers are
// seen by whoever else holds the same objects.
AiRuntimeServer::AiRuntimeServer(
    service::ai_runtime::CapabilityList capabilities,
    std::shared_ptr<service::ai_runtime::CredentialVault> vault,
    std::shared_ptr<service::ai_runtime::CancellationRegistry> registry)
    : capabilities_(std::move(capabilities)),
      vault_(std::move(vault)),
      registry_(std::move(registry)) {}

orvane::ai::ListCapabilitiesResponse AiRuntimeServer::handle_list_capabilities(
    const orvane::ai::ListCapabilitiesRequest& request) const {
  log_received("received ListCapabilities request");
  orvane::ai::ListCapabilitiesResponse response;
  *response.mutable_header() = ok_response_header(request.header());
  // The final size is known, so the array is allocated once. Each capability is copied because
  // later calls read the same list.
  response.mutable_capabilities()->Reserve(static_cast<int>(capabilities_.size()));
  for (const auto& capability : capabilities_) *response.add_capabilities() = capability;
  return response;
}

Answer<orvane::ai::RegisterCredentialResponse> AiRuntimeServer::handle_register_credential(
    orvane::ai::RegisterCredentialRequest request) const {
  // The provider id comes from the client: cut and escaped, it costs the line little and
  // cannot end it or forge another.
  log_received("received RegisterCredential request for provider " +
               base::text::escaped_echo(request.provider_id()));
  // The check comes before anything is stored, so a negative lifetime leaves the vault unchanged.
  if (request.ttl_ms() < 0) {
    // Returning would otherwise free the request's string with the secret still in its memory.
    runtime::wipe_string(*request.mutable_secret());
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "ttl_ms must be >= 0");
  }
  std::optional<service::ai_runtime::CredentialVault::Ttl> ttl;
  // A ttl_ms of 0 stays nullopt, while 60000 becomes 60000 ms; the vault thus receives no zero
  // duration.
  if (request.ttl_ms() > 0) ttl = std::chrono::milliseconds(request.ttl_ms());

  orvane::ai::RegisterCredentialResponse response;
  *response.mutable_header() = ok_response_header(request.header());
  // The secret goes over as an rvalue out of this handler's own request, while the response gets
  // only the handle.
  response.set_credential_handle(vault_->register_credential(
      request.provider_id(), std::move(*request.mutable_secret()), ttl));
  return response;
}

orvane::ai::RevokeCredentialResponse AiRuntimeServer::handle_revoke_credential(
    const orvane::ai::RevokeCredentialRequest& request) const {
  log_received("received RevokeCredential request");
  orvane::ai::RevokeCredentialResponse response;
  *response.mutable_header() = ok_response_header(request.header());
  // A false result is still a successful call with an OK header, not a gRPC error.
  response.set_revoked(vault_->revoke(request.credential_handle()));
  return response;
}

orvane::ai::CancelTaskResponse AiRuntimeServer::handle_cancel_task(
    const orvane::ai::CancelTaskRequest& request) const {
  log_received("received CancelTask request");
  orvane::ai::CancelTaskResponse response;
  *response.mutable_header() = ok_response_header(request.header());
  // The body's request id names the task; the header's belongs to this cancel call.
  response.set_cancelled(registry_->cancel(request.request_id()));
  return response;
}

namespace {

// The AI runtime's calls need no waiting: each handler answers within its task.
template <typename Request, typename Response, auto Handle>
MethodRoute ai_method(std::string name, const std::shared_ptr<const AiRuntimeServer>& server,
                      const asio::any_io_executor& executor) {
  // Handle is a member function pointer fixed at compile time. The same helper serves the handlers
  // that return a plain response and the one that returns an Answer.
  return member_route<Request, Response, Handle>(std::move(name), server, executor,
                                                 kAiRuntimeLogTarget);
}

}  // namespace

ServiceRoutes ai_runtime_routes(std::shared_ptr<const AiRuntimeServer> server,
                                const asio::any_io_executor& executor) {
  namespace ai = orvane::ai;
  using S = AiRuntimeServer;
  ServiceRoutes routes{"orvane.ai.AiRuntimeService", {}, {}};
  // A reference, so that the pushes below fill the routes object that is returned.
  auto& m = routes.methods;
  m.push_back(ai_method<ai::ListCapabilitiesRequest, ai::ListCapabilitiesResponse,
                        &S::handle_list_capabilities>("ListCapabilities", server, executor));
  m.push_back(ai_method<ai::RegisterCredentialRequest, ai::RegisterCredentialResponse,
                        &S::handle_register_credential>("RegisterCredential", server, executor));
  // back() is the RegisterCredential route only until the next push, so this line must directly
  // follow that push. Placed later, it would mark another method and leave the one that carries a
  // secret unmarked.
  std::get<UnaryMethod>(m.back().kind).secret_request = true;
  m.push_back(ai_method<ai::RevokeCredentialRequest, ai::RevokeCredentialResponse,
                        &S::handle_revoke_credential>("RevokeCredential", server, executor));
  m.push_back(ai_method<ai::CancelTaskRequest, ai::CancelTaskResponse, &S::handle_cancel_task>(
      "CancelTask", server, executor));
  return routes;
}

}  // namespace orvane::cortex::server::ai_runtime
