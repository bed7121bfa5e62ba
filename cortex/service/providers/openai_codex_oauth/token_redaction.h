#pragma once

// Texts that leave a Codex call (error messages, log fields) with every token of the call's
// profile replaced, should the provider have echoed one back, and the start of one that a cut
// left behind masked.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/openai_codex_oauth/token_profile.h"

#include <string>

namespace orvane::cortex::service::providers::openai_codex_oauth {

std::string without_tokens(std::string text, const CodexTokenProfile& profile);

// The same error with its message cleaned.
image_analysis::ProviderError without_tokens(const image_analysis::ProviderError& error,
                                             const CodexTokenProfile& profile);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
