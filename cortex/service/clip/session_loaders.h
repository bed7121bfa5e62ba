#pragma once

// The encoder sessions of a CLIP-family model and their loaders. A loader creates the
// ONNX Runtime session and checks that the model file declares the inputs and outputs the
// engine feeds and reads, so a wrong file fails the request that loaded it with a message
// that says what is wrong, instead of failing later inside a run.

#include "base/result.h"
#include "service/clip/clip_adapters.h"
#include "service/embedding/encoder_residency.h"
#include "service/ort/checked_model.h"
#include "service/ort/ort_device.h"

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::clip {

// Token ids per text of the multimodal model (the image runs pass as many zeros).
inline constexpr std::int64_t kMultimodalContextLength = 77;
inline constexpr const char* kMultimodalIdsInput = "input_ids";
inline constexpr const char* kMultimodalPixelsInput = "pixel_values";
inline constexpr const char* kMultimodalTextOutput = "l2norm_text_embeddings";
inline constexpr const char* kMultimodalImageOutput = "l2norm_image_embeddings";

// A text or a vision encoder: one input, one output.
struct EncoderSession {
  Ort::Session session;
  std::string input_name;
  std::string output_name;
  // The declared first input dimension when the model fixes it.
  std::optional<std::uint64_t> fixed_batch;
};

// One session serving both kinds: inputs "input_ids" and "pixel_values", one output each.
struct MultimodalSession {
  Ort::Session session;
};

// The loaders: create the session on the device, then check its declared inputs and outputs
// in a fixed order; the first rule that fails is the error.
base::Result<EncoderSession> load_text_session(const ort::ModelFile& model,
                                               const ort::OrtDevice& device,
                                               std::uint32_t native_dimension,
                                               EngineAdapter adapter);
base::Result<EncoderSession> load_vision_session(const ort::ModelFile& model,
                                                 const ort::OrtDevice& device,
                                                 std::uint32_t image_size,
                                                 std::uint32_t native_dimension);
base::Result<MultimodalSession> load_multimodal_session(const ort::ModelFile& model,
                                                        const ort::OrtDevice& device,
                                                        std::uint32_t image_size,
                                                        std::uint32_t native_dimension);

// The same checks on a session that is already open.
base::Result<EncoderSession> check_text_session(Ort::Session session,
                                                std::uint32_t native_dimension,
                                                EngineAdapter adapter);
base::Result<EncoderSession> check_vision_session(Ort::Session session, std::uint32_t image_size,
                                                  std::uint32_t native_dimension);
base::Result<MultimodalSession> check_multimodal_session(Ort::Session session,
                                                         std::uint32_t image_size,
                                                         std::uint32_t native_dimension);

// Slot loaders owning copies of their parameters; each can be called again after an unload.
embedding::EncoderSlot<EncoderSession>::Loader text_session_loader(ort::ModelFile model,
                                                                   ort::OrtDevice device,
                                                                   std::uint32_t native_dimension,
                                                                   EngineAdapter adapter);
embedding::EncoderSlot<EncoderSession>::Loader vision_session_loader(
    ort::ModelFile model, ort::OrtDevice device, std::uint32_t image_size,
    std::uint32_t native_dimension);
embedding::EncoderSlot<MultimodalSession>::Loader multimodal_session_loader(
    ort::ModelFile model, ort::OrtDevice device, std::uint32_t image_size,
    std::uint32_t native_dimension);

// "Float32", "Int64", … by ONNX element type; "Undefined" for anything unnamed.
std::string_view element_type_name(ONNXTensorElementDataType type);

}  // namespace orvane::cortex::service::clip
