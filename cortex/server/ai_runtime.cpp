/*
 * Four unary gRPC methods are answered here from a fixed capability list, a credential vault and a
 * cancellation registry. A route's lambda passes the decoded request to a handler of the shared
 * server object, then sends the returned message or fails the call with the returned status.
 * Handlers log the call first and build an OK header from the request's header. They are const,
 * yet still change the vault and registry through their shared pointers.
 */
#include "server/ai_runtime.h"

#include "logging/logging.h"
#include "runtime/secret_buffer.h"
#include "server/unary.h"

#include <chrono>
#include <string>
#include <utility>

namespace orvane::cortex::server {

namespace {

void log_received(std::string_view message) { logging::info(kAiRuntimeLogTarget, message); }

}  // namespace

// Both ids are echoed so that the caller can match the response to its request. The handlers use
// this header for successes only; a rejected registration returns a grpc::Status and no response
// message.
orvane::ai::AiResponseHeader ok_response_header(const orvane::ai::AiRequestHeader& request) {
  orvane::ai::AiResponseHeader header;
  header.set_request_id(request.request_id());
  header.set_task_id(request.task_id());
  header.set_status(orvane::ai::AI_STATUS_OK);
  header.set_error_code(orvane::ai::AI_ERROR_NONE);
  return header;
}

AiRuntimeServer::AiRuntimeServer(service::CapabilityList capabilities,
                                 std::shared_ptr<service::CredentialVault> vault,
                                 std::shared_ptr<service::CancellationRegistry> registry)
    : capabilities_(std::move(capabilities)), vault_(std::move(vault)), registry_(std::move(registry)) {}

orvane::ai::ListCapabilitiesResponse AiRuntimeServer::handle_list_capabilities(
    const orvane::ai::ListCapabilitiesRequest& request) const {
  log_received("received ListCapabilities request");
  orvane::ai::ListCapabilitiesResponse response;
  *response.mutable_header() = ok_response_header(request.header());
  // Reserving first avoids regrowing the array while the loop copies; the list itself stays intact
  // for later calls.
  response.mutable_capabilities()->Reserve(static_cast<int>(capabilities_.size()));
  for (const auto& capability : capabilities_) *response.add_capabilities() = capability;
  return response;
}

HandlerResult<orvane::ai::RegisterCredentialResponse> AiRuntimeServer::handle_register_credential(
    orvane::ai::RegisterCredentialRequest request) const {
  // The provider id comes from the client: escaped, it cannot end the line or forge another.
  log_received("received RegisterCredential request for provider " +
               logging::escape_log_text(request.provider_id()));
  if (request.ttl_ms() < 0) {
    // This path never reaches the vault, so the secret is wiped here rather than left in the
    // request's storage when it is freed.
    runtime::wipe_string(*request.mutable_secret());
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "ttl_ms must be >= 0");
  }
  // Zero leaves the optional empty and a positive value sets it: 0 passes nullopt, 1500 passes
  // 1500 ms, and -1 has already been rejected above.
  std::optional<service::CredentialVault::Ttl> ttl;
  if (request.ttl_ms() > 0) ttl = std::chrono::milliseconds(request.ttl_ms());

  orvane::ai::RegisterCredentialResponse response;
  *response.mutable_header() = ok_response_header(request.header());
  // The request was taken by value, so its secret can be passed on as an rvalue without this
  // handler making another copy.
  response.set_credential_handle(
      vault_->register_credential(request.provider_id(), std::move(*request.mutable_secret()), ttl));
  return response;
}

orvane::ai::RevokeCredentialResponse AiRuntimeServer::handle_revoke_credential(
    const orvane::ai::RevokeCredentialRequest& request) const {
  log_received("received RevokeCredential request");
  orvane::ai::RevokeCredentialResponse response;
  *response.mutable_header() = ok_response_header(request.header());
  // The header says OK whatever revoke returns; a caller has to read the revoked field for the
  // outcome.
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

// Each lambda holds its own shared_ptr copy, which keeps the server alive as long as its route
// exists.
ServiceRoutes ai_runtime_routes(std::shared_ptr<const AiRuntimeServer> server) {
  namespace ai = orvane::ai;
  ServiceRoutes routes{"orvane.ai.AiRuntimeService", {}, {}};
  routes.methods.push_back(unary<ai::ListCapabilitiesRequest, ai::ListCapabilitiesResponse>(
      "ListCapabilities", [server](Call<ai::ListCapabilitiesRequest> call, Reply<ai::ListCapabilitiesResponse> reply) {
        reply.send(server->handle_list_capabilities(call.request));
      }));
  routes.methods.push_back(unary<ai::RegisterCredentialRequest, ai::RegisterCredentialResponse>(
      "RegisterCredential",
      [server](Call<ai::RegisterCredentialRequest> call, Reply<ai::RegisterCredentialResponse> reply) {
        // Moving the request into the by-value parameter lets the secret move along instead of
        // being duplicated.
        auto result = server->handle_register_credential(std::move(call.request));
        // get_if yields null when the result holds a response, so the std::get in the else branch
        // cannot throw.
        if (auto* status = std::get_if<grpc::Status>(&result)) {
          reply.fail(std::move(*status));
        } else {
          reply.send(std::move(std::get<ai::RegisterCredentialResponse>(result)));
        }
      }));
  routes.methods.push_back(unary<ai::RevokeCredentialRequest, ai::RevokeCredentialResponse>(
      "RevokeCredential", [server](Call<ai::RevokeCredentialRequest> call, Reply<ai::RevokeCredentialResponse> reply) {
        reply.send(server->handle_revoke_credential(call.request));
      }));
  routes.methods.push_back(unary<ai::CancelTaskRequest, ai::CancelTaskResponse>(
      "CancelTask", [server](Call<ai::CancelTaskRequest> call, Reply<ai::CancelTaskResponse> reply) {
        reply.send(server->handle_cancel_task(call.request));
      }));
  return routes;
}

}  // namespace orvane::cortex::server
