#include "service/providers/openai_codex_oauth/token_redaction.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

namespace {

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kTokenRedaction.size())) {
    text.replace(at, secret.size(), kTokenRedaction);
  }
}

}  // namespace

std::string without_tokens(std::string text, const CodexTokenProfile& profile) {
  replace_all(text, profile.access_token);
  if (profile.refresh_token) replace_all(text, *profile.refresh_token);
  if (profile.id_token) replace_all(text, *profile.id_token);
  return text;
}

ProviderError without_tokens(const ProviderError& error, const CodexTokenProfile& profile) {
  switch (error.kind()) {
    case ProviderError::Kind::InvalidResponse:
      return ProviderError::invalid_response(without_tokens(error.message(), profile));
    case ProviderError::Kind::Upstream:
      return ProviderError::upstream(without_tokens(error.message(), profile));
    default: return error;
  }
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
