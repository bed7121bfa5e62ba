#pragma once

// What the program is composed with besides its command line: the model profile catalogue it
// serves, the settings of the mock provider that start-up registers as the default, the
// OAuth settings of the Codex driver, a pause inside each segmentation model load and one inside
// the semantic model's first preparation. The shipped
// program passes the built-in values; each test build of the program passes its own from its own
// main.

#include "service/embedding/model_profiles.h"
#include "service/image_analysis/mock_provider.h"
#include "service/providers/openai_codex_oauth/oauth_settings.h"

#include <functional>

namespace orvane::cortex {

struct StartupHooks {
  // Must outlive the program's run: the services keep a view of it.
  service::embedding::ProfileCatalogue catalogue;
  service::image_analysis::MockProviderSettings startup_mock;
  service::providers::openai_codex_oauth::CodexOAuthSettings codex_oauth;
  // Runs on the blocking pool while a segmentation load holds the model set, before it reads
  // anything; empty in the shipped program. Test builds hold a load with it.
  std::function<void()> segmentation_load_pause;
  // Runs on the blocking pool inside the semantic model's first preparation, before it reads
  // anything; empty in the shipped program. Test builds hold the preparation with it.
  std::function<void()> semantic_prepare_pause;
};

// The built-in catalogue, the plain mock and the public OAuth issuer.
StartupHooks builtin_startup_hooks();

}  // namespace orvane::cortex
