// The OAuth settings of the test build orvane_cortex_codexauth: the issuer is the loopback
// token server that the test names in ORVANE_TEST_CODEX_ISSUER. The program itself never reads
// its OAuth settings from the environment.

#include "service/providers/openai_codex_oauth/oauth_settings.h"

#include <cstdlib>

namespace orvane::cortex::service::providers::openai_codex_oauth {

CodexOAuthSettings builtin_codex_oauth_settings() {
  const char* issuer = std::getenv("ORVANE_TEST_CODEX_ISSUER");
  return codex_oauth_settings_for(issuer ? issuer : "http://127.0.0.1:9");
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
