#pragma once

// The base of both networks: the loaded flag and the checked upload of one weight tensor.

#include "orvane/neural_cfa/safetensors.h"

#include <orvane/cuda/nn/device_buffer.h>
#include <orvane/cuda/nn/upload.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace orvane {

// RequireF32Tensor of `name` with `shape`, uploaded on `stream` into `dst` (whatever `dst` held
// is freed).
inline void RequireUploadTo(const nn::SafetensorsTensorMap& map, std::string_view name,
                            std::initializer_list<int64_t> shape, cuda::nn::DeviceBuffer<float>& dst,
                            cudaStream_t stream) {
  dst = cuda::nn::UploadToDevice(map.RequireF32Tensor(name, shape), stream);
}

template <class Derived>
class NnWeightModule {
 public:
  // Runs the network's own load; the flag is set only when it returns.
  void LoadWeights(const nn::SafetensorsTensorMap& map, cudaStream_t stream) {
    static_cast<Derived*>(this)->LoadWeightsImpl(map, stream);
    loaded_ = true;
  }
  bool weights_loaded() const { return loaded_; }

 protected:
  NnWeightModule() = default;

  static void RequireUpload(const nn::SafetensorsTensorMap& map, std::string_view name,
                            std::initializer_list<int64_t> shape, cuda::nn::DeviceBuffer<float>& dst,
                            cudaStream_t stream) {
    RequireUploadTo(map, name, shape, dst, stream);
  }

 private:
  bool loaded_ = false;
};

}  // namespace orvane
