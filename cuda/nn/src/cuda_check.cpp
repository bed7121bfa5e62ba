/*
 * Turns CUDA error codes into exceptions and supplies small helpers for grid sizes, streams and
 * pointer alignment.
 */
#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/nn/cuda_check.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane::cuda::nn {

namespace {
constexpr std::int64_t kMaxGridBlocks = 4096;
}

void CheckCuda(cudaError_t err, const char* what) {
  if (err == cudaSuccess) return;
  throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(err));
}

// Rounds up, then caps: 1000 items in blocks of 256 need 4 blocks, but 2,000,000 need 7813 and get
// 4096, so threads must then share out the rest.
int ChooseGridSize(std::int64_t n, int block) {
  if (block <= 0) throw std::runtime_error("ChooseGridSize: block size must be positive");
  if (n <= 0) return 0;
  // n + block - 1 would overflow near INT64_MAX; the quotient and a remainder test cannot.
  const std::int64_t blocks = n / block + (n % block != 0 ? 1 : 0);
  return static_cast<int>(std::min(blocks, kMaxGridBlocks));
}

cudaStream_t ResolveStream(cudaStream_t stream) { return stream; }

cudaStream_t GetCudaStream(cv::cuda::Stream* stream) { return RawCudaStream(stream); }

// `alignment` must not be 0, as it is the divisor.
bool IsDevicePointerAligned(const void* ptr, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(ptr) % alignment == 0;
}

}  // namespace orvane::cuda::nn
