#pragma once

// The CUDA error check and the small launch helpers shared by every operation.
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>
#include <orvane/cuda/nn/opencv_cuda_fwd.h>

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace orvane::cuda::nn {

// Throws std::runtime_error `what`, ": " and the runtime's text for `err` unless it is success.
ORVANE_GPUKERNELKIT_API void CheckCuda(cudaError_t err, const char* what);

// Blocks for a one-dimensional launch over `n` elements: ⌈n / block⌉, at most 4096 (kernels
// walk the rest with a grid-stride loop); 0 for no elements. A block size of 0 or less throws
// std::runtime_error "ChooseGridSize: block size must be positive".
ORVANE_GPUKERNELKIT_API int ChooseGridSize(std::int64_t n, int block);

// A null stream is the legacy default stream.
ORVANE_GPUKERNELKIT_API cudaStream_t ResolveStream(cudaStream_t stream);

// The raw CUDA stream of an OpenCV stream, null for none.
ORVANE_GPUKERNELKIT_API cudaStream_t GetCudaStream(cv::cuda::Stream* stream);

ORVANE_GPUKERNELKIT_API bool IsDevicePointerAligned(const void* ptr, std::size_t alignment);

}  // namespace orvane::cuda::nn
