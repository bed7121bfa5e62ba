#pragma once

// The engine the service holds when a model is configured: it answers cheap questions from a
// description built from the catalogue, and prepares the real engine once, on the first call
// that needs the model. A failed preparation is final: the engine then refuses every
// embedding with the failure's message.

#include "config.h"
#include "service/embedding.h"
#include "service/model_profiles.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service {

inline constexpr std::string_view kLazySemanticEngineTarget =
    "orvane_cortex::service::lazy_semantic_engine";
inline constexpr std::string_view kInferenceTarget = "orvane_cortex::service::inference";

// The description of the configured model from its profile, or from the configured values
// when the id names no profile (dimensions 512 and 512, image size 0). Never fails.
SemanticModelInfo model_info_from_profile(const config::SemanticEngineConfig& config,
                                          std::string_view provider,
                                          ProfileCatalogue catalogue = MODEL_PROFILES);

// The prepared CLIP engine, or, when the profile is unknown, needs Core ML or fails to
// prepare, an unavailable engine carrying the message (with one warning line). Never fails.
std::shared_ptr<SemanticEngine> build_semantic_engine(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    ProfileCatalogue catalogue = MODEL_PROFILES);

class LazySemanticEngine final : public SemanticEngine {
 public:
  using Factory = std::function<std::shared_ptr<SemanticEngine>()>;

  // Touches no file and runs no model code.
  LazySemanticEngine(config::SemanticEngineConfig config,
                     config::EncoderResidencyConfig residency,
                     ProfileCatalogue catalogue = MODEL_PROFILES);

  bool is_prepared() const override;
  bool is_available() const override;
  std::optional<std::string> unavailable_reason() const override;
  Result<Embedding> embed_text(std::string_view text) override;
  Result<std::vector<Embedding>> embed_text_batch(const std::vector<std::string>& texts) override;
  Result<Embedding> embed_image(const RgbImage& image) override;
  Result<std::vector<Embedding>> embed_image_batch(const std::vector<RgbImage>& images) override;
  std::string model_name() const override;
  std::string model_id() const override;
  SemanticModelInfo model_info() const override;
  void unload_idle_encoders() override;
  std::vector<EncoderResidencyStatus> encoder_residency() override;

 private:
  // Runs the factory once; concurrent callers wait for it and share its engine.
  SemanticEngine& prepared() const;
  // The prepared engine, or nothing before preparation has finished.
  SemanticEngine* prepared_if_ready() const;

  const SemanticModelInfo placeholder_;
  const Factory factory_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<SemanticEngine> engine_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace orvane::cortex::service
