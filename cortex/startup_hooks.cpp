/*
 * Fills the hooks in field order, leaving both pause functions empty so nothing holds a model load
 * or preparation.
 */
#include "startup_hooks.h"

namespace orvane::cortex {

StartupHooks builtin_startup_hooks() {
  return StartupHooks{service::embedding::MODEL_PROFILES,
                      service::image_analysis::MockProviderSettings{},
                      service::providers::openai_codex_oauth::builtin_codex_oauth_settings(),
                      {},
                      {}};
}

}  // namespace orvane::cortex
