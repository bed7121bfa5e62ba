/*
 * Answers from public fields and callbacks that a test fills in first, and logs the inputs it is
 * given for the test to read back. A batch call may throw, then logs its input, then takes the
 * override's answer or builds one row per item with the single-item callback. One mutex guards the
 * logs, and the accessors return copies, so a test can inspect them while handler threads still
 * call the engine.
 */
#pragma once

// An engine double for the handler tests: scripted answers, recorded calls.

#include "service/embedding/embedding.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {

class FakeEngine final : public service::embedding::SemanticEngine {
 public:
  using Vectors = base::Result<std::vector<service::embedding::Embedding>>;

  // Settable before the engine is shared.
  bool prepared = true;
  bool available = true;
  std::optional<std::string> reason;
  bool throw_in_is_available = false;
  std::string id = "fake/model";
  service::embedding::SemanticModelInfo info;
  std::vector<service::embedding::EncoderResidencyStatus> residency;
  // The vector of one text or image; the batch operations apply it item by item.
  std::function<base::Result<service::embedding::Embedding>(const std::string&)> text_vector =
      [](const std::string&) {
        // Unit length, as 0.36 + 0.64 = 1; its dot product with the default image vector {1, 0} is
        // 0.6.
        return service::embedding::Embedding{0.6f, 0.8f};
      };
  std::function<base::Result<service::embedding::Embedding>(const service::embedding::RgbImage&)>
      image_vector = [](const service::embedding::RgbImage&) {
        return service::embedding::Embedding{1.0f, 0.0f};
      };
  // Replaces the whole batch answer when set.
  std::function<std::optional<Vectors>(std::size_t count)> batch_override;
  std::chrono::milliseconds image_delay{0};
  bool throw_in_embed = false;
  bool throw_in_residency = false;

  bool is_prepared() const override { return prepared; }
  bool is_available() const override {
    // Counted before the throw, so a failed check shows up too; the counter is mutable because
    // this method is const.
    ++available_calls;
    if (throw_in_is_available) throw std::runtime_error("preparation exploded");
    return available;
  }
  std::optional<std::string> unavailable_reason() const override { return reason; }

  base::Result<service::embedding::Embedding> embed_text(std::string_view text) override {
    maybe_throw();
    // Logged after maybe_throw and before the answer: a thrown call leaves no entry, while a call
    // whose callback returns an error does.
    record(text_calls, std::vector<std::string>{std::string(text)});
    return text_vector(std::string(text));
  }
  Vectors embed_text_batch(const std::vector<std::string>& texts) override {
    maybe_throw();
    record(text_batches, texts);
    if (batch_override) {
      // An empty optional means no override for this call, so the rows are built item by item; a
      // test can thus fail just one batch size.
      if (auto answer = batch_override(texts.size())) return *answer;
    }
    return each(texts, text_vector);
  }
  base::Result<service::embedding::Embedding> embed_image(
      const service::embedding::RgbImage& image) override {
    return image_vector(image);
  }
  Vectors embed_image_batch(const std::vector<service::embedding::RgbImage>& images) override {
    maybe_throw();
    record(image_batches, images);
    // Sleeps after logging and without the mutex, so a test can see the batch in
    // image_batches_seen() while the call is still running.
    if (image_delay.count() > 0) std::this_thread::sleep_for(image_delay);
    if (batch_override) {
      if (auto answer = batch_override(images.size())) return *answer;
    }
    return each(images, image_vector);
  }
  std::string model_name() const override { return id; }
  std::string model_id() const override { return id; }
  service::embedding::SemanticModelInfo model_info() const override { return info; }
  void unload_idle_encoders() override {}
  std::vector<service::embedding::EncoderResidencyStatus> encoder_residency() override {
    if (throw_in_residency) throw std::runtime_error("residency exploded");
    return residency;
  }

  std::vector<std::vector<std::string>> text_batches_seen() const { return copy(text_batches); }
  std::vector<std::vector<std::string>> text_calls_seen() const { return copy(text_calls); }
  std::vector<std::vector<service::embedding::RgbImage>> image_batches_seen() const {
    return copy(image_batches);
  }
  std::vector<std::size_t> image_batch_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& batch : image_batches_seen()) sizes.push_back(batch.size());
    return sizes;
  }

  mutable std::atomic<int> available_calls{0};

 private:
  // Stops at the first error and drops the rows built so far: if the second of three items fails,
  // the third is never asked for and the caller gets that error alone. No items give an empty
  // success.
  template <typename T, typename F>
  static Vectors each(const std::vector<T>& items, const F& one) {
    std::vector<service::embedding::Embedding> rows;
    for (const auto& item : items) {
      auto row = one(item);
      if (!row) return std::move(row).error();
      rows.push_back(std::move(row).value());
    }
    return rows;
  }
  void maybe_throw() const {
    if (throw_in_embed) throw std::runtime_error("engine exploded");
  }
  template <typename T>
  void record(std::vector<T>& log, T entry) {
    std::lock_guard lock(mutex_);
    log.push_back(std::move(entry));
  }
  // Returns the log by value, so the caller can loop over it after the lock is gone while other
  // threads append.
  template <typename T>
  T copy(const T& log) const {
    std::lock_guard lock(mutex_);
    return log;
  }

  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> text_calls;
  std::vector<std::vector<std::string>> text_batches;
  std::vector<std::vector<service::embedding::RgbImage>> image_batches;
};

}  // namespace orvane::cortex::testing
