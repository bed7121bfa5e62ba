#pragma once

// The embedding engine that runs a CLIP-family model on ONNX Runtime. Preparation does
// everything that needs no model session: devices, residency policies, the verification of
// the model files, the revision, the adapter, the tokenizer and the encoder slots. The
// sessions load on first use, inside their slots.

#include "base/result.h"
#include "config/config.h"
#include "service/clip/clip_engine_record.h"
#include "service/embedding/embedding.h"
#include "service/embedding/model_profiles.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::clip {

inline constexpr std::string_view kOrtClipTarget = "orvane_cortex::service::ort_clip";

class OrtClipEngine final : public embedding::SemanticEngine {
 public:
  explicit OrtClipEngine(ClipEngineRecord record);

  bool is_prepared() const override { return true; }
  bool is_available() const override { return true; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }
  base::Result<embedding::Embedding> embed_text(std::string_view text) override;
  base::Result<std::vector<embedding::Embedding>> embed_text_batch(
      const std::vector<std::string>& texts) override;
  // Tokenized to the context ids of the engine's text input; no slot is taken.
  std::shared_ptr<const embedding::PreparedTexts> prepare_texts(
      std::vector<std::string> texts) override;
  base::Result<embedding::Embedding> embed_prepared_text(
      const embedding::PreparedTexts& text) override;
  base::Result<std::vector<embedding::Embedding>> embed_prepared_texts(
      const embedding::PreparedTexts& texts) override;
  base::Result<embedding::Embedding> embed_image(const embedding::RgbImage& image) override;
  base::Result<std::vector<embedding::Embedding>> embed_image_batch(
      const std::vector<embedding::RgbImage>& images) override;
  std::string model_name() const override { return record_.model_id; }
  std::string model_id() const override { return record_.model_id; }
  embedding::SemanticModelInfo model_info() const override;
  void unload_idle_encoders() override;
  std::vector<embedding::EncoderResidencyStatus> encoder_residency() override;
  // The text or image slot, or the multimodal slot that serves both.
  asio::awaitable<runtime::AsyncRwLock::Hold> hold_encoder(embedding::EncoderUse use) override;

  const ClipEngineRecord& record() const { return record_; }

 private:
  ClipEngineRecord record_;
};

// Fails at the first failing step with its error; logs one info line on success. The
// catalogue is the built-in one except in tests.
base::Result<std::unique_ptr<OrtClipEngine>> prepare_ort_clip_engine(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    embedding::ProfileCatalogue catalogue = embedding::MODEL_PROFILES);

// The preparer that the lazily prepared engine's factory runs (an EnginePreparer): the CLIP
// engine of the catalogue the program serves behind a shared handle.
base::Result<std::shared_ptr<embedding::SemanticEngine>> prepare_clip_semantic_engine(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    embedding::ProfileCatalogue catalogue);

}  // namespace orvane::cortex::service::clip
