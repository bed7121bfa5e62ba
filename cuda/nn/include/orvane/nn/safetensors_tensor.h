#pragma once

// One named tensor of a weight file, in host memory.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::nn {

struct SafetensorsTensor {
  static constexpr std::int32_t kF32 = 0;

  std::string name;
  std::int32_t dtype = kF32;
  std::vector<std::int64_t> shape;
  std::vector<float> data;  // row-major

  // No dimensions means empty here, not a scalar.
  std::uint64_t numel() const {
    if (shape.empty()) return 0;
    std::uint64_t n = 1;
    for (std::int64_t extent : shape) {
      if (extent < 0) throw std::runtime_error("SafetensorsTensor: negative shape dimension in " + name);
      n *= static_cast<std::uint64_t>(extent);
    }
    return n;
  }
};

}  // namespace orvane::nn
