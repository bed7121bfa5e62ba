/*
 * Kernels with internal linkage are paired with ordinary functions that launch them, so callers
 * need no access to the kernels themselves. Launches go through LaunchKernel, which takes the
 * grid, the block, the dynamic shared memory size and the stream before the kernel's own
 * arguments, and its status is handed back unchanged. Kernels are registered by a macro after
 * their definition: a plain one for ordinary kernels, a block one for those that run a phased
 * program. One kernel is left without registration so that this case can be launched too.
 */
#include "test_kernels.h"

#include <orvane/cuda/block_program.cuh>
#include <orvane/cuda/launch.cuh>

namespace fake_cuda_test {
namespace {

// Each thread starts at its global x index and advances by the total thread count. With 2 blocks
// of 4 threads the step is 8, so thread 1 of block 1 handles 5, 13, 21 and so on below n. Only x
// is used, so extra y or z extents would repeat the same elements.
__global__ void AddOneKernel(const float* in, float* out, int n) {
  const int step = static_cast<int>(blockDim.x * gridDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += step) out[i] = in[i] + 1.0f;
}
ORVANE_CUDA_KERNEL(AddOneKernel);

// Blocks and threads are both numbered with x running fastest. With blocks of (4, 2, 1), thread
// (3, 1, 0) is number 7, and in block 1 it writes slot 1 * 8 + 7 = 15. No two threads share a
// slot, so the increment needs no atomic operation.
__global__ void CountVisitsKernel(int* visits) {
  const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  visits[block * blockDim.x * blockDim.y * blockDim.z + thread] += 1;
}
ORVANE_CUDA_KERNEL(CountVisitsKernel);

// Threads exchange values through shared memory, so the work is split into phases: the whole block
// must finish Load before any thread runs Compute, which reads a slot written by another thread.
// Values that must last between phases live in Thread.
template <bool kDynamic>
struct ReverseProgram {
  struct Thread {
    float value;
  };
  // The array is fixed at 64 slots, which limits the static variant to blocks of at most 64
  // threads.
  struct Static {
    float values[64];
  };
  using Memory = orvane::cuda::BlockMemory<Static>;
  const float* in;
  float* out;

  __device__ float* Slots(const Memory& memory) const { return kDynamic ? memory.dynamic : memory.statics->values; }
  __device__ int Steps() const { return 1; }
  __device__ void Start(Thread& t, const Memory&) const { t.value = 0.0f; }
  __device__ void Load(Thread&, int, const Memory& memory) const {
    Slots(memory)[threadIdx.x] = in[blockIdx.x * blockDim.x + threadIdx.x];
  }
  // Reads the mirrored slot: in a block of 4, thread 0 takes slot 3 and thread 1 takes slot 2.
  __device__ void Compute(Thread& t, int, const Memory& memory) const {
    t.value = Slots(memory)[blockDim.x - 1 - threadIdx.x];
  }
  __device__ void Finish(Thread& t, const Memory&) const { out[blockIdx.x * blockDim.x + threadIdx.x] = t.value; }
};

template <bool kDynamic>
__global__ void ReverseBlockKernel(const float* in, float* out) {
  orvane::cuda::RunBlockProgram(ReverseProgram<kDynamic>{in, out});
}
// Each instantiation is a function of its own, so the dynamic and the static form are registered
// separately.
ORVANE_CUDA_BLOCK_KERNEL(ReverseBlockKernel<true>);
ORVANE_CUDA_BLOCK_KERNEL(ReverseBlockKernel<false>);

__global__ void SharedBytesKernel(int) {}
ORVANE_CUDA_KERNEL(SharedBytesKernel);

__global__ void BarrierKernel(int) { __syncthreads(); }
ORVANE_CUDA_KERNEL(BarrierKernel);

__global__ void UnregisteredKernel(int) {}

}  // namespace

cudaError_t LaunchAddOne(const float* in, float* out, int n, dim3 grid, dim3 block, cudaStream_t stream) {
  return orvane::cuda::LaunchKernel(AddOneKernel, grid, block, 0, stream, in, out, n);
}

cudaError_t LaunchCountVisits(int* visits, dim3 grid, dim3 block) {
  return orvane::cuda::LaunchKernel(CountVisitsKernel, grid, block, 0, nullptr, visits);
}

cudaError_t LaunchReverseBlocks(const float* in, float* out, int blocks, int threads, bool dynamic_shared) {
  // The dynamic form must request one float per thread, for example 32 bytes for 8 threads. The
  // static form requests 0, since its array is part of the program's Static type.
  if (dynamic_shared)
    return orvane::cuda::LaunchKernel(ReverseBlockKernel<true>, dim3(blocks), dim3(threads), threads * sizeof(float),
                                      nullptr, in, out);
  return orvane::cuda::LaunchKernel(ReverseBlockKernel<false>, dim3(blocks), dim3(threads), 0, nullptr, in, out);
}

cudaError_t LaunchWithSharedBytes(std::size_t shared_bytes) {
  return orvane::cuda::LaunchKernel(SharedBytesKernel, dim3(1), dim3(1), shared_bytes, nullptr, 0);
}

const void* SharedBytesKernelAddress() { return reinterpret_cast<const void*>(&SharedBytesKernel); }

// The block has two threads, so the barrier has another thread to wait for.
cudaError_t LaunchBarrierOutsideProgram() {
  return orvane::cuda::LaunchKernel(BarrierKernel, dim3(1), dim3(2), 0, nullptr, 0);
}

cudaError_t LaunchUnregistered() {
  return orvane::cuda::LaunchKernel(UnregisteredKernel, dim3(1), dim3(1), 0, nullptr, 0);
}

}  // namespace fake_cuda_test
