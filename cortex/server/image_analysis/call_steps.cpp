/*
 * Takes one image-analysis call through provider lookup and credential resolution, keeping its
 * header, start instant and secret. A step that fails stores the response header in failure_ and
 * reports it by a null handle or false, upon which the caller stops and answers with failed(). The
 * provider has to be found first, since it decides whether a credential is needed.
 */
#include "server/image_analysis/call_steps.h"

#include "base/unicode_text.h"
#include "logging/logging.h"
#include "service/image_analysis/find_provider.h"

namespace orvane::cortex::server::image_analysis {

namespace ai = orvane::ai;

// The header is copied, but `state` is held by reference and must outlive this object.
CallSteps::CallSteps(const ServiceState& state, std::string_view received,
                     const ai::AiRequestHeader* header)
    : state_(state) {
  logging::info(kImageAnalysisLogTarget, received);
  start_ = std::chrono::steady_clock::now();
  if (header != nullptr) header_ = *header;
}

std::int64_t CallSteps::elapsed_ms() const {
  // Fractions are cut off, so 1.9 ms reads as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

service::image_analysis::ProviderHandle CallSteps::find_provider(std::string_view provider_id,
                                                                 std::string_view model_id) {
  auto provider = service::image_analysis::find_provider(*state_.providers, provider_id);
  if (!provider) fail(no_provider_failure(), provider_id, model_id);
  return provider;
}

bool CallSteps::resolve_credential(const service::image_analysis::ImageAnalysisProvider& provider,
                                   std::string_view model_id) {
  if (!provider.requires_credential()) return true;
  const std::string& handle = header_.credential_ref();
  // Checked before the vault is asked, so a missing handle is answered as unauthenticated and not
  // as a revoked one.
  if (base::text::is_blank(handle)) {
    fail({ai::AI_STATUS_UNAUTHENTICATED, ai::AI_ERROR_MISSING_CREDENTIAL,
          "image analysis task requires a credential but none was supplied"},
         provider.provider_id(), model_id);
    return false;
  }
  service::ai_runtime::ResolvedCredential resolved = state_.vault->resolve(handle);
  if (resolved.ok()) {
    secret_.emplace(resolved.take_secret());
    return true;
  }
  if (resolved.error() == service::ai_runtime::CredentialError::Expired) {
    fail({ai::AI_STATUS_PERMISSION_DENIED, ai::AI_ERROR_CREDENTIAL_EXPIRED,
          "credential handle has expired"},
         provider.provider_id(), model_id);
  } else {
    // Every vault error other than expiry ends here, with one text for unknown and revoked
    // handles.
    fail({ai::AI_STATUS_PERMISSION_DENIED, ai::AI_ERROR_CREDENTIAL_REVOKED,
          "credential handle is unknown or revoked"},
         provider.provider_id(), model_id);
  }
  return false;
}

std::optional<std::string_view> CallSteps::credential() const {
  if (!secret_) return std::nullopt;
  // The view points into secret_, so it must not be used after this object is gone.
  return secret_->view();
}

void CallSteps::fail_at(const service::image_analysis::FailureStatus& failure,
                        std::string_view provider, std::string_view model_id,
                        std::int64_t elapsed_ms) {
  // A later failure replaces an earlier one, so failed() holds the latest.
  failure_ = failure_header(*state_.vault, header_, failure, provider, model_id, elapsed_ms);
}

}  // namespace orvane::cortex::server::image_analysis
