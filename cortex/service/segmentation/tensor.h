#pragma once

// The value in which every segmentation model input and output travels inside the engine,
// and the 8-bit RGB image the conversions work on.

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::segmentation {

// Row-major 32-bit floats with their dimensions, outermost first. The product of the sizes
// always equals the number of values (an empty shape holds one value). Tensors hold up to
// 48 MiB, so copying is explicit (`clone`) and everything else moves.
class Tensor {
 public:
  // Fails with "tensor shape {shape} needs {count} values, got {len}".
  static base::Result<Tensor> make(std::vector<std::uint64_t> shape, std::vector<float> data);
  static Tensor zeros(std::vector<std::uint64_t> shape);

  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  Tensor clone() const { return Tensor(shape_, data_); }

  const std::vector<std::uint64_t>& shape() const { return shape_; }
  const std::vector<float>& data() const { return data_; }
  std::vector<float>& data() { return data_; }

 private:
  Tensor(std::vector<std::uint64_t> shape, std::vector<float> data)
      : shape_(std::move(shape)), data_(std::move(data)) {}

  std::vector<std::uint64_t> shape_;
  std::vector<float> data_;
};

// "[1, 3, 1024, 1024]": how shapes appear in messages.
std::string shape_text(std::span<const std::uint64_t> shape);

// Fails with "{name} has shape {shape}, expected {expected}" unless the shapes are equal.
base::Status expect_shape(const Tensor& tensor, std::string_view name,
                          std::span<const std::uint64_t> expected);

// Product of the sizes; 1 for an empty shape.
std::uint64_t element_count(std::span<const std::uint64_t> shape);

// 8-bit RGB, row-major, three bytes a pixel, rows without padding.
struct Rgb8Image {
  std::vector<std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// "RGB8 image {w}x{h} needs {n} bytes, got {len}" when the buffer does not hold exactly
// width x height pixels or the image is empty; nothing otherwise.
std::optional<std::string> check_rgb8_buffer(std::span<const std::uint8_t> pixels,
                                             std::uint64_t width, std::uint64_t height);

}  // namespace orvane::cortex::service::segmentation
