#pragma once

// What the segmentation engine runs, independent of the runtime beneath: the five model
// objects, the device that loads them and the backend that opens devices.

#include "base/result.h"
#include "service/segmentation/head_outputs.h"
#include "service/segmentation/tensor.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::cortex::service::segmentation {

// The image encoder's result for one image. Read-only once made; shared by the image's
// sessions, the embedding cache and the decoder's bound inputs. Each backend recognises its
// own kind by a run-time type test and refuses the others.
class ImageFeatures {
 public:
  virtual ~ImageFeatures() = default;
};

inline constexpr std::string_view kForeignFeatures =
    "the image features were made by another segmentation backend";

// The prompt tensors, in the order the decoder binds them. n is the number of decoder points.
struct DecoderInputs {
  Tensor point_coords;    // [1, n, 2] in the 1024 x 1024 model frame
  Tensor point_labels;    // [1, n]
  Tensor mask_input;      // [1, 1, 256, 256]
  Tensor has_mask_input;  // [1]
};

struct DecoderOutputs {
  Tensor mask_logits;  // [1, 4, 256, 256] expected
  Tensor iou_scores;   // [1, 4] expected
};

struct S3odOutputs {
  Tensor masks;       // [1, 3, 1024, 1024]
  Tensor iou_scores;  // [1, 3]
};

// Model objects have no lock of their own: the engine runs each under its own lock.
class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;
  virtual base::Result<std::shared_ptr<const ImageFeatures>> encode(const Tensor& input) = 0;
};

class PromptDecoder {
 public:
  virtual ~PromptDecoder() = default;
  virtual base::Result<DecoderOutputs> decode(const std::shared_ptr<const ImageFeatures>& features,
                                              const DecoderInputs& inputs) = 0;
};

class PeopleSkyHead {
 public:
  virtual ~PeopleSkyHead() = default;
  virtual base::Result<HeadOutputs> run(const ImageFeatures& features) = 0;
};

class SubjectModel {
 public:
  virtual ~SubjectModel() = default;
  virtual base::Result<S3odOutputs> run(const Tensor& input) = 0;
};

class SkyHead {
 public:
  virtual ~SkyHead() = default;
  // The sky alpha [1, 1, 1024, 1024] from the features and the image's encoder input.
  virtual base::Result<Tensor> run(const ImageFeatures& features, const Tensor& encoder_input) = 0;
};

// An opened device, used for one model-set load.
class SegmentationDevice {
 public:
  virtual ~SegmentationDevice() = default;
  virtual std::string backend_name() const = 0;
  virtual std::string device_label() const = 0;
  virtual base::Result<std::unique_ptr<ImageEncoder>> load_encoder(
      const std::filesystem::path& dir) = 0;
  virtual base::Result<std::unique_ptr<PromptDecoder>> load_decoder(
      const std::filesystem::path& dir) = 0;
  virtual base::Result<std::unique_ptr<PeopleSkyHead>> load_people_sky_head(
      const std::filesystem::path& dir) = 0;
  virtual base::Result<std::unique_ptr<SubjectModel>> load_subject_model(
      const std::filesystem::path& dir) = 0;
  virtual base::Result<std::unique_ptr<SkyHead>> load_sky_head(
      const std::filesystem::path& dir) = 0;
};

class SegmentationBackend {
 public:
  virtual ~SegmentationBackend() = default;
  // Fails with the device text's refusal, which the engine reports unchanged.
  virtual base::Result<std::unique_ptr<SegmentationDevice>> open_device(
      std::string_view text) const = 0;
};

}  // namespace orvane::cortex::service::segmentation
