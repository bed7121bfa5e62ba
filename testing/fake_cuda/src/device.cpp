// The one pretend device: compute capability 8.6, scriptable count and memory size.
#include "runtime_state.h"

using namespace orvane::fake_cuda;

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
  ApiCall call("cudaGetDeviceCount");
  if (count == nullptr) return call.Done(cudaErrorInvalidValue);
  *count = 0;
  // The count is already 0 at this point, so an injected failure still leaves the caller with a
  // defined value.
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  *count = state.device_count;
  // Having no device is an error as well as a count of 0, so callers must handle
  // cudaErrorNoDevice.
  return call.Done(state.device_count > 0 ? cudaSuccess : cudaErrorNoDevice);
}

cudaError_t cudaGetDevice(int* device) {
  ApiCall call("cudaGetDevice");
  if (device == nullptr) return call.Done(cudaErrorInvalidValue);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  *device = state.current_device;
  return call.Done(cudaSuccess);
}

cudaError_t cudaSetDevice(int device) {
  ApiCall call("cudaSetDevice");
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  // Valid ordinals run from 0 to device_count - 1: with two devices, 0 and 1 pass and 2 fails. A
  // rejected ordinal leaves the current device as it was.
  if (device < 0 || device >= state.device_count) return call.Done(cudaErrorInvalidDevice);
  state.current_device = device;
  return call.Done(cudaSuccess);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  ApiCall call("cudaDeviceGetAttribute");
  if (value == nullptr) return call.Done(cudaErrorInvalidValue);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  {
    // The lock is needed only for the range check, since the values below are constants shared by
    // every device.
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    if (device < 0 || device >= state.device_count) return call.Done(cudaErrorInvalidDevice);
  }
  // The thread and shared memory limits must agree with the constants in launch.cpp, or host code
  // would size a launch by one limit and be judged by another: 48 * 1024 is 49152 bytes and 99 *
  // 1024 is 101376.
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrMultiProcessorCount: *value = 28; break;
    case cudaDevAttrComputeCapabilityMajor: *value = 8; break;
    case cudaDevAttrComputeCapabilityMinor: *value = 6; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = 99 * 1024; break;
    default: return call.Done(cudaErrorInvalidValue);
  }
  return call.Done(cudaSuccess);
}

cudaError_t cudaDeviceSynchronize(void) {
  ApiCall call("cudaDeviceSynchronize");
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  // Launches finish before they return, so there is nothing to wait for; what remains is to hand
  // over the pending error. It is cleared here, so a second synchronisation succeeds unless a new
  // error is set.
  const cudaError_t pending = state.pending_error;
  state.pending_error = cudaSuccess;
  return call.Done(pending);
}

cudaError_t cudaDriverGetVersion(int* version) {
  ApiCall call("cudaDriverGetVersion");
  if (version == nullptr) return call.Done(cudaErrorInvalidValue);
  *version = 13000;
  return call.Done(cudaSuccess);
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  ApiCall call("cudaRuntimeGetVersion");
  if (version == nullptr) return call.Done(cudaErrorInvalidValue);
  *version = 13000;
  return call.Done(cudaSuccess);
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  ApiCall call("cudaMemGetInfo");
  if (free_bytes == nullptr || total_bytes == nullptr) return call.Done(cudaErrorInvalidValue);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  State& state = GetState();
  // One lock covers both figures so that they match. Free memory is clamped at 0 because the
  // subtraction is unsigned: with a total of 100 bytes and 150 allocated it would otherwise wrap
  // to a huge number.
  std::lock_guard lock(state.mutex);
  *total_bytes = state.device_memory;
  *free_bytes = state.device_memory > state.allocated_bytes ? state.device_memory - state.allocated_bytes : 0;
  return call.Done(cudaSuccess);
}
}
