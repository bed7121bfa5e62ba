// The program's own OAuth settings; a test build of the program links another definition.

#include "service/providers/openai_codex_oauth/oauth_settings.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

CodexOAuthSettings builtin_codex_oauth_settings() {
  return codex_oauth_settings_for("https://auth.openai.com");
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
