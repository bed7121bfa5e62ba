/*
 * Takes a named tensor out of a run's outputs, checks that it holds the expected number of floats,
 * and cuts it into rows that each become a unit-length embedding. check_embedding_rows drives
 * this: find locates the tensor, float_values views its data, and apply_embedding_transform works
 * on a copy of each row. The model's memory is therefore read but never changed.
 */
#include "service/clip/embedding_transforms.h"

#include "service/clip/session_loaders.h"

#include <fmt/format.h>

#include <cmath>
#include <span>

namespace orvane::cortex::service::clip {
namespace {

// The float values of an output, or ONNX Runtime's reason why it holds none.
base::Result<std::span<const float>> float_values(const Ort::Value& value) {
  // The ONNX Runtime C++ calls report failure by throwing; the catch turns that into an error
  // value.
  try {
    if (!value.IsTensor()) return base::make_error("the output value is not a tensor");
    auto info = value.GetTensorTypeAndShapeInfo();
    const auto type = info.GetElementType();
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return base::make_error(
          fmt::format("the output tensor holds {} values, not Float32", element_type_name(type)));
    }
    // The span borrows the tensor's memory, so it is valid only while the Ort::Value lives.
    return std::span<const float>(value.GetTensorData<float>(), info.GetElementCount());
  } catch (const std::exception& e) {
    return base::make_error(e.what());
  }
}

}  // namespace

const Ort::Value* SessionOutputs::find(std::string_view name) const {
  // Names and values are paired by index, and the loop stops at the shorter list. With duplicate
  // names the first match wins.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

base::Result<std::vector<embedding::Embedding>> check_embedding_rows(const EmbeddingLayout& layout,
                                                                     const SessionOutputs& outputs,
                                                                     std::string_view output_name,
                                                                     std::size_t n,
                                                                     std::string_view kind) {
  const Ort::Value* output = outputs.find(output_name);
  if (output == nullptr) {
    return base::make_error(fmt::format("missing {} output tensor {}", kind, output_name));
  }
  auto values = float_values(*output);
  if (!values) {
    return base::make_error(
        fmt::format("failed to extract {} output tensor: {}", kind, values.error().message));
  }
  const std::size_t native = layout.native_embedding_dimension;
  const std::size_t expected = n * native;
  // Only the total count is compared, not the tensor's shape: 2 inputs at a native length of 1024
  // need 2048 floats. Equality here is what keeps every subspan below within the data.
  if (values->size() != expected) {
    return base::make_error(fmt::format("unexpected {} embedding output length {}, expected {}",
                                        kind, values->size(), expected));
  }
  std::vector<embedding::Embedding> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows lie back to back, so with a native length of 1024 row 1 starts at float 1024.
    auto row = values->subspan(i * native, native);
    auto transformed = apply_embedding_transform(
        layout.profile_id, layout.embedding_dimension, layout.native_embedding_dimension,
        layout.embedding_transform, embedding::Embedding(row.begin(), row.end()));
    if (!transformed) return std::move(transformed).error();
    rows.push_back(std::move(transformed).value());
  }
  return rows;
}

base::Result<embedding::Embedding> apply_embedding_transform(std::string_view profile_id,
                                                             std::uint32_t output_dimension,
                                                             std::uint32_t native_dimension,
                                                             std::string_view transform,
                                                             embedding::Embedding row) {
  if (row.size() != native_dimension) {
    return base::make_error(
        fmt::format("unexpected native embedding length {}, expected {} for profile {}", row.size(),
                    native_dimension, profile_id));
  }
  if (transform == "identity") {
    // Nothing is cut for this transform, so the two lengths must agree. The row still goes through
    // the scaling at the end.
    if (output_dimension != native_dimension) {
      return base::make_error(
          fmt::format("transformed embedding length {}, expected {} for profile {}", row.size(),
                      output_dimension, profile_id));
    }
  } else if (transform == "l2_normalize") {
    if (output_dimension != native_dimension) {
      return base::make_error(
          fmt::format("profile {} uses l2_normalize but output dim {} differs from native dim {}",
                      profile_id, output_dimension, native_dimension));
    }
  } else if (transform == "matryoshka_truncate_then_l2_normalize") {
    if (output_dimension > native_dimension) {
      return base::make_error(
          fmt::format("profile {} cannot truncate native dim {} to larger output dim {}",
                      profile_id, native_dimension, output_dimension));
    }
    // The cut must come before the scaling, or the result would not have unit length: (3, 4, 12)
    // cut to two values is (3, 4) with norm 5, giving (0.6, 0.8). Equal lengths are accepted and
    // cut nothing.
    row.resize(output_dimension);
  } else {
    return base::make_error(fmt::format("profile {} requests unsupported embedding transform {}",
                                        profile_id, transform));
  }

  // Summed in double because the square of a large finite float can overflow a float. The
  // finiteness check sees only the values kept after a cut.
  double sum = 0.0;
  for (const float value : row) {
    if (!std::isfinite(value)) return base::make_error("embedding contains non-finite values");
    sum += static_cast<double>(value) * static_cast<double>(value);
  }
  // Guards the division below. An all-zero row ends here, and so does an empty one, as when the
  // output dimension is 0.
  if (sum == 0.0) return base::make_error("embedding norm is zero");
  const double norm = std::sqrt(sum);
  for (float& value : row) value = static_cast<float>(static_cast<double>(value) / norm);
  return row;
}

}  // namespace orvane::cortex::service::clip
