/*
 * Builds tensors whose value count matches their shape, and checks shapes and RGB buffers before
 * others rely on them. Mismatches come back as messages naming both the expected and the actual
 * size.
 */
#include "service/segmentation/tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

namespace orvane::cortex::service::segmentation {

base::Result<Tensor> Tensor::make(std::vector<std::uint64_t> shape, std::vector<float> data) {
  const std::uint64_t count = element_count(shape);
  if (count != data.size()) {
    return base::make_error(fmt::format("tensor shape {} needs {} values, got {}",
                                        shape_text(shape), count, data.size()));
  }
  return Tensor(std::move(shape), std::move(data));
}

Tensor Tensor::zeros(std::vector<std::uint64_t> shape) {
  // Sized from the shape before the shape is moved, so the count matches without a check.
  std::vector<float> data(element_count(shape), 0.0F);
  return Tensor(std::move(shape), std::move(data));
}

std::string shape_text(std::span<const std::uint64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

base::Status expect_shape(const Tensor& tensor, std::string_view name,
                          std::span<const std::uint64_t> expected) {
  // Passing both end iterators makes a different number of dimensions a mismatch: [1, 1024] does
  // not equal [1, 1, 1024].
  if (!std::equal(tensor.shape().begin(), tensor.shape().end(), expected.begin(), expected.end())) {
    return base::make_error(fmt::format("{} has shape {}, expected {}", name,
                                        shape_text(tensor.shape()), shape_text(expected)));
  }
  return {};
}

std::uint64_t element_count(std::span<const std::uint64_t> shape) {
  // Starting at 1 gives an empty shape one value, while any zero size makes the count 0.
  std::uint64_t count = 1;
  for (const std::uint64_t size : shape) count *= size;
  return count;
}

std::optional<std::string> check_rgb8_buffer(std::span<const std::uint8_t> pixels,
                                             std::uint64_t width, std::uint64_t height) {
  const std::uint64_t needed = width * 3 * height;
  // Zero sides are tested separately because an empty buffer would match their needed size of 0.
  if (width == 0 || height == 0 || pixels.size() != needed) {
    return fmt::format("RGB8 image {}x{} needs {} bytes, got {}", width, height, needed,
                       pixels.size());
  }
  return std::nullopt;
}

}  // namespace orvane::cortex::service::segmentation
