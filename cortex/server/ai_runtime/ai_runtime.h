#pragma once

// The AI runtime service: the capability list, credential registration and revocation, and
// task cancellation. Each handler logs one INFO event on arrival and answers with the OK
// header; only a registration with a negative lifetime ends with a gRPC status.

#include "ai_runtime.pb.h"
#include "server/handler.h"
#include "server/route_table.h"
#include "service/ai_runtime/cancellation_registry.h"
#include "service/ai_runtime/capabilities.h"
#include "service/ai_runtime/credential_vault.h"

#include <grpcpp/support/status.h>
#include <asio/any_io_executor.hpp>

#include <memory>
#include <string_view>

namespace orvane::cortex::server::ai_runtime {

inline constexpr std::string_view kAiRuntimeLogTarget = "orvane_cortex::server::ai_runtime";

// request_id and task_id echoed, AI_STATUS_OK, everything else at its default.
orvane::ai::AiResponseHeader ok_response_header(const orvane::ai::AiRequestHeader& request);

class AiRuntimeServer {
 public:
  AiRuntimeServer(service::ai_runtime::CapabilityList capabilities,
                  std::shared_ptr<service::ai_runtime::CredentialVault> vault,
                  std::shared_ptr<service::ai_runtime::CancellationRegistry> registry);

  orvane::ai::ListCapabilitiesResponse handle_list_capabilities(
      const orvane::ai::ListCapabilitiesRequest& request) const;

  // Takes the request so that the secret moves into the vault (or is wiped) without a copy.
  Answer<orvane::ai::RegisterCredentialResponse> handle_register_credential(
      orvane::ai::RegisterCredentialRequest request) const;

  orvane::ai::RevokeCredentialResponse handle_revoke_credential(
      const orvane::ai::RevokeCredentialRequest& request) const;

  orvane::ai::CancelTaskResponse handle_cancel_task(
      const orvane::ai::CancelTaskRequest& request) const;

  const service::ai_runtime::CapabilityList& capabilities() const { return capabilities_; }

 private:
  const service::ai_runtime::CapabilityList capabilities_;
  const std::shared_ptr<service::ai_runtime::CredentialVault> vault_;
  const std::shared_ptr<service::ai_runtime::CancellationRegistry> registry_;
};

// The routes of orvane.ai.AiRuntimeService over `server`, with the default message limits.
ServiceRoutes ai_runtime_routes(std::shared_ptr<const AiRuntimeServer> server,
                                const asio::any_io_executor& executor);

}  // namespace orvane::cortex::server::ai_runtime
