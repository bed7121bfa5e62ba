#pragma once

// What a test sees of the CPU-backed CUDA runtime: the record of every call and kernel launch,
// errors to inject into chosen calls, scripted event timings and the device's memory size.
// All state is process-wide; Reset() gives a test a fresh device.
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::fake_cuda {

// One runtime call. `api` is the runtime function's name ("cudaMemcpyAsync"); for a launch it is
// "cudaLaunchKernel" and `kernel` names the kernel as its host twin was registered.
struct CallRecord {
  std::string api;
  std::string kernel;
  cudaStream_t stream = nullptr;
  cudaMemcpyKind kind = cudaMemcpyDefault;
  std::size_t bytes = 0;
  dim3 grid{0, 0, 0};
  dim3 block{0, 0, 0};
  std::size_t shared_bytes = 0;
  cudaError_t result = cudaSuccess;
};

ORVANE_FAKE_CUDA_API void Reset();

ORVANE_FAKE_CUDA_API std::vector<CallRecord> Calls();
// Successful launches only, in order.
ORVANE_FAKE_CUDA_API std::vector<CallRecord> Launches();
ORVANE_FAKE_CUDA_API std::vector<std::string> LaunchedKernelNames();
ORVANE_FAKE_CUDA_API std::size_t CountCalls(const std::string& api);
ORVANE_FAKE_CUDA_API void ClearCalls();

// The `skip`-th next call whose api or kernel name equals `call` fails with `error` (once).
// Failed calls set the thread's last error as the runtime does.
ORVANE_FAKE_CUDA_API void FailCall(const std::string& call, cudaError_t error, int skip = 0);
// The error stays pending as if a previous asynchronous launch had failed: the next
// cudaGetLastError / cudaPeekAtLastError (and synchronisations) report it.
ORVANE_FAKE_CUDA_API void SetPendingError(cudaError_t error);

// Values returned, in order, by cudaEventElapsedTime; once used up, it reports 0 ms.
ORVANE_FAKE_CUDA_API void ScriptElapsedTimes(std::vector<float> milliseconds);

// Device memory size reported by cudaMemGetInfo and enforced by the allocators.
ORVANE_FAKE_CUDA_API void SetDeviceMemory(std::size_t total_bytes);
ORVANE_FAKE_CUDA_API void SetDeviceCount(int count);
ORVANE_FAKE_CUDA_API std::size_t LiveAllocationCount();
ORVANE_FAKE_CUDA_API std::size_t LiveAllocationBytes();
ORVANE_FAKE_CUDA_API std::size_t LiveStreamCount();
ORVANE_FAKE_CUDA_API std::size_t LiveEventCount();
// True when [ptr, ptr + bytes) lies inside one live device allocation.
ORVANE_FAKE_CUDA_API bool IsDeviceRange(const void* ptr, std::size_t bytes);

// Attributes that cudaFuncGetAttributes reports for a registered kernel (by its name).
ORVANE_FAKE_CUDA_API void SetKernelAttributes(const std::string& kernel, const cudaFuncAttributes& attributes);

}  // namespace orvane::fake_cuda
