/*
 * Puts off preparing the semantic engine until a call needs the model. The constructor of
 * LazySemanticEngine stores a description and a factory; embedding and availability calls go
 * through prepared(), which runs the factory under a once flag, while names, model info, idle
 * unloading and residency go through prepared_if_ready() and never start a preparation. The
 * factory calls build_semantic_engine, which turns a returned error into an
 * UnavailableSemanticEngine, so callers get an engine object either way.
 */
#include "service/lazy_semantic_engine.h"

#include "logging.h"
#include "service/ort_clip.h"

#include <fmt/format.h>

#include <chrono>

namespace orvane::cortex::service {

SemanticModelInfo model_info_from_profile(const config::SemanticEngineConfig& config,
                                          std::string_view provider,
                                          ProfileCatalogue catalogue) {
  SemanticModelInfo info;
  if (auto found = find_model_profile(config.model_id, catalogue)) {
    const SemanticModelProfile& profile = **found;
    info.profile_id = profile.profile_id;
    info.model_id = profile.repo_id;
    info.revision = profile.revision;
    info.engine_profile_id = profile.engine_profile_id;
    info.language = model_language_name(profile.language);
    info.embedding_dimension = profile.embedding_dimension;
    info.native_embedding_dimension = profile.native_embedding_dimension;
    info.image_size = profile.image_size;
    info.embedding_transform = profile.embedding_transform;
  } else {
    // With no profile to consult, the configured id serves as both profile id and model id, and
    // the engine profile, language and transform keep their initial values.
    info.profile_id = config.model_id;
    info.model_id = config.model_id;
    info.revision = config.revision;
    info.embedding_dimension = 512;
    info.native_embedding_dimension = 512;
    info.image_size = 0;
  }
  info.provider = provider;
  info.model_root = config.model_root;
  return info;
}

std::shared_ptr<SemanticEngine> build_semantic_engine(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    ProfileCatalogue catalogue) {
  auto profile = find_model_profile(config.model_id, catalogue);
  Error error;
  // The profile lookup and the platform rule come before the engine is prepared, so an unknown or
  // unsuitable model is turned down without that work. The failing branches leave their message in
  // `error` and share the exit below.
  if (!profile) {
    error = std::move(profile).error();
  } else if (auto platform = check_profile_platform_rule(**profile); !platform) {
    error = std::move(platform).error();
  } else {
    auto engine = prepare_ort_clip_engine(config, residency, catalogue);
    if (engine) return std::shared_ptr<SemanticEngine>(std::move(engine).value());
    error = std::move(engine).error();
  }
  logging::warn(kInferenceTarget,
                "semantic inference model is unavailable; model-manager RPCs remain available: " +
                    error.message);
  return std::make_shared<UnavailableSemanticEngine>(
      model_info_from_profile(config, "unavailable", catalogue), error.message);
}

// The order of the members matters: placeholder_ is declared before factory_, so it is built from
// config before config is moved into the lambda. Swapping the declarations would describe a
// moved-from config. The lambda owns its copies because it may run long after the constructor
// returns.
LazySemanticEngine::LazySemanticEngine(config::SemanticEngineConfig config,
                                       config::EncoderResidencyConfig residency,
                                       ProfileCatalogue catalogue)
    : placeholder_(model_info_from_profile(config, "not prepared", catalogue)),
      factory_([config = std::move(config), residency = std::move(residency), catalogue] {
        return build_semantic_engine(config, residency, catalogue);
      }) {}

SemanticEngine& LazySemanticEngine::prepared() const {
  // A factory that returns an unavailable engine counts as done and is not run again. If it
  // throws, the flag stays unset, the exception reaches this caller and the next call tries again.
  std::call_once(once_, [this] {
    const auto started = std::chrono::steady_clock::now();
    auto engine = factory_();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    logging::info(kLazySemanticEngineTarget,
                  fmt::format("prepared semantic model profile {} on first use in {} ms",
                              placeholder_.profile_id, elapsed.count()));
    // The pointer is stored before the flag is released. A reader that sees ready_ as true through
    // its acquire load therefore also sees the finished engine_.
    engine_ = std::move(engine);
    ready_.store(true, std::memory_order_release);
  });
  // Once call_once has returned, engine_ is set and not assigned again, so it can be read without
  // a lock.
  return *engine_;
}

SemanticEngine* LazySemanticEngine::prepared_if_ready() const {
  // engine_ is a plain shared_ptr that another thread may be assigning, so it must not be read
  // until the flag says it is complete.
  return ready_.load(std::memory_order_acquire) ? engine_.get() : nullptr;
}

bool LazySemanticEngine::is_prepared() const { return prepared_if_ready() != nullptr; }

// Availability is known only after an attempt, so this question starts the preparation and may
// block for as long as that takes.
bool LazySemanticEngine::is_available() const { return prepared().is_available(); }

std::optional<std::string> LazySemanticEngine::unavailable_reason() const {
  return prepared().unavailable_reason();
}

Result<Embedding> LazySemanticEngine::embed_text(std::string_view text) {
  return prepared().embed_text(text);
}

Result<std::vector<Embedding>> LazySemanticEngine::embed_text_batch(
    const std::vector<std::string>& texts) {
  return prepared().embed_text_batch(texts);
}

Result<Embedding> LazySemanticEngine::embed_image(const RgbImage& image) {
  return prepared().embed_image(image);
}

Result<std::vector<Embedding>> LazySemanticEngine::embed_image_batch(
    const std::vector<RgbImage>& images) {
  return prepared().embed_image_batch(images);
}

// Before preparation this gives the model id of the description, so the answer may change once the
// engine is ready.
std::string LazySemanticEngine::model_name() const {
  if (auto* engine = prepared_if_ready()) return engine->model_name();
  return placeholder_.model_id;
}

std::string LazySemanticEngine::model_id() const {
  if (auto* engine = prepared_if_ready()) return engine->model_id();
  return placeholder_.model_id;
}

SemanticModelInfo LazySemanticEngine::model_info() const {
  if (auto* engine = prepared_if_ready()) return engine->model_info();
  return placeholder_;
}

// Before preparation there is nothing to unload, and housekeeping must not be what loads the
// model.
void LazySemanticEngine::unload_idle_encoders() {
  if (auto* engine = prepared_if_ready()) engine->unload_idle_encoders();
}

std::vector<EncoderResidencyStatus> LazySemanticEngine::encoder_residency() {
  if (auto* engine = prepared_if_ready()) return engine->encoder_residency();
  return {};
}

}  // namespace orvane::cortex::service
