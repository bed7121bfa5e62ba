/*
 * Each template drops the pointer's static type and forwards to the C function of the same name,
 * returning its error code untouched. The cast to void** or const void* matters: it makes the
 * non-template C function the better overload, so a wrapper does not call itself.
 */
#pragma once

// The runtime's C++ conveniences over the C functions (typed pointers and kernels), as the
// runtime API documents them.
#include "cuda_runtime_api.h"

template <class T>
inline cudaError_t cudaMalloc(T** dev_ptr, size_t size) {
  return ::cudaMalloc(reinterpret_cast<void**>(dev_ptr), size);
}

template <class T>
inline cudaError_t cudaMallocPitch(T** dev_ptr, size_t* pitch, size_t width, size_t height) {
  return ::cudaMallocPitch(reinterpret_cast<void**>(dev_ptr), pitch, width, height);
}

template <class T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size) {
  return ::cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}

template <class T>
inline cudaError_t cudaLaunchKernel(const T* func, dim3 grid_dim, dim3 block_dim, void** args, size_t shared_mem,
                                    cudaStream_t stream) {
  return ::cudaLaunchKernel(reinterpret_cast<const void*>(func), grid_dim, block_dim, args, shared_mem, stream);
}

template <class T>
inline cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, T* entry) {
  // The cast yields the same host address that RegisterHostTwin was given, which is how the
  // runtime finds the kernel.
  return ::cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}

template <class T>
inline cudaError_t cudaFuncSetAttribute(T* entry, enum cudaFuncAttribute attr, int value) {
  return ::cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}
