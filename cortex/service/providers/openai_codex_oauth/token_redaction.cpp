#include "service/providers/openai_codex_oauth/token_redaction.h"

#include "service/ai_runtime/secret_redaction.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

std::string without_tokens(std::string text, const CodexTokenProfile& profile) {
  std::vector<std::string_view> tokens{profile.access_token};
  if (profile.refresh_token) tokens.push_back(*profile.refresh_token);
  if (profile.id_token) tokens.push_back(*profile.id_token);
  // A text cut before it came here may end a cut with the start of a token.
  return ai_runtime::mask_cut_secrets(ai_runtime::redact_secrets(text, tokens), tokens);
}

image_analysis::ProviderError without_tokens(const image_analysis::ProviderError& error,
                                             const CodexTokenProfile& profile) {
  switch (error.kind()) {
    case image_analysis::ProviderError::Kind::InvalidResponse:
      return image_analysis::ProviderError::invalid_response(
          without_tokens(error.message(), profile));
    case image_analysis::ProviderError::Kind::Upstream:
      return image_analysis::ProviderError::upstream(without_tokens(error.message(), profile));
    default: return error;
  }
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
