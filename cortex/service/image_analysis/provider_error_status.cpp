/*
 * Maps each kind of provider failure to a status, an error code and a client message;
 * InvalidResponse and Upstream can pass on their stored message, while the other kinds use fixed
 * text.
 */
#include "service/image_analysis/provider_error_status.h"

#include "base/unicode_text.h"

namespace orvane::cortex::service::image_analysis {

namespace {

std::string message_or(const std::string& message, const char* when_blank) {
  return base::text::is_blank(message) ? std::string(when_blank) : message;
}

}  // namespace

FailureStatus provider_error_status(const ProviderError& error) {
  namespace ai = orvane::ai;
  constexpr const char* kSchemaFailure = "provider response failed schema validation";
  switch (error.kind()) {
    // Same status and code as InvalidResponse, but any stored message is withheld from the client.
    case ProviderError::Kind::SchemaValidation:
      return {ai::AI_STATUS_PROVIDER_ERROR, ai::AI_ERROR_PAYLOAD_DECODE, kSchemaFailure};
    case ProviderError::Kind::InvalidResponse:
      return {ai::AI_STATUS_PROVIDER_ERROR, ai::AI_ERROR_PAYLOAD_DECODE,
              message_or(error.message(), kSchemaFailure)};
    case ProviderError::Kind::Transient:
      return {ai::AI_STATUS_PROVIDER_UNAVAILABLE, ai::AI_ERROR_PROVIDER_5XX,
              "provider returned a transient error"};
    case ProviderError::Kind::Upstream:
      return {ai::AI_STATUS_PROVIDER_ERROR, ai::AI_ERROR_INTERNAL,
              message_or(error.message(), "provider returned an error")};
    case ProviderError::Kind::UnknownModel:
      return {ai::AI_STATUS_INVALID_ARGUMENT, ai::AI_ERROR_INTERNAL,
              "requested model id is not present in the provider config"};
  }
  // Reached only when kind() holds a value outside the listed cases. The switch has no default
  // branch, so a compiler can warn about a newly added kind that has no case.
  return {ai::AI_STATUS_PROVIDER_ERROR, ai::AI_ERROR_INTERNAL, "provider returned an error"};
}

}  // namespace orvane::cortex::service::image_analysis
