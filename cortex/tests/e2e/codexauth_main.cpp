// orvane_cortex_codexauth: the program whose Codex OAuth issuer is the loopback token server
// the test names in ORVANE_TEST_CODEX_ISSUER, so a stale token profile can be refreshed
// without leaving the machine. The shipped program never reads its OAuth settings from the
// environment.

#include "program.h"

#include <cstdlib>

int main(int argc, char** argv) {
  using namespace orvane::cortex;
  const char* issuer = std::getenv("ORVANE_TEST_CODEX_ISSUER");
  auto hooks = builtin_startup_hooks();
  hooks.codex_oauth = service::providers::openai_codex_oauth::codex_oauth_settings_for(
      issuer ? issuer : "http://127.0.0.1:9");
  return run_program(argc, argv, hooks);
}
