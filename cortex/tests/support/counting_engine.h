/*
 * Reports itself ready and answers each text or image with the one-element vector {1.0}, so code
 * that drives an engine runs without a model. An idle-unload call frees nothing; it leaves a
 * timestamp and raises a counter. Tests can poll the counter without a lock, but take the public
 * mutex to read the timestamps.
 */
#pragma once

// A semantic engine that counts its idle-unload runs and answers embeddings with a fixed
// vector, standing in for a prepared model.

#include "service/embedding/embedding.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace orvane::cortex::testing {

class CountingEngine final : public service::embedding::SemanticEngine {
 public:
  std::atomic<int> unloads{0};
  // Guards unload_times; hold it while reading the times, since unload_idle_encoders may append
  // from another thread.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> unload_times;

  bool is_prepared() const override { return true; }
  bool is_available() const override { return true; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }
  base::Result<service::embedding::Embedding> embed_text(std::string_view) override {
    return service::embedding::Embedding{1.0f};
  }
  base::Result<std::vector<service::embedding::Embedding>> embed_text_batch(
      const std::vector<std::string>& t) override {
    // One row per input: three texts give three rows, and an empty batch gives an empty,
    // successful result.
    return std::vector<service::embedding::Embedding>(t.size(),
                                                      service::embedding::Embedding{1.0f});
  }
  base::Result<service::embedding::Embedding> embed_image(
      const service::embedding::RgbImage&) override {
    return service::embedding::Embedding{1.0f};
  }
  base::Result<std::vector<service::embedding::Embedding>> embed_image_batch(
      const std::vector<service::embedding::RgbImage>& i) override {
    return std::vector<service::embedding::Embedding>(i.size(),
                                                      service::embedding::Embedding{1.0f});
  }
  std::string model_name() const override { return "counting"; }
  std::string model_id() const override { return "counting"; }
  service::embedding::SemanticModelInfo model_info() const override {
    service::embedding::SemanticModelInfo info;
    info.model_id = "counting";
    info.provider = "cpu";
    return info;
  }
  void unload_idle_encoders() override {
    std::lock_guard lock(mutex);
    // The time is stored before the counter rises, so a test that sees unloads at 2 finds at least
    // two entries once it holds the mutex.
    unload_times.push_back(std::chrono::steady_clock::now());
    ++unloads;
  }
  std::vector<service::embedding::EncoderResidencyStatus> encoder_residency() override {
    return {{"text", true, "cpu", 0}};
  }
};

}  // namespace orvane::cortex::testing
