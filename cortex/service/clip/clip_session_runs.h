#pragma once

// Pieces shared by the text and the image paths of the CLIP engine: chunking a batch by a
// model's fixed batch size, tensors that view the caller's buffers, and one session run
// whose failure becomes an error value.

#include "service/clip/clip_engine_record.h"
#include "service/embedding/embedding.h"
#include "service/clip/embedding_transforms.h"
#include "service/ort/ort_session.h"
#include "base/result.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::cortex::service {

// Runs `run_chunk` on consecutive chunks of at most `fixed_batch` items (the whole batch
// when the model takes any size) and concatenates the rows in order. The first failing
// chunk fails the call.
template <typename Item, typename RunChunk>
Result<std::vector<Embedding>> run_in_chunks(std::span<const Item> items,
                                             std::optional<std::uint64_t> fixed_batch,
                                             RunChunk&& run_chunk) {
  if (!fixed_batch || items.size() <= *fixed_batch) return run_chunk(items);
  std::vector<Embedding> rows;
  rows.reserve(items.size());
  for (std::size_t start = 0; start < items.size(); start += *fixed_batch) {
    const std::size_t count = std::min<std::size_t>(*fixed_batch, items.size() - start);
    auto chunk = run_chunk(items.subspan(start, count));
    if (!chunk) return std::move(chunk).error();
    for (auto& row : *chunk) rows.push_back(std::move(row));
  }
  return rows;
}

// A tensor over `values` (no copy); the values must outlive it.
template <typename T>
Result<Ort::Value> tensor_view(std::vector<T>& values, std::vector<std::int64_t> shape,
                               std::string_view failure_context) {
  return guard_ort_step(failure_context, [&] {
    static const Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    return Ort::Value::CreateTensor<T>(memory, values.data(), values.size(), shape.data(),
                                       shape.size());
  });
}

// One run fetching the named outputs; a refusal becomes "{failure_context}: {error}".
Result<SessionOutputs> run_session(Ort::Session& session, const Ort::RunOptions& options,
                                   std::span<const char* const> input_names,
                                   std::span<Ort::Value> inputs,
                                   std::span<const char* const> output_names,
                                   std::string_view failure_context);

// One run of a text or vision encoder on its single input; the rows of its output, checked
// and transformed.
Result<std::vector<Embedding>> run_encoder(EncoderSession& session, Ort::Value& input,
                                           std::string_view failure_context,
                                           const EmbeddingLayout& layout, std::size_t n,
                                           std::string_view kind);

// One run of the multimodal session with `inputs` (ids, then pixels) whose output selection
// fetches only `output_name`.
Result<SessionOutputs> run_multimodal_session(MultimodalSession& session,
                                              std::span<Ort::Value> inputs,
                                              const char* output_name,
                                              std::string_view failure_context);

// The same inside the multimodal slot, with the rows checked and transformed. Fails when the
// engine has no multimodal slot.
Result<std::vector<Embedding>> run_multimodal(ClipEngineRecord& engine,
                                              std::span<Ort::Value> inputs,
                                              const char* output_name,
                                              std::string_view failure_context, std::size_t n,
                                              std::string_view kind);

}  // namespace orvane::cortex::service
