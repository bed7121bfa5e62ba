#pragma once

// A segmentation backend without a runtime beneath, for the engine's tests: devices "cpu" and
// "gpu" (two labels, so a load can change device), models that answer at once with outputs of
// the right shapes, and switches that make one model fail to load, fail to run, throw, or
// wait, and a gate that holds every model load until the test opens it. It counts loads and
// live models so a test can see what a load did.

#include "segmentation_test_support.h"
#include "service/segmentation/segmentation_models.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::cortex::service::segmentation::testing {

// Closed: a load waits in it until `open`; `wait_for_arrival` tells the test a load is inside.
class LoadGate {
 public:
  void pass() {
    std::unique_lock hold(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return open_; });
  }
  void open() {
    std::lock_guard hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait_for_arrival() {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [&] { return arrived_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

struct FakeModelSwitches {
  std::atomic<int> loads{0};        // successful model loads
  std::atomic<int> live_models{0};  // models not yet destroyed
  std::atomic<int> encodes{0};
  std::optional<std::string> sky_head_load_failure;  // the sky head does not load
  std::atomic<bool> encoder_fails{false};            // encode returns an error
  std::atomic<bool> encoder_throws{false};           // encode throws while holding its lock
  std::atomic<int> encode_delay_ms{0};
  std::atomic<int> subject_runs{0};
  std::atomic<int> subject_delay_ms{0};
  std::atomic<int> sky_runs{0};
  std::atomic<int> sky_delay_ms{0};
  std::atomic<bool> decoder_three_masks{false};  // mask logits of the wrong shape
  std::atomic<int> decode_delay_ms{0};
  std::atomic<int> decodes{0};
  std::atomic<bool> load_throws{false};  // a model load throws, as a failing holder would
  std::shared_ptr<LoadGate> load_gate;   // set before the load starts
};

class FakeFeatures final : public ImageFeatures {};

// Counts itself among the live models while it exists.
class Counted {
 public:
  explicit Counted(FakeModelSwitches& switches) : switches_(switches) { ++switches_.live_models; }
  ~Counted() { --switches_.live_models; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 protected:
  FakeModelSwitches& switches_;
};

class FakeEncoder final : public ImageEncoder, Counted {
 public:
  using Counted::Counted;
  base::Result<std::shared_ptr<const ImageFeatures>> encode(const Tensor&) override {
    ++switches_.encodes;
    std::this_thread::sleep_for(std::chrono::milliseconds(switches_.encode_delay_ms.load()));
    if (switches_.encoder_throws) throw std::runtime_error("the fake encoder threw");
    if (switches_.encoder_fails) return base::make_error("the fake encoder failed", "on purpose");
    return std::shared_ptr<const ImageFeatures>(std::make_shared<FakeFeatures>());
  }
};

class FakeDecoder final : public PromptDecoder, Counted {
 public:
  using Counted::Counted;
  base::Result<DecoderOutputs> decode(const std::shared_ptr<const ImageFeatures>&,
                                      const DecoderInputs&) override {
    ++switches_.decodes;
    std::this_thread::sleep_for(std::chrono::milliseconds(switches_.decode_delay_ms.load()));
    const std::uint64_t masks = switches_.decoder_three_masks ? 3 : 4;
    return DecoderOutputs{Tensor::zeros({1, masks, 256, 256}), Tensor::zeros({1, 4})};
  }
};

// No person: every centre logit far below the peak floor.
class FakeHead final : public PeopleSkyHead, Counted {
 public:
  using Counted::Counted;
  base::Result<HeadOutputs> run(const ImageFeatures&) override {
    return HeadBuilder(-4.0F).build();
  }
};

class FakeSubject final : public SubjectModel, Counted {
 public:
  using Counted::Counted;
  base::Result<S3odOutputs> run(const Tensor&) override {
    ++switches_.subject_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(switches_.subject_delay_ms.load()));
    return S3odOutputs{Tensor::zeros({1, 3, 1024, 1024}), Tensor::zeros({1, 3})};
  }
};

class FakeSkyHead final : public SkyHead, Counted {
 public:
  using Counted::Counted;
  base::Result<Tensor> run(const ImageFeatures&, const Tensor&) override {
    ++switches_.sky_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(switches_.sky_delay_ms.load()));
    return Tensor::zeros({1, 1, 1024, 1024});
  }
};

class FakeDevice final : public SegmentationDevice {
 public:
  FakeDevice(std::string label, FakeModelSwitches& switches)
      : label_(std::move(label)), switches_(switches) {}

  std::string backend_name() const override { return "fake-" + label_; }
  std::string device_label() const override { return label_; }
  base::Result<std::unique_ptr<ImageEncoder>> load_encoder(const std::filesystem::path&) override {
    return load<ImageEncoder, FakeEncoder>();
  }
  base::Result<std::unique_ptr<PromptDecoder>> load_decoder(const std::filesystem::path&) override {
    return load<PromptDecoder, FakeDecoder>();
  }
  base::Result<std::unique_ptr<PeopleSkyHead>> load_people_sky_head(
      const std::filesystem::path&) override {
    return load<PeopleSkyHead, FakeHead>();
  }
  base::Result<std::unique_ptr<SubjectModel>> load_subject_model(
      const std::filesystem::path&) override {
    return load<SubjectModel, FakeSubject>();
  }
  base::Result<std::unique_ptr<SkyHead>> load_sky_head(const std::filesystem::path&) override {
    if (switches_.sky_head_load_failure) {
      return base::make_error(*switches_.sky_head_load_failure, "No such file or directory");
    }
    return load<SkyHead, FakeSkyHead>();
  }

 private:
  template <typename Model, typename Fake>
  base::Result<std::unique_ptr<Model>> load() {
    if (switches_.load_gate) switches_.load_gate->pass();
    if (switches_.load_throws) throw std::runtime_error("the fake model load threw");
    ++switches_.loads;
    return std::unique_ptr<Model>(std::make_unique<Fake>(switches_));
  }

  std::string label_;
  FakeModelSwitches& switches_;
};

class FakeBackend final : public SegmentationBackend {
 public:
  explicit FakeBackend(FakeModelSwitches& switches) : switches_(switches) {}

  base::Result<std::unique_ptr<SegmentationDevice>> open_device(
      std::string_view text) const override {
    if (text == "cpu" || text == "gpu") {
      return std::unique_ptr<SegmentationDevice>(
          std::make_unique<FakeDevice>(std::string(text), switches_));
    }
    return base::make_error("segmentation device \"" + std::string(text) + "\" is not supported");
  }

 private:
  FakeModelSwitches& switches_;
};

}  // namespace orvane::cortex::service::segmentation::testing
