// libFuzzer target: the model manifest file through its strict reader, and an accepted
// manifest compared with what every built-in profile expects under its model root. Any
// crash, hang or sanitizer report is a fault; refusals are expected.

#include "service/embedding/model_manifest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::cortex::service;
  const auto manifest = orvane::cortex::service::embedding::parse_model_manifest(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const orvane::cortex::service::embedding::SemanticModelProfile& profile :
       orvane::cortex::service::embedding::MODEL_PROFILES) {
    (void)orvane::cortex::service::embedding::manifest_identity_matches(
        *manifest,
        orvane::cortex::service::embedding::expected_manifest(profile, manifest->model_root));
  }
  return 0;
}
