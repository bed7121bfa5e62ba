#pragma once

// ONNX Runtime sessions of the segmentation models: the fixed description of each model, the
// one loader with the fixed session options, the encoder's features as runtime values, and
// runs with their named outputs.

#include "base/result.h"
#include "service/segmentation/segmentation_device.h"
#include "service/segmentation/segmentation_models.h"
#include "service/segmentation/tensor.h"

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::segmentation {

// The models of a set, in load order.
enum class ModelRole : std::uint8_t { Encoder, Decoder, Head, Subject, SkyHead };

// "encoder", "decoder", "head", "subject", "sky_head".
std::string_view model_role_text(ModelRole role);

struct ModelDescription {
  ModelRole role;
  std::string_view onnx_file;
  std::vector<std::string_view> input_names;   // the model must declare each
  std::vector<std::string_view> output_names;  // likewise; extras are allowed
  bool directml_memory_arena;                  // kept on DirectML; no meaning on the CPU
};

const ModelDescription& model_description(ModelRole role);

// Shapes of the three feature values, as the encoder produces them.
inline const std::vector<std::uint64_t> kImageEmbedShape{1, 256, 64, 64};
inline const std::vector<std::uint64_t> kHighResFeats0Shape{1, 32, 256, 256};
inline const std::vector<std::uint64_t> kHighResFeats1Shape{1, 64, 128, 128};

// The features as the encoder run produced them; never copied to host arrays.
class OrtImageFeatures final : public ImageFeatures {
 public:
  OrtImageFeatures(Ort::Value image_embed, Ort::Value high_res_feats_0, Ort::Value high_res_feats_1)
      : image_embed(std::move(image_embed)),
        high_res_feats_0(std::move(high_res_feats_0)),
        high_res_feats_1(std::move(high_res_feats_1)) {}

  Ort::Value image_embed;
  Ort::Value high_res_feats_0;
  Ort::Value high_res_feats_1;
};

// The ONNX Runtime features behind `features`, or the foreign-features error.
base::Result<const OrtImageFeatures*> ort_features(const ImageFeatures& features);

// Loads `onnx_file` of `dir` on the device: optimisation level 3, 4 intra-op and 1 inter-op
// threads, no memory patterns, sequential execution, the device's providers with no CPU
// fallback for DirectML, then checks the declared input and output names.
base::Result<Ort::Session> load_segmentation_session(const std::filesystem::path& dir,
                                                     const ModelDescription& description,
                                                     const SegmentationDeviceChoice& device);

// All-zero features in the encoder's shapes, for warming models up at load.
base::Result<std::shared_ptr<const OrtImageFeatures>> zero_image_features();

// The outputs of one run, by name.
struct RunOutputs {
  std::vector<std::string> names;
  std::vector<Ort::Value> values;

  const Ort::Value* find(std::string_view name) const;
  Ort::Value* find(std::string_view name);
};

// Runs `session` on inputs that stay owned by the caller. A failure is "{context}: {error}".
base::Result<RunOutputs> run_session(Ort::Session& session,
                                     std::span<const char* const> input_names,
                                     std::span<const OrtValue* const> inputs,
                                     std::span<const std::string_view> output_names,
                                     std::string_view failure_context);

// A runtime value viewing the tensor's data (no copy); it must not outlive the tensor.
// A failure is "failed to bind input {name}: {error}".
base::Result<Ort::Value> view_tensor(const Tensor& tensor, std::string_view name);

// A runtime value owning a copy of the tensor. A failure is "{context}: {error}".
base::Result<Ort::Value> copy_tensor(const Tensor& tensor, std::string_view failure_context);

// The dimensions and 32-bit float values of a runtime value, or the reason it holds none.
struct FloatTensorView {
  std::vector<std::int64_t> shape;
  std::span<const float> values;
};
base::Result<FloatTensorView> view_float_tensor(const Ort::Value& value);

// The output named `name` of a run of model `model` (a label for messages) as a Tensor of
// exactly the expected shape.
base::Result<Tensor> read_model_output(const RunOutputs& outputs, std::string_view model,
                                       std::string_view name,
                                       const std::vector<std::uint64_t>& expected);

}  // namespace orvane::cortex::service::segmentation
