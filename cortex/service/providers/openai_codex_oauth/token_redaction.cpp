/*
 * Gathers a profile's access, refresh and id tokens into one secret and runs an outgoing text or
 * error through it. Both overloads build that secret the same way, so a message and an error are
 * masked against the same tokens.
 */
#include "service/providers/openai_codex_oauth/token_redaction.h"

#include "service/providers/task/call_secret.h"

#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::openai_codex_oauth {

namespace {

// The profile's tokens as the call's secrets, borrowed from the profile.
task::CallSecret secret_of(const CodexTokenProfile& profile) {
  // The account id is left out, so it is not masked. The views point into the profile's strings,
  // which must not change while the views are in use.
  std::vector<std::string_view> tokens{profile.access_token};
  if (profile.refresh_token) tokens.push_back(*profile.refresh_token);
  if (profile.id_token) tokens.push_back(*profile.id_token);
  return task::CallSecret(tokens);
}

}  // namespace

std::string without_tokens(std::string text, const CodexTokenProfile& profile) {
  return secret_of(profile).text(text);
}

image_analysis::ProviderError without_tokens(const image_analysis::ProviderError& error,
                                             const CodexTokenProfile& profile) {
  return secret_of(profile).error(error);
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
