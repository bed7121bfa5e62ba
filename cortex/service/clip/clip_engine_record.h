#pragma once

// What a prepared CLIP engine knows: the model's description, its adapter, the tokenizer
// and the encoder slots. Fixed at preparation; only the slots' sessions come and go.

#include "service/clip/clip_adapters.h"
#include "service/clip/clip_tokenizer.h"
#include "service/clip/embedding_transforms.h"
#include "service/clip/session_loaders.h"
#include "service/embedding/encoder_residency.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::cortex::service::clip {

struct ClipEngineRecord : embedding::ModelIdentity {
  SharedTokenizer tokenizer;  // shared read-only by every text request
  std::string provider;       // the vision device label
  std::filesystem::path model_root;
  // Either text and image, or multimodal alone.
  std::optional<embedding::EncoderSlot<EncoderSession>> text_slot;
  std::optional<embedding::EncoderSlot<EncoderSession>> image_slot;
  std::optional<embedding::EncoderSlot<MultimodalSession>> multimodal_slot;
  EngineAdapter adapter = EngineAdapter::mobileclip2_openclip;

  EmbeddingLayout layout() const {
    return {profile_id, embedding_dimension, native_embedding_dimension, embedding_transform};
  }
};

}  // namespace orvane::cortex::service::clip
