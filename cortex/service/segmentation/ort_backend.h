#pragma once

// The segmentation backend of this service: every model on ONNX Runtime, on DirectML or the
// CPU as the load request's device text says.

#include "service/segmentation/model_sessions.h"
#include "service/segmentation/segmentation_device.h"
#include "service/segmentation/segmentation_models.h"

#include <memory>

namespace orvane::cortex::service::segmentation {

// Stateless; one instance lives for the life of the process.
class OrtSegmentationBackend final : public SegmentationBackend {
 public:
  base::Result<std::unique_ptr<SegmentationDevice>> open_device(
      std::string_view text) const override;
};

class OrtSegmentationDevice final : public SegmentationDevice {
 public:
  explicit OrtSegmentationDevice(SegmentationDeviceChoice choice) : choice_(choice) {}

  const SegmentationDeviceChoice& choice() const { return choice_; }

  std::string backend_name() const override;
  std::string device_label() const override;
  base::Result<std::unique_ptr<ImageEncoder>> load_encoder(
      const std::filesystem::path& dir) override;
  base::Result<std::unique_ptr<PromptDecoder>> load_decoder(
      const std::filesystem::path& dir) override;
  // Both heads run once on zero features at load, so a model with wrong outputs fails here.
  base::Result<std::unique_ptr<PeopleSkyHead>> load_people_sky_head(
      const std::filesystem::path& dir) override;
  base::Result<std::unique_ptr<SubjectModel>> load_subject_model(
      const std::filesystem::path& dir) override;
  base::Result<std::unique_ptr<SkyHead>> load_sky_head(const std::filesystem::path& dir) override;

 private:
  SegmentationDeviceChoice choice_;
};

std::shared_ptr<SegmentationBackend> segmentation_backend_factory();

}  // namespace orvane::cortex::service::segmentation
