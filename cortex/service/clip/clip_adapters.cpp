/*
 * Turns a profile's engine id into an adapter value and answers fixed questions about how that
 * adapter is run. The text parsed at load time is compared once; after that callers pass the enum,
 * and each answer is a pure function of it with no shared state.
 */
#include "service/clip/clip_adapters.h"

#include "base/text_format.h"

#include <fmt/format.h>

namespace orvane::cortex::service::clip {
namespace {

// Indexed by the numeric value of EngineAdapter, in both directions: entry 2 is the id of
// siglip2_openclip = 2. Reordering one without the other silently maps profiles to the wrong
// adapter.
constexpr std::array<std::string_view, 4> kEngineProfileIds{
    "mobileclip2-openclip", "jina-clip-v2-onnx-int8", "siglip2-openclip", "siglip2-coreml-native"};

}  // namespace

base::Result<EngineAdapter> parse_engine_adapter(const embedding::SemanticModelProfile& profile) {
  for (std::size_t i = 0; i < kEngineProfileIds.size(); ++i) {
    if (profile.engine_profile_id == kEngineProfileIds[i]) return static_cast<EngineAdapter>(i);
  }
  return base::make_error(
      fmt::format("semantic model profile {} requests unsupported engine adapter {}",
                  profile.profile_id, base::quote_literal(profile.engine_profile_id)));
}

std::string_view engine_profile_id(EngineAdapter adapter) {
  // at() throws std::out_of_range for a value outside the enum's 0 to 3.
  return kEngineProfileIds.at(static_cast<std::size_t>(adapter));
}

std::size_t text_context_length(EngineAdapter adapter) {
  return uses_int32_token_ids(adapter) ? 64 : 77;
}

bool uses_int32_token_ids(EngineAdapter adapter) {
  return adapter == EngineAdapter::siglip2_openclip ||
         adapter == EngineAdapter::siglip2_coreml_native;
}

bool runs_multimodal_session(EngineAdapter adapter) {
  return adapter == EngineAdapter::jina_clip_v2_onnx_int8;
}

ImageNormalisation image_normalisation(EngineAdapter adapter) {
  switch (adapter) {
    case EngineAdapter::mobileclip2_openclip: return {true, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    case EngineAdapter::jina_clip_v2_onnx_int8:
      return {
          true, {0.48145466f, 0.4578275f, 0.40821073f}, {0.26862954f, 0.26130258f, 0.27577711f}};
    // Both leave the switch for the return below it, which also answers a value outside the enum.
    case EngineAdapter::siglip2_openclip:
    case EngineAdapter::siglip2_coreml_native: break;
  }
  return {false, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}};
}

}  // namespace orvane::cortex::service::clip
