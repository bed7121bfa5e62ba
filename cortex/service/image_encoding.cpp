/*
 * Turns RGB images into embeddings by preprocessing them into a float tensor and running the model
 * on it. run_image_encoder chooses the route: a multimodal engine goes to run_multimodal_image,
 * which handles the whole batch in one run, and other engines lend the session of their image slot
 * to run_image_session, which works in chunks. Both routes share preprocess_images and
 * pixel_tensor, and hand the error of a failed step back to the caller.
 */
#include "service/image_encoding.h"

#include "service/clip_session_runs.h"
#include "service/image_preprocess.h"

namespace orvane::cortex::service {
namespace {

// The shape is n x 3 x side x side, so two images at side 224 need 301056 floats. Both callers
// keep the vector in a local until the model has run, as a tensor that borrows its buffer
// requires.
Result<Ort::Value> pixel_tensor(const ClipEngineRecord& engine, std::vector<float>& pixels,
                                std::size_t n) {
  const auto side = static_cast<std::int64_t>(engine.image_size);
  return tensor_view(pixels, {static_cast<std::int64_t>(n), 3, side, side},
                     "failed to build image input tensor");
}

}  // namespace

Result<std::vector<Embedding>> run_image_encoder(ClipEngineRecord& engine,
                                                 std::span<const RgbImage> images) {
  if (runs_multimodal_session(engine.adapter)) return run_multimodal_image(engine, images);
  if (!engine.image_slot) return make_error("vision session is not initialized");
  return engine.image_slot->with_session(
      [&](EncoderSession& session) { return run_image_session(engine, session, images); });
}

Result<std::vector<Embedding>> run_image_session(const ClipEngineRecord& engine,
                                                 EncoderSession& session,
                                                 std::span<const RgbImage> images) {
  return run_in_chunks(images, session.fixed_batch, [&](std::span<const RgbImage> chunk)
                                                        -> Result<std::vector<Embedding>> {
    // Preprocessing inside the callback limits the float buffer to one chunk, however many images
    // were passed.
    auto pixels = preprocess_images(engine.adapter, engine.image_size, chunk);
    if (!pixels) return std::move(pixels).error();
    auto tensor = pixel_tensor(engine, *pixels, chunk.size());
    if (!tensor) return std::move(tensor).error();
    return run_encoder(session, *tensor, "failed to run image ONNX model", engine.layout(),
                       chunk.size(), "image");
  });
}

Result<std::vector<Embedding>> run_multimodal_image(ClipEngineRecord& engine,
                                                    std::span<const RgbImage> images) {
  auto pixels = preprocess_images(engine.adapter, engine.image_size, images);
  if (!pixels) return std::move(pixels).error();
  const std::size_t n = images.size();
  std::vector<Ort::Value> inputs;
  auto pixel_values = pixel_tensor(engine, *pixels, n);
  if (!pixel_values) return std::move(pixel_values).error();
  // The multimodal run takes token ids beside the pixels, so each image gets a row of zero ids as
  // filler.
  std::vector<std::int64_t> ids(n * kMultimodalContextLength, 0);
  auto input_ids = tensor_view(ids, {static_cast<std::int64_t>(n), kMultimodalContextLength},
                               "failed to build dummy text input tensor");
  if (!input_ids) return std::move(input_ids).error();
  // Ids go first and pixels second. The vector carries no input names, so the position alone tells
  // the two apart.
  inputs.push_back(std::move(input_ids).value());
  inputs.push_back(std::move(pixel_values).value());

  return run_multimodal(engine, inputs, kMultimodalImageOutput,
                        "failed to run multimodal image ONNX model", n, "image");
}

}  // namespace orvane::cortex::service
