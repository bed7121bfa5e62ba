#pragma once

// How GpuKernelKit launches: through the shared launch path, then the CUDA check of the
// launch with the kernel's name and " launch".
#include <orvane/cuda/nn/cuda_check.h>
#include <orvane/cuda/launch.cuh>

#include "launch_shapes.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace orvane::cuda::nn {

template <typename... Params, typename... Args>
void LaunchChecked(const char* what, void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
  (void)LaunchKernel(kernel, grid, block, shared_bytes, stream,
                     std::forward<Args>(args)...);  // error is the last error
  CheckCuda(cudaGetLastError(), what);
}

// A one-dimensional launch over `count` elements with 256-thread blocks and ChooseGridSize
// blocks; nothing is launched for no elements.
template <typename... Params, typename... Args>
void LaunchOverElements(const char* what, void (*kernel)(Params...), std::int64_t count, cudaStream_t stream,
                        Args&&... args) {
  const int blocks = ChooseGridSize(count, kThreadsPerBlock);
  if (blocks <= 0) return;
  LaunchChecked(what, kernel, dim3(blocks), dim3(kThreadsPerBlock), 0, stream, std::forward<Args>(args)...);
}

}  // namespace orvane::cuda::nn
