#pragma once

// From a model's output tensor to the embeddings the service returns: one row per input,
// checked, cut to the profile's dimension where its transform says so, and scaled to unit
// length.

#include "base/result.h"
#include "service/embedding/embedding.h"

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::clip {

// What the row checks take from the engine.
struct EmbeddingLayout {
  std::string profile_id;
  std::uint32_t embedding_dimension = 0;         // length of a returned embedding
  std::uint32_t native_embedding_dimension = 0;  // length of a model output row
  std::string embedding_transform;
};

// The values a session run fetched, by output name.
struct SessionOutputs {
  std::vector<std::string> names;
  std::vector<Ort::Value> values;

  const Ort::Value* find(std::string_view name) const;
};

// Checks and transforms the n rows of the named output; `kind` ("text" or "image") names
// them in the messages. The first failing row fails the whole batch.
base::Result<std::vector<embedding::Embedding>> check_embedding_rows(const EmbeddingLayout& layout,
                                                                     const SessionOutputs& outputs,
                                                                     std::string_view output_name,
                                                                     std::size_t n,
                                                                     std::string_view kind);

// "identity", "l2_normalize" or "matryoshka_truncate_then_l2_normalize", each ending in an
// L2 normalisation computed in 64-bit.
base::Result<embedding::Embedding> apply_embedding_transform(std::string_view profile_id,
                                                             std::uint32_t output_dimension,
                                                             std::uint32_t native_dimension,
                                                             std::string_view transform,
                                                             embedding::Embedding row);

}  // namespace orvane::cortex::service::clip
