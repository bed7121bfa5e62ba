#pragma once

// Pieces shared by the text and the image paths of the CLIP engine: chunking a batch by a
// model's fixed batch size, tensors that view the caller's buffers, and one session run
// whose failure becomes an error value.

#include "base/result.h"
#include "service/clip/clip_engine_record.h"
#include "service/clip/embedding_transforms.h"
#include "service/embedding/embedding.h"
#include "service/ort/ort_session.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::clip {

// Items per run when the model takes any batch size: the inputs (and the model's working
// memory) of one run follow this, not the number of items in the request. 16 images of
// 256 x 256 are 12 MiB of pixels.
inline constexpr std::size_t kLargestOpenChunk = 16;

// Runs `run_chunk` on consecutive chunks of at most `fixed_batch` items (kLargestOpenChunk
// when the model takes any size), each prepared only when its turn comes, and concatenates
// the rows in order. The first failing chunk fails the call.
template <typename Item, typename RunChunk>
base::Result<std::vector<embedding::Embedding>> run_in_chunks(
    std::span<const Item> items, std::optional<std::uint64_t> fixed_batch, RunChunk&& run_chunk) {
  const std::size_t step =
      fixed_batch && *fixed_batch > 0 ? static_cast<std::size_t>(*fixed_batch) : kLargestOpenChunk;
  if (items.size() <= step) return run_chunk(items);
  std::vector<embedding::Embedding> rows;
  rows.reserve(items.size());
  for (std::size_t start = 0; start < items.size(); start += step) {
    const std::size_t count = std::min<std::size_t>(step, items.size() - start);
    auto chunk = run_chunk(items.subspan(start, count));
    if (!chunk) return std::move(chunk).error();
    for (auto& row : *chunk) rows.push_back(std::move(row));
  }
  return rows;
}

// A tensor over `values` (no copy); the values must outlive it.
template <typename T>
base::Result<Ort::Value> tensor_view(std::vector<T>& values, std::vector<std::int64_t> shape,
                                     std::string_view failure_context) {
  return ort::guard_ort_step(failure_context, [&] {
    static const Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    return Ort::Value::CreateTensor<T>(memory, values.data(), values.size(), shape.data(),
                                       shape.size());
  });
}

// One run fetching the named outputs; a refusal becomes "{failure_context}: {error}".
base::Result<SessionOutputs> run_session(Ort::Session& session, const Ort::RunOptions& options,
                                         std::span<const char* const> input_names,
                                         std::span<Ort::Value> inputs,
                                         std::span<const char* const> output_names,
                                         std::string_view failure_context);

// One run of a text or vision encoder on its single input; the rows of its output, checked
// and transformed.
base::Result<std::vector<embedding::Embedding>> run_encoder(EncoderSession& session,
                                                            Ort::Value& input,
                                                            std::string_view failure_context,
                                                            const EmbeddingLayout& layout,
                                                            std::size_t n, std::string_view kind);

// One run of the multimodal session with `inputs` (ids, then pixels) whose output selection
// fetches only `output_name`.
base::Result<SessionOutputs> run_multimodal_session(MultimodalSession& session,
                                                    std::span<Ort::Value> inputs,
                                                    const char* output_name,
                                                    std::string_view failure_context);

// The same inside the multimodal slot, with the rows checked and transformed. Fails when the
// engine has no multimodal slot.
base::Result<std::vector<embedding::Embedding>> run_multimodal(
    ClipEngineRecord& engine, std::span<Ort::Value> inputs, const char* output_name,
    std::string_view failure_context, std::size_t n, std::string_view kind);

}  // namespace orvane::cortex::service::clip
