#pragma once

// Process-wide state of the CPU-backed runtime, behind one lock. Kernel bodies and copies run
// outside the lock; only bookkeeping happens under it.
#include <orvane/fake_cuda/fake_cuda.h>
#include <orvane/fake_cuda/host_twin.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct CUstream_st {
  unsigned int flags = 0;
};

struct CUevent_st {
  unsigned int flags = 0;
  bool recorded = false;
};

namespace orvane::fake_cuda {

struct Injection {
  std::string call;
  cudaError_t error = cudaSuccess;
  int skip = 0;
};

struct State {
  std::recursive_mutex mutex;  // calls record their result while a check may hold it
  std::vector<CallRecord> calls;
  std::vector<Injection> injections;
  std::deque<float> elapsed_times;
  cudaError_t pending_error = cudaSuccess;
  std::map<std::uintptr_t, std::size_t> allocations;  // device start address → bytes
  std::size_t allocated_bytes = 0;
  std::size_t device_memory = std::size_t{8} << 30;
  int device_count = 1;
  int current_device = 0;
  std::set<CUstream_st*> streams;
  std::set<CUevent_st*> events;
  std::map<std::string, cudaFuncAttributes> attribute_overrides;
  std::map<const void*, int> max_dynamic_shared;  // raised by cudaFuncSetAttribute
};

State& GetState();

// One runtime call from entry to its result: looks for an injected failure, and on Done()
// appends the record and keeps a failure as the thread's last error.
class ApiCall {
 public:
  explicit ApiCall(const char* api, cudaStream_t stream = nullptr);
  CallRecord& record() { return record_; }
  // The error injected for this call (matched by api name, or by `kernel` for launches).
  cudaError_t Injected();
  cudaError_t Done(cudaError_t result);

 private:
  CallRecord record_;
};

// Must be called with the state's lock held.
bool IsLiveStream(const State& state, cudaStream_t stream);
bool IsDeviceRangeLocked(const State& state, const void* ptr, std::size_t bytes);

void SetLastError(cudaError_t error);

}  // namespace orvane::fake_cuda
