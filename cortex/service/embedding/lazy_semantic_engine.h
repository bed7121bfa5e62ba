#pragma once

// The engine of a service started with a model id: it loads nothing at start-up, answers the
// cheap questions (model id, description, residency) from a placeholder, and runs its
// factory once, on the first call that needs the model, forwarding everything to the engine
// the factory built from then on. Callers on the service's tasks await the one preparation
// (`prepare`), which runs as a pool job of its own: it belongs to none of them, and goes on
// when they leave.

#include "config/config.h"
#include "service/embedding/embedding.h"
#include "service/embedding/model_profiles.h"

#include "runtime/wait_queue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace orvane::cortex::service::embedding {

// The description of the configured model before it is prepared: taken from the profile of
// `catalogue` that the model id names (profile id or repository id), else from the configured
// values with dimensions 512 and 512 and image size 0.
SemanticModelInfo model_info_from_profile(const config::SemanticEngineConfig& config,
                                          ProfileCatalogue catalogue, std::string_view provider);

// Prepares the engine of the configured model from its profile in the catalogue; an error
// carries the reason shown to users.
using EnginePreparer = std::function<base::Result<std::shared_ptr<SemanticEngine>>(
    const config::SemanticEngineConfig&, const config::EncoderResidencyConfig&, ProfileCatalogue)>;

// The configured model's engine, or, when its profile is not in `catalogue`, needs native
// Core ML, or fails to prepare, an unavailable engine carrying the reason (logged as a
// warning). Never fails.
std::shared_ptr<SemanticEngine> build_semantic_engine(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    ProfileCatalogue catalogue, const EnginePreparer& prepare);

class LazySemanticEngine final : public SemanticEngine,
                                 public std::enable_shared_from_this<LazySemanticEngine> {
 public:
  // Builds the engine on first use; never fails (failures come back as an unavailable engine).
  using Factory = std::function<std::shared_ptr<SemanticEngine>()>;

  // Runs no model code and touches no file; the placeholder comes from `catalogue`.
  LazySemanticEngine(const config::SemanticEngineConfig& config, ProfileCatalogue catalogue,
                     Factory factory);

  asio::awaitable<void> prepare(runtime::BlockingPool& pool) override;
  asio::awaitable<runtime::AsyncRwLock::Hold> hold_encoder(EncoderUse use) override;
  bool is_prepared() const override { return ready_.load(std::memory_order_acquire); }
  bool is_available() const override { return prepared().is_available(); }
  std::optional<std::string> unavailable_reason() const override {
    return prepared().unavailable_reason();
  }
  base::Result<Embedding> embed_text(std::string_view text) override {
    return prepared().embed_text(text);
  }
  base::Result<std::vector<Embedding>> embed_text_batch(
      const std::vector<std::string>& texts) override {
    return prepared().embed_text_batch(texts);
  }
  std::shared_ptr<const PreparedTexts> prepare_texts(std::vector<std::string> texts) override {
    return prepared().prepare_texts(std::move(texts));
  }
  base::Result<Embedding> embed_prepared_text(const PreparedTexts& text) override {
    return prepared().embed_prepared_text(text);
  }
  base::Result<std::vector<Embedding>> embed_prepared_texts(const PreparedTexts& texts) override {
    return prepared().embed_prepared_texts(texts);
  }
  base::Result<Embedding> embed_image(const RgbImage& image) override {
    return prepared().embed_image(image);
  }
  base::Result<std::vector<Embedding>> embed_image_batch(
      const std::vector<RgbImage>& images) override {
    return prepared().embed_image_batch(images);
  }
  std::string model_name() const override;
  std::string model_id() const override;
  SemanticModelInfo model_info() const override;
  void unload_idle_encoders() override;
  std::vector<EncoderResidencyStatus> encoder_residency() override;

 private:
  // The prepared engine, preparing it first (once; concurrent callers wait).
  SemanticEngine& prepared() const;
  // The prepared engine when preparation has finished, else null; never prepares.
  SemanticEngine* if_prepared() const;
  std::shared_ptr<SemanticEngine> prepare_or_unavailable() const;

  // The awaited preparation: started by the first caller, done once its job has ended.
  struct Preparation {
    std::mutex mutex;
    bool started = false;
    bool done = false;
    runtime::detail::WaitQueue waiters;
  };
  void start_preparation(runtime::BlockingPool& pool);
  void finish_preparation(std::error_code outcome);

  const SemanticModelInfo placeholder_;
  const std::shared_ptr<Preparation> preparation_ = std::make_shared<Preparation>();
  const Factory factory_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<SemanticEngine> engine_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace orvane::cortex::service::embedding
