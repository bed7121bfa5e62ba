#pragma once

// How a CLIP-family model is run: one session or two, the text context length and id type,
// and the image geometry and normalisation. Chosen by a profile's engine profile id.

#include "base/result.h"
#include "service/embedding/model_profiles.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::cortex::service::clip {

enum class EngineAdapter : std::uint8_t {
  mobileclip2_openclip = 0,    // text and vision sessions
  jina_clip_v2_onnx_int8 = 1,  // one multimodal session
  siglip2_openclip = 2,        // text and vision sessions
  siglip2_coreml_native = 3,   // no ONNX sessions; refused on this platform
};

// Exact match of the profile's engine profile id; anything else is refused with the id quoted.
base::Result<EngineAdapter> parse_engine_adapter(const embedding::SemanticModelProfile& profile);

std::string_view engine_profile_id(EngineAdapter adapter);

// Token ids per text: 77 for the CLIP-style adapters, 64 for SigLIP2.
std::size_t text_context_length(EngineAdapter adapter);

// SigLIP2 text encoders take 32-bit ids, the others 64-bit.
bool uses_int32_token_ids(EngineAdapter adapter);

bool runs_multimodal_session(EngineAdapter adapter);

struct ImageNormalisation {
  // Short side to S and a centre crop; otherwise the image is stretched to S x S.
  bool centre_crop;
  std::array<float, 3> mean;
  std::array<float, 3> std;
};

ImageNormalisation image_normalisation(EngineAdapter adapter);

}  // namespace orvane::cortex::service::clip
