#pragma once

// The embedding engine interface that every user of the embedding model goes through, the
// description of the active model, the residency report of one encoder, and the engine that
// refuses every embedding with a reason.

#include "base/result.h"
#include "runtime/async_rw_lock.h"
#include "runtime/blocking_pool.h"
#include "service/embedding/model_identity.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::embedding {

using Embedding = std::vector<float>;

// An image with 8-bit R, G, B channels, rows top to bottom, no row padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Handed out by value, never by reference into an engine.
// The identity fields come first, so the description can be written as one brace list.
struct SemanticModelInfo : ModelIdentity {
  std::string provider;
  std::string model_root;
  std::string prototype_config_hash;

  bool operator==(const SemanticModelInfo&) const = default;
};

struct EncoderResidencyStatus {
  std::string encoder;  // "text", "image" or "multimodal"
  bool loaded = false;
  std::string device;
  std::uint64_t idle_ms = 0;

  bool operator==(const EncoderResidencyStatus&) const = default;
};

// The encoder a call runs on.
enum class EncoderUse : std::uint8_t { text, image };

// A text call's texts made ready for the text encoder (SemanticEngine::prepare_texts). What it
// holds is the preparing engine's own; only that engine reads it.
class PreparedTexts {
 public:
  virtual ~PreparedTexts() = default;
};

// Every implementation is safe to call from many threads at once.
class SemanticEngine {
 public:
  virtual ~SemanticEngine() = default;

  // Completes once the engine is prepared, preparing it on `pool` if nobody has yet; every
  // caller awaits the same preparation without a thread. Cancelling the waiting task leaves
  // the wait; the preparation goes on for the others. Engines that need none complete at once.
  virtual asio::awaitable<void> prepare(runtime::BlockingPool& pool) {
    (void)pool;
    co_return;
  }
  // The lock of the encoder that `use` runs on, awaited without a thread, for the pool job
  // that runs the call to enter (EnteredEncoderHold); empty for an engine without one or not
  // yet prepared. Cancelling the waiting task leaves the lock's queue.
  virtual asio::awaitable<runtime::AsyncRwLock::Hold> hold_encoder(EncoderUse use) {
    (void)use;
    co_return runtime::AsyncRwLock::Hold();
  }

  virtual bool is_prepared() const = 0;
  virtual bool is_available() const = 0;
  virtual std::optional<std::string> unavailable_reason() const = 0;
  virtual base::Result<Embedding> embed_text(std::string_view text) = 0;
  // All or nothing: one vector per text, in order, or the first error.
  virtual base::Result<std::vector<Embedding>> embed_text_batch(
      const std::vector<std::string>& texts) = 0;
  // A text call in two steps, so that tokenizing never holds the encoder's lock: the texts
  // made ready (tokenized, by an engine that tokenizes) without any lock, on a pool thread
  // before the call waits for the lock; then the model run on them inside it, one text as
  // embed_text answers it, several as embed_text_batch does. The defaults keep the texts as
  // they are and hand them to embed_text and embed_text_batch.
  virtual std::shared_ptr<const PreparedTexts> prepare_texts(std::vector<std::string> texts);
  virtual base::Result<Embedding> embed_prepared_text(const PreparedTexts& text);
  virtual base::Result<std::vector<Embedding>> embed_prepared_texts(const PreparedTexts& texts);
  virtual base::Result<Embedding> embed_image(const RgbImage& image) = 0;
  virtual base::Result<std::vector<Embedding>> embed_image_batch(
      const std::vector<RgbImage>& images) = 0;
  virtual std::string model_name() const = 0;
  virtual std::string model_id() const = 0;
  virtual SemanticModelInfo model_info() const = 0;
  virtual void unload_idle_encoders() = 0;
  // A snapshot: never waits for an encoder in use.
  virtual std::vector<EncoderResidencyStatus> encoder_residency() = 0;
};

// Refuses every embedding with "semantic model is unavailable: {reason}".
class UnavailableSemanticEngine final : public SemanticEngine {
 public:
  UnavailableSemanticEngine(SemanticModelInfo info, std::string reason);

  bool is_prepared() const override { return true; }
  bool is_available() const override { return false; }
  std::optional<std::string> unavailable_reason() const override { return reason_; }
  base::Result<Embedding> embed_text(std::string_view text) override;
  base::Result<std::vector<Embedding>> embed_text_batch(
      const std::vector<std::string>& texts) override;
  base::Result<Embedding> embed_image(const RgbImage& image) override;
  base::Result<std::vector<Embedding>> embed_image_batch(
      const std::vector<RgbImage>& images) override;
  std::string model_name() const override { return info_.model_id; }
  std::string model_id() const override { return info_.model_id; }
  SemanticModelInfo model_info() const override { return info_; }
  void unload_idle_encoders() override {}
  std::vector<EncoderResidencyStatus> encoder_residency() override { return {}; }

 private:
  const SemanticModelInfo info_;
  const std::string reason_;
};

// The engine of a service started without a semantic model.
std::shared_ptr<SemanticEngine> new_no_model_engine();

}  // namespace orvane::cortex::service::embedding
