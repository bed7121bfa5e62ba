#pragma once

// What a prepared CLIP engine knows: the model's description, its adapter, the tokenizer
// and the encoder slots. Fixed at preparation; only the slots' sessions come and go.

#include "service/clip/clip_adapters.h"
#include "service/clip/clip_tokenizer.h"
#include "service/clip/embedding_transforms.h"
#include "service/embedding/encoder_residency.h"
#include "service/clip/session_loaders.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::cortex::service {

struct ClipEngineRecord {
  SharedTokenizer tokenizer;  // shared read-only by every text request
  std::string profile_id;
  std::string model_id;  // the profile's repository id
  std::string revision;
  std::string engine_profile_id;
  std::string language;
  std::string embedding_transform;
  std::string provider;  // the vision device label
  std::filesystem::path model_root;
  // Either text and image, or multimodal alone.
  std::optional<EncoderSlot<EncoderSession>> text_slot;
  std::optional<EncoderSlot<EncoderSession>> image_slot;
  std::optional<EncoderSlot<MultimodalSession>> multimodal_slot;
  std::uint32_t embedding_dimension = 0;
  std::uint32_t native_embedding_dimension = 0;
  std::uint32_t image_size = 0;
  EngineAdapter adapter = EngineAdapter::mobileclip2_openclip;

  EmbeddingLayout layout() const {
    return {profile_id, embedding_dimension, native_embedding_dimension, embedding_transform};
  }
};

}  // namespace orvane::cortex::service
