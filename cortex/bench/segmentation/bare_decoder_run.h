#pragma once

// A bare ONNX Runtime run of the prompt decoder model, as a caller of ONNX Runtime would do it:
// views of all seven inputs, the outputs left where the runtime put them. The baseline that
// the decoder wrapper and the service are measured against.

#include "service/segmentation/model_sessions.h"
#include "service/segmentation/segmentation_models.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <vector>

namespace orvane::cortex::bench {

inline Ort::Value view_floats(const float* data, std::size_t count,
                              const std::vector<std::int64_t>& dims) {
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(memory, const_cast<float*>(data), count, dims.data(),
                                         dims.size());
}

inline Ort::Value view(const service::segmentation::Tensor& tensor) {
  return view_floats(tensor.data().data(), tensor.data().size(),
                     {tensor.shape().begin(), tensor.shape().end()});
}

inline Ort::Value view(const Ort::Value& value) {
  const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
  return view_floats(value.GetTensorData<float>(), info.GetElementCount(), info.GetShape());
}

// The decoder's two outputs, mask_logits and iou_scores.
inline std::vector<Ort::Value> bare_decoder_run(
    Ort::Session& session, const service::segmentation::OrtImageFeatures& features,
    const service::segmentation::DecoderInputs& inputs) {
  std::array<Ort::Value, 7> values{view(features.image_embed),      view(features.high_res_feats_0),
                                   view(features.high_res_feats_1), view(inputs.point_coords),
                                   view(inputs.point_labels),       view(inputs.mask_input),
                                   view(inputs.has_mask_input)};
  const char* in[] = {"image_embed",  "high_res_feats_0", "high_res_feats_1", "point_coords",
                      "point_labels", "mask_input",       "has_mask_input"};
  const char* out[] = {"mask_logits", "iou_scores"};
  return session.Run(Ort::RunOptions{nullptr}, in, values.data(), values.size(), out, 2);
}

}  // namespace orvane::cortex::bench
