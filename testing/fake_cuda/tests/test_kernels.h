#pragma once

// Small kernels written like the libraries' own, to exercise the fake runtime's launch path.
#include <cuda_runtime.h>

#include <cstddef>

namespace fake_cuda_test {

// out[i] = in[i] + 1 with a grid-stride loop.
cudaError_t LaunchAddOne(const float* in, float* out, int n, dim3 grid, dim3 block, cudaStream_t stream);
// Each thread adds 1 to visits[its global linear id]; `visits` holds grid × block counters.
cudaError_t LaunchCountVisits(int* visits, dim3 grid, dim3 block);
// Each block reverses its slice of blockDim.x values through shared memory (static or dynamic).
cudaError_t LaunchReverseBlocks(const float* in, float* out, int blocks, int threads, bool dynamic_shared);
// A kernel that requests `shared_bytes` of dynamic shared memory and does nothing.
cudaError_t LaunchWithSharedBytes(std::size_t shared_bytes);
const void* SharedBytesKernelAddress();
// A barrier in a kernel that is not a block program (aborts the fake runtime).
cudaError_t LaunchBarrierOutsideProgram();
// A kernel compiled here but never registered.
cudaError_t LaunchUnregistered();

}  // namespace fake_cuda_test
