// Error names and texts as the runtime API documents them, and the per-thread last error.
#include "runtime_state.h"

namespace orvane::fake_cuda {
namespace {

// Each host thread sees only its own failures here, unlike State::pending_error, which is shared
// by all threads and guarded by the state mutex.
thread_local cudaError_t last_error = cudaSuccess;

// Both strings are literals, so the pointers handed to callers stay valid for the whole program
// and must not be freed.
struct ErrorText {
  cudaError_t error;
  const char* name;
  const char* text;
};

// A new cudaError enumerator needs a row here; without one, both lookups below fall back to their
// generic answers.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Scans linearly by code, as the codes are sparse and cannot index the table. Returns null for a
// code without a row, such as 5, and both callers must check for that.
const ErrorText* Find(cudaError_t error) {
  for (const ErrorText& entry : kErrorTexts)
    if (entry.error == error) return &entry;
  return nullptr;
}

}  // namespace

// Overwrites whatever was stored, so passing cudaSuccess would erase an earlier error.
void SetLastError(cudaError_t error) { last_error = error; }

}  // namespace orvane::fake_cuda

using orvane::fake_cuda::GetState;

extern "C" {

const char* cudaGetErrorString(cudaError_t error) {
  const auto* entry = orvane::fake_cuda::Find(error);
  // For example, 2 gives "out of memory" and 5 gives "unrecognized error code"; the result is
  // never null.
  return entry ? entry->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const auto* entry = orvane::fake_cuda::Find(error);
  // The fallback equals the real name of code 999, so the name alone does not tell an unlisted
  // code from cudaErrorUnknown.
  return entry ? entry->name : "cudaErrorUnknown";
}

// An error injected as pending stands for a failed earlier asynchronous launch: it is
// reported (and cleared) by the next query of the last error.
cudaError_t cudaGetLastError(void) {
  // The thread's own error needs no lock because no other thread uses this copy.
  cudaError_t error = orvane::fake_cuda::last_error;
  orvane::fake_cuda::last_error = cudaSuccess;
  auto& state = GetState();
  std::lock_guard lock(state.mutex);
  // The thread's own error takes precedence, and the pending one is returned only when there is
  // none. Either way, the query leaves both empty.
  if (error == cudaSuccess) error = state.pending_error;
  state.pending_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError(void) {
  // Follows the same precedence as cudaGetLastError but clears neither value, so repeated peeks
  // agree until something changes them.
  if (orvane::fake_cuda::last_error != cudaSuccess) return orvane::fake_cuda::last_error;
  auto& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.pending_error;
}
}
