/*
 * Keeps the one State object and gives tests and the runtime calls their access to it. A runtime
 * call builds an ApiCall, asks Injected() whether it has to fail, and ends in Done(), which
 * appends its record to the shared log. Tests set up failures, limits and timings beforehand and
 * afterwards read the log or the live counts. These accessors take the state's lock themselves,
 * while IsLiveStream and IsDeviceRangeLocked rely on the caller holding it.
 */
#include "runtime_state.h"

#include <algorithm>

namespace orvane::fake_cuda {

State& GetState() {
  static State state;
  return state;
}

namespace {

// Runs `f` on the state under its lock and returns what `f` returns.
template <class F>
auto Locked(F&& f) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return f(state);
}

}  // namespace

ApiCall::ApiCall(const char* api, cudaStream_t stream) {
  record_.api = api;
  record_.stream = stream;
}

// Walks the injections in the order they were added. A matching entry with skips left is counted
// down and the search goes on, so one call can count down several entries. The first match with no
// skips left is removed and returned, so it fires once: with a skip of 1, the first call passes
// and the second fails.
cudaError_t ApiCall::Injected() {
  return Locked([&](State& state) {
    for (auto it = state.injections.begin(); it != state.injections.end(); ++it) {
      if (it->call != record_.api && (record_.kernel.empty() || it->call != record_.kernel)) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      const cudaError_t error = it->error;
      state.injections.erase(it);
      return error;
    }
    return cudaSuccess;
  });
}

// Must be the last step of a call, because the record is copied into the log as it stands. Success
// leaves an earlier last error in place.
cudaError_t ApiCall::Done(cudaError_t result) {
  record_.result = result;
  Locked([&](State& state) { state.calls.push_back(record_); });
  if (result != cudaSuccess) SetLastError(result);
  return result;
}

// The null, legacy and per-thread handles are built in and never enter the set, so they are
// accepted by value.
bool IsLiveStream(const State& state, cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread ||
         state.streams.count(stream) != 0;
}

bool IsDeviceRangeLocked(const State& state, const void* ptr, std::size_t bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  // Finds the first allocation starting after the address; the one before it is the only one that
  // can contain it. For a 256-byte block and an address 128 bytes in, 128 more bytes fit and 129
  // do not. Comparing with the remaining size avoids an `address + bytes` sum that could overflow.
  auto it = state.allocations.upper_bound(address);
  if (it == state.allocations.begin()) return false;
  --it;
  return address >= it->first && address - it->first <= it->second && bytes <= it->second - (address - it->first);
}

// Allocations, their byte total, streams and events are kept, so handles and memory from before
// can still be released, and the live counts carry over.
void Reset() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  state.calls.clear();
  state.injections.clear();
  state.elapsed_times.clear();
  state.pending_error = cudaSuccess;
  state.device_memory = std::size_t{8} << 30;
  state.device_count = 1;
  state.current_device = 0;
  state.attribute_overrides.clear();
  state.max_dynamic_shared.clear();
  SetLastError(cudaSuccess);
}

std::vector<CallRecord> Calls() {
  return Locked([&](State& state) { return state.calls; });
}

// Filters a snapshot of the log, in call order. Failed launches are left out here, but CountCalls
// includes them.
std::vector<CallRecord> Launches() {
  std::vector<CallRecord> launches;
  for (const CallRecord& call : Calls())
    if (call.api == "cudaLaunchKernel" && call.result == cudaSuccess) launches.push_back(call);
  return launches;
}

std::vector<std::string> LaunchedKernelNames() {
  std::vector<std::string> names;
  for (const CallRecord& call : Launches()) names.push_back(call.kernel);
  return names;
}

std::size_t CountCalls(const std::string& api) {
  const std::vector<CallRecord> calls = Calls();
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const CallRecord& call) { return call.api == api; }));
}

void ClearCalls() {
  Locked([&](State& state) { state.calls.clear(); });
}

// `call` is an api name or a kernel name, and `skip` is how many matching calls pass before the
// failure.
void FailCall(const std::string& call, cudaError_t error, int skip) {
  Locked([&](State& state) { state.injections.push_back(Injection{call, error, skip}); });
}

void SetPendingError(cudaError_t error) {
  Locked([&](State& state) { state.pending_error = error; });
}

// Replaces any times not yet read, rather than adding to them.
void ScriptElapsedTimes(std::vector<float> milliseconds) {
  Locked([&](State& state) { state.elapsed_times.assign(milliseconds.begin(), milliseconds.end()); });
}

void SetDeviceMemory(std::size_t total_bytes) {
  Locked([&](State& state) { state.device_memory = total_bytes; });
}

void SetDeviceCount(int count) {
  Locked([&](State& state) { state.device_count = count; });
}

std::size_t LiveAllocationCount() {
  return Locked([&](State& state) { return state.allocations.size(); });
}

std::size_t LiveAllocationBytes() {
  return Locked([&](State& state) { return state.allocated_bytes; });
}

std::size_t LiveStreamCount() {
  return Locked([&](State& state) { return state.streams.size(); });
}

std::size_t LiveEventCount() {
  return Locked([&](State& state) { return state.events.size(); });
}

bool IsDeviceRange(const void* ptr, std::size_t bytes) {
  return Locked([&](State& state) { return IsDeviceRangeLocked(state, ptr, bytes); });
}

void SetKernelAttributes(const std::string& kernel, const cudaFuncAttributes& attributes) {
  Locked([&](State& state) { state.attribute_overrides[kernel] = attributes; });
}

}  // namespace orvane::fake_cuda
