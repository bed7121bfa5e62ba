#pragma once

// Image embeddings: pre-processing and the run of the vision session (two-encoder models,
// inside the image slot) or of the multimodal session with dummy token ids.

#include "service/clip/clip_engine_record.h"
#include "service/embedding/embedding.h"
#include "base/result.h"

#include <span>
#include <vector>

namespace orvane::cortex::service {

// One embedding row per image, in order, or the first error.
Result<std::vector<Embedding>> run_image_encoder(ClipEngineRecord& engine,
                                                 std::span<const RgbImage> images);

// The work inside the image slot: chunked by the model's fixed batch size.
Result<std::vector<Embedding>> run_image_session(const ClipEngineRecord& engine,
                                                 EncoderSession& session,
                                                 std::span<const RgbImage> images);

// Inputs prepared before the multimodal slot is taken; only the image output is fetched.
Result<std::vector<Embedding>> run_multimodal_image(ClipEngineRecord& engine,
                                                    std::span<const RgbImage> images);

}  // namespace orvane::cortex::service
