#pragma once

// One named weight tensor held in host memory.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::nn {

struct SafetensorsTensor {
  std::string name;
  int32_t dtype = 0;  // 0: F32, the only element type a load produces
  std::vector<int64_t> shape;
  std::vector<float> data;

  // No dimensions means empty here, not a scalar.
  uint64_t numel() const {
    if (shape.empty()) return 0;
    uint64_t n = 1;
    for (int64_t d : shape) {
      if (d < 0) throw std::runtime_error("SafetensorsTensor: negative shape dimension in " + name);
      n *= static_cast<uint64_t>(d);
    }
    return n;
  }
};

}  // namespace orvane::nn
