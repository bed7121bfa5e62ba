#pragma once

// Device memory for the transient arena: slabs from cudaMalloc, or regions that somebody
// else owns and the arena only borrows.

#include "orvane/neural_cfa/slab_region.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace orvane::cuda {

class CudaSlabBackend {
 public:
  struct CudaFree {
    static void Release(void* ptr, size_t) { (void)cudaFree(ptr); }  // a failed free leaves nothing to do
  };
  using Slab = SlabRegion<CudaFree>;

  Slab CreateSlab(size_t bytes) {
    if (bytes == 0) return Slab();
    void* ptr = nullptr;
    const cudaError_t err = cudaMalloc(&ptr, bytes);
    if (err != cudaSuccess) {
      throw std::runtime_error(std::string("CudaSlabBackend::CreateSlab") + ": " + cudaGetErrorString(err));
    }
    return Slab(ptr, bytes, true);
  }

  Slab BorrowSlab(void* ptr, size_t bytes) { return Slab(ptr, bytes, false); }
};

}  // namespace orvane::cuda
