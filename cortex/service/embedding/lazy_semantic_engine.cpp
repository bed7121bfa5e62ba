/*
 * Puts off building a semantic engine until a call needs the model. Calls that need it,
 * `is_available` among them, go through `prepared()`, which runs the factory once and then
 * publishes the engine through `ready_`. Calls that only describe or tidy up go through
 * `if_prepared()` and fall back to the placeholder or to nothing, so they never start a load.
 * Tasks await `prepare`, which moves the same one-time step onto a pool job. A profile or
 * preparation failure becomes an unavailable engine that carries the reason.
 */
#include "service/embedding/lazy_semantic_engine.h"

#include "logging/logging.h"
#include "service/embedding/model_profiles.h"

#include <asio/error.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace orvane::cortex::service::embedding {

// An id the catalogue doesn't know is not an error here: the configured id then serves as both
// profile id and model id, so even an unavailable engine can describe itself.
SemanticModelInfo model_info_from_profile(const config::SemanticEngineConfig& config,
                                          ProfileCatalogue catalogue, std::string_view provider) {
  SemanticModelInfo info;
  if (auto profile = find_model_profile(config.model_id, catalogue)) {
    const SemanticModelProfile& p = **profile;
    // Fills only the identity part of the record; provider and model root are set below for both
    // branches.
    static_cast<ModelIdentity&>(info) = profile_identity(p);
  } else {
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

namespace {

// The lookup and the platform rule come before `prepare`, so a model that can't run here is turned
// down before any preparation work.
base::Result<std::shared_ptr<SemanticEngine>> prepare_profile(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    ProfileCatalogue catalogue, const EnginePreparer& prepare) {
  auto profile = find_model_profile(config.model_id, catalogue);
  if (!profile) return std::move(profile).error();
  if (auto rule = check_profile_platform_rule(**profile); !rule) return std::move(rule).error();
  return prepare(config, residency, catalogue);
}

std::shared_ptr<SemanticEngine> unavailable_engine(SemanticModelInfo info, std::string reason) {
  logging::warn(
      "orvane_cortex::service::inference",
      "semantic inference model is unavailable; model-manager RPCs remain available: " + reason);
  // Replaces the provider given by the caller; a lazy engine's placeholder arrives here saying
  // "not prepared".
  info.provider = "unavailable";
  return std::make_shared<UnavailableSemanticEngine>(std::move(info), std::move(reason));
}

}  // namespace

// The description is looked up again on failure, because the error may be that the profile doesn't
// exist; the fallback values then fill it.
std::shared_ptr<SemanticEngine> build_semantic_engine(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    ProfileCatalogue catalogue, const EnginePreparer& prepare) {
  auto engine = prepare_profile(config, residency, catalogue, prepare);
  if (engine) return std::move(engine).value();
  return unavailable_engine(model_info_from_profile(config, catalogue, "unavailable"),
                            std::move(engine).error().message);
}

LazySemanticEngine::LazySemanticEngine(const config::SemanticEngineConfig& config,
                                       ProfileCatalogue catalogue, Factory factory)
    : placeholder_(model_info_from_profile(config, catalogue, "not prepared")),
      factory_(std::move(factory)) {}

// Concurrent first callers block in `call_once` until the engine is built, so this can take as
// long as a model load. Call it from a thread that may block, not from a task.
SemanticEngine& LazySemanticEngine::prepared() const {
  std::call_once(once_, [this] {
    const auto started = std::chrono::steady_clock::now();
    engine_ = prepare_or_unavailable();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    logging::info("orvane_cortex::service::lazy_semantic_engine",
                  "prepared semantic model profile " + placeholder_.profile_id +
                      " on first use in " + std::to_string(ms) + " ms");
    // Stored last: a reader that sees true through an acquire load also sees the finished
    // `engine_`, which isn't written again.
    ready_.store(true, std::memory_order_release);
  });
  return *engine_;
}

// A factory that throws ends like one that reports a failure: the engine is unavailable for
// good. Left to call_once, the throw would make the next call prepare again.
std::shared_ptr<SemanticEngine> LazySemanticEngine::prepare_or_unavailable() const {
  std::string reason;
  try {
    return factory_();
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
    reason = "the model preparation ended abnormally";
  }
  return unavailable_engine(placeholder_, std::move(reason));
}

// Waits without blocking a thread. The job belongs to no single caller, so a task that stops
// waiting doesn't stop the preparation.
asio::awaitable<void> LazySemanticEngine::prepare(runtime::BlockingPool& pool) {
  if (is_prepared()) co_return;
  start_preparation(pool);
  auto wait = runtime::detail::wait_until(preparation_, &Preparation::waiters,
                                          [](const Preparation& p) { return p.done; });
  co_await std::move(wait);
  // Failed only when the pool could not run the preparation (it shut down or had no thread).
  if (!is_prepared()) throw runtime::BlockingJobCancelled();
}

void LazySemanticEngine::start_preparation(runtime::BlockingPool& pool) {
  {
    std::lock_guard lock(preparation_->mutex);
    // The flag is tested and set under one lock, so of several tasks arriving together one submits
    // the job and the others just wait.
    if (preparation_->started) return;
    preparation_->started = true;
  }
  // Kept alive by the job when shared; an engine owned otherwise outlives its callers.
  auto keep = weak_from_this().lock();
  try {
    pool.submit([this, keep](bool cancelled) {
      // If a direct call such as `embed_text` is already preparing, this waits for it in
      // `call_once`; if that call has finished, it returns at once. The factory isn't run twice.
      if (!cancelled) (void)prepared();
      finish_preparation(cancelled ? asio::error::operation_aborted : std::error_code{});
    });
  } catch (const std::exception&) {
    finish_preparation(asio::error::operation_aborted);
  }
}

void LazySemanticEngine::finish_preparation(std::error_code outcome) {
  std::vector<runtime::detail::WaitCompletion> woken;
  {
    std::lock_guard lock(preparation_->mutex);
    // A preparation that never ran may be asked for again.
    preparation_->done = !outcome;
    preparation_->started = !outcome;
    // Waiters are taken under the lock but completed after it is released, so a resumed task can
    // take the same mutex without deadlock.
    woken = preparation_->waiters.take_all();
  }
  runtime::detail::complete_all(std::move(woken), outcome);
}

// Gives an empty hold before preparation instead of starting one. Await `prepare` first to get a
// real hold; with an empty one, the encoder slot waits for its lock on the working thread.
asio::awaitable<runtime::AsyncRwLock::Hold> LazySemanticEngine::hold_encoder(EncoderUse use) {
  if (auto* engine = if_prepared()) {
    auto hold = engine->hold_encoder(use);
    co_return co_await std::move(hold);
  }
  co_return runtime::AsyncRwLock::Hold();
}

// Reads `engine_` without the once flag, which is sound only behind the acquire load of `ready_`.
SemanticEngine* LazySemanticEngine::if_prepared() const {
  return ready_.load(std::memory_order_acquire) ? engine_.get() : nullptr;
}

std::string LazySemanticEngine::model_name() const {
  auto* engine = if_prepared();
  return engine ? engine->model_name() : placeholder_.model_id;
}

std::string LazySemanticEngine::model_id() const {
  auto* engine = if_prepared();
  return engine ? engine->model_id() : placeholder_.model_id;
}

// The answer can change once: the provider reads "not prepared" until the engine is ready, then
// the engine's own description is returned.
SemanticModelInfo LazySemanticEngine::model_info() const {
  auto* engine = if_prepared();
  return engine ? engine->model_info() : placeholder_;
}

// Before preparation there is no encoder to drop, and a sweep must not be what loads the model.
void LazySemanticEngine::unload_idle_encoders() {
  if (auto* engine = if_prepared()) engine->unload_idle_encoders();
}

std::vector<EncoderResidencyStatus> LazySemanticEngine::encoder_residency() {
  auto* engine = if_prepared();
  return engine ? engine->encoder_residency() : std::vector<EncoderResidencyStatus>{};
}

}  // namespace orvane::cortex::service::embedding
