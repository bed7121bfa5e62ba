#pragma once

// One launch path for both runtimes: arguments are converted to the kernel's parameter types
// and passed to cudaLaunchKernel, which the real runtime runs on the device and the fake runtime
// runs through the kernel's registered host twin. A launch error is also left as the thread's
// last error, so callers check cudaGetLastError() as after a triple-chevron launch.
#include <orvane/cuda/kernel_support.cuh>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvane::cuda {

template <typename... Params, typename... Args>
inline cudaError_t LaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                                cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count mismatch");
  std::tuple<std::remove_cv_t<Params>...> values{static_cast<std::remove_cv_t<Params>>(std::forward<Args>(args))...};
  return std::apply(
      [&](auto&... value) {
        void* pointers[sizeof...(Params) + 1] = {static_cast<void*>(&value)...};
        return cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, pointers, shared_bytes, stream);
      },
      values);
}

// The grid-stride walk of a one-dimensional launch, in 64 bits.
__device__ __forceinline__ std::int64_t GridStrideBegin() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}
__device__ __forceinline__ std::int64_t GridStrideStep() { return static_cast<std::int64_t>(blockDim.x) * gridDim.x; }

}  // namespace orvane::cuda
