#pragma once

// Image embeddings: pre-processing and the run of the vision session (two-encoder models,
// inside the image slot) or of the multimodal session with dummy token ids.

#include "base/result.h"
#include "service/clip/clip_engine_record.h"
#include "service/embedding/embedding.h"

#include <span>
#include <vector>

namespace orvane::cortex::service::clip {

// One embedding row per image, in order, or the first error.
base::Result<std::vector<embedding::Embedding>> run_image_encoder(
    ClipEngineRecord& engine, std::span<const embedding::RgbImage> images);

// The work inside the image slot: chunked by the model's fixed batch size.
base::Result<std::vector<embedding::Embedding>> run_image_session(
    const ClipEngineRecord& engine, EncoderSession& session,
    std::span<const embedding::RgbImage> images);

// Inputs prepared before the multimodal slot is taken; only the image output is fetched.
base::Result<std::vector<embedding::Embedding>> run_multimodal_image(
    ClipEngineRecord& engine, std::span<const embedding::RgbImage> images);

}  // namespace orvane::cortex::service::clip
