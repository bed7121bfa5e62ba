#pragma once

// The first include of every .cu file. Under nvcc the kernels are device code registered by the
// compiler; built with the host compiler against the test-only runtime (testing/fake_cuda), the
// same source becomes host twins that the fake runtime runs over each launch's grid.
#if defined(__CUDACC__)
#include <cuda_runtime.h>
// nvcc registers kernels itself.
#define ORVANE_CUDA_KERNEL(...)
#define ORVANE_CUDA_BLOCK_KERNEL(...)
#else
#include <orvane/fake_cuda/host_twin.h>
#endif
