/*
 * Turns RGB images into embedding rows by one of two routes, chosen from the adapter. Two-encoder
 * models enter the image slot once and run their chunks on the session it hands out; multimodal
 * models go chunk by chunk through run_multimodal_image, which adds placeholder token ids. Both
 * routes get their pixels from pixel_input, so a chunk is checked and preprocessed just before its
 * own run.
 */
#include "service/clip/image_encoding.h"

#include "service/clip/clip_session_runs.h"
#include "service/clip/image_preprocess.h"

namespace orvane::cortex::service::clip {
namespace {

// The pre-processed images, written straight into a tensor that ONNX Runtime allocated.
base::Result<Ort::Value> pixel_input(const ClipEngineRecord& engine,
                                     std::span<const embedding::RgbImage> images) {
  // Checked before the allocation because write_preprocessed makes no checks of its own: it relies
  // on non-zero sides and on buffers of exactly width x height x 3 bytes.
  if (auto checked = check_images(images); !checked) return std::move(checked).error();
  const auto side = static_cast<std::int64_t>(engine.image_size);
  const std::int64_t shape[] = {static_cast<std::int64_t>(images.size()), 3, side, side};
  auto tensor = ort::guard_ort_step("failed to build image input tensor", [&] {
    Ort::AllocatorWithDefaultOptions allocator;
    return Ort::Value::CreateTensor<float>(allocator, shape, 4);
  });
  if (!tensor) return std::move(tensor).error();
  // Must equal the product of the shape above: 2 images at size 224 give 2 * 3 * 224 * 224 =
  // 301056 floats.
  const std::size_t count = images.size() * 3 * std::size_t{engine.image_size} * engine.image_size;
  write_preprocessed(engine.adapter, engine.image_size, images,
                     std::span(tensor->GetTensorMutableData<float>(), count));
  return tensor;
}

}  // namespace

base::Result<std::vector<embedding::Embedding>> run_image_encoder(
    ClipEngineRecord& engine, std::span<const embedding::RgbImage> images) {
  if (runs_multimodal_session(engine.adapter)) {
    // No fixed batch is passed: unlike an EncoderSession, a multimodal session comes with no
    // recorded batch size.
    return run_in_chunks(images, std::nullopt, [&](std::span<const embedding::RgbImage> chunk) {
      return run_multimodal_image(engine, chunk);
    });
  }
  if (!engine.image_slot) return base::make_error("vision session is not initialized");
  return engine.image_slot->with_session(
      [&](EncoderSession& session) { return run_image_session(engine, session, images); });
}

base::Result<std::vector<embedding::Embedding>> run_image_session(
    const ClipEngineRecord& engine, EncoderSession& session,
    std::span<const embedding::RgbImage> images) {
  return run_in_chunks(images, session.fixed_batch,
                       [&](std::span<const embedding::RgbImage> chunk)
                           -> base::Result<std::vector<embedding::Embedding>> {
                         auto tensor = pixel_input(engine, chunk);
                         if (!tensor) return std::move(tensor).error();
                         return run_encoder(session, *tensor, "failed to run image ONNX model",
                                            engine.layout(), chunk.size(), "image");
                       });
}

base::Result<std::vector<embedding::Embedding>> run_multimodal_image(
    ClipEngineRecord& engine, std::span<const embedding::RgbImage> images) {
  const std::size_t n = images.size();
  std::vector<Ort::Value> inputs;
  auto pixel_values = pixel_input(engine, images);
  if (!pixel_values) return std::move(pixel_values).error();
  // One row of zero ids per image, so both inputs agree on the batch size n. The buffer is
  // declared at this level to outlive the run below.
  std::vector<std::int64_t> ids(n * kMultimodalContextLength, 0);
  auto input_ids = tensor_view(ids, {static_cast<std::int64_t>(n), kMultimodalContextLength},
                               "failed to build dummy text input tensor");
  if (!input_ids) return std::move(input_ids).error();
  // The vector carries no names, only positions: token ids first, pixels second.
  inputs.push_back(std::move(input_ids).value());
  inputs.push_back(std::move(pixel_values).value());

  return run_multimodal(engine, inputs, kMultimodalImageOutput,
                        "failed to run multimodal image ONNX model", n, "image");
}

}  // namespace orvane::cortex::service::clip
