// Kernel launches: the launch configuration is checked as a device would, the launch is
// recorded, and the kernel's host twin runs over every block (and every thread) before the
// call returns, with denormals flushed to zero as the device code is built.
#include "runtime_state.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

// Thread-local, so host threads that launch at the same time do not disturb each other's indices.
// Run sets all four before it calls a twin.
ORVANE_FAKE_CUDA_API thread_local uint3 threadIdx{0, 0, 0};
ORVANE_FAKE_CUDA_API thread_local uint3 blockIdx{0, 0, 0};
ORVANE_FAKE_CUDA_API thread_local dim3 blockDim{1, 1, 1};
ORVANE_FAKE_CUDA_API thread_local dim3 gridDim{1, 1, 1};

namespace orvane::fake_cuda {
namespace {

// The limit for a kernel that has not raised it through cudaFuncSetAttribute, which accepts values
// up to kOptInDynamicShared.
constexpr int kDefaultDynamicShared = 48 * 1024;
constexpr int kOptInDynamicShared = 99 * 1024;
constexpr unsigned kMaxThreadsPerBlock = 1024;

struct Twin {
  std::string name;
  ThreadTwin run = nullptr;
  TwinKind kind = TwinKind::kPerThread;
};

// Registrations happen during static initialisation and outlive every Reset().
struct Registry {
  std::mutex mutex;
  // Keyed by the kernel's host address. Entries are never erased and map nodes do not move, so
  // pointers to a Twin stay valid as more kernels register.
  std::map<const void*, Twin> twins;
};

Registry& GetRegistry() {
  // Built on first use, so a kernel registered from another source file's static initialiser finds
  // it ready whatever the initialisation order.
  static Registry registry;
  return registry;
}

// Points into a buffer owned by Run, so it is meaningful only while a twin is running on this
// thread.
thread_local void* current_dynamic_shared = nullptr;

const Twin* FindTwin(const void* kernel) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.twins.find(kernel);
  // The pointer is used after the lock is released, which relies on map nodes keeping their
  // address.
  return it == registry.twins.end() ? nullptr : &it->second;
}

int MaxDynamicShared(const void* kernel) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  auto it = state.max_dynamic_shared.find(kernel);
  // A limit set for this kernel replaces the default even when it is smaller.
  return it == state.max_dynamic_shared.end() ? kDefaultDynamicShared : it->second;
}

cudaError_t CheckConfiguration(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
    return cudaErrorInvalidConfiguration;
  if (grid.x > 0x7FFFFFFFu || grid.y > 65535 || grid.z > 65535) return cudaErrorInvalidConfiguration;
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return cudaErrorInvalidConfiguration;
  // The product is limited as well as each axis: 32 x 32 x 1 is 1024 threads and passes, while 64
  // x 32 x 1 is 2048 and fails although both axes are in range.
  if (std::uint64_t{block.x} * block.y * block.z > kMaxThreadsPerBlock) return cudaErrorInvalidConfiguration;
  return cudaSuccess;
}

// Device code is built to flush denormals; the CPU does the same while a twin runs.
class FlushDenormals {
 public:
#if defined(__x86_64__) || defined(__i386__)
  // Adds the flush bits to the current control register, leaving the rounding mode and exception
  // masks alone.
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  // Restores the saved register so that the caller's own arithmetic keeps denormals once the
  // launch is over.
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned int saved_;
#endif
};

// Runs the whole grid on the calling thread, one block after another, so a later block sees what
// earlier ones wrote to device memory.
void Run(const Twin& twin, dim3 grid, dim3 block, void** args, std::size_t shared_bytes) {
  FlushDenormals flush;
  // Rounds up to whole float4 elements, which also gives 16-byte alignment: 20 bytes become (20 +
  // 15) / 16 = 2 elements, and 0 bytes give an empty buffer.
  std::vector<float4> shared((shared_bytes + sizeof(float4) - 1) / sizeof(float4));
  gridDim = grid;
  blockDim = block;
  for (unsigned bz = 0; bz < grid.z; ++bz)
    for (unsigned by = 0; by < grid.y; ++by)
      for (unsigned bx = 0; bx < grid.x; ++bx) {
        blockIdx = uint3{bx, by, bz};
        // Refilled for every block, so a kernel that reads shared memory before writing it gets
        // NaN rather than the previous block's values.
        if (!shared.empty()) std::memset(shared.data(), 0xFF, shared.size() * sizeof(float4));
        current_dynamic_shared = shared.empty() ? nullptr : shared.data();
        // The twin is called once because RunBlockProgramOnHost loops over the threads itself and
        // sets threadIdx for each phase.
        if (twin.kind == TwinKind::kPerBlock) {
          threadIdx = uint3{0, 0, 0};
          twin.run(args);
          continue;
        }
        // Each thread runs to completion before the next starts, which is valid only for kernels
        // without a barrier.
        for (unsigned tz = 0; tz < block.z; ++tz)
          for (unsigned ty = 0; ty < block.y; ++ty)
            for (unsigned tx = 0; tx < block.x; ++tx) {
              threadIdx = uint3{tx, ty, tz};
              twin.run(args);
            }
      }
  // The buffer is destroyed on return, so the pointer must not outlive this call.
  current_dynamic_shared = nullptr;
}

}  // namespace

bool RegisterHostTwin(const void* kernel, const char* name, ThreadTwin twin, TwinKind kind) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  // Registering the same address again replaces the earlier twin.
  registry.twins[kernel] = Twin{name, twin, kind};
  return true;
}

void* CurrentDynamicSharedMemory() { return current_dynamic_shared; }

void BarrierOutsideBlockProgram() {
  std::fprintf(stderr, "fake CUDA runtime: __syncthreads() outside a block program cannot run serially\n");
  // Returning would let the thread run past the barrier before the others had reached it, and the
  // function is declared noreturn.
  std::abort();
}

}  // namespace orvane::fake_cuda

using namespace orvane::fake_cuda;

extern "C" {

cudaError_t cudaLaunchKernel(const void* func, dim3 grid_dim, dim3 block_dim, void** args, size_t shared_mem,
                             cudaStream_t stream) {
  ApiCall call("cudaLaunchKernel", stream);
  CallRecord& record = call.record();
  // Recorded before any check, so a rejected launch still shows the configuration it was given.
  record.grid = grid_dim;
  record.block = block_dim;
  record.shared_bytes = shared_mem;
  const Twin* twin = FindTwin(func);
  // The name must be in the record before Injected() is asked, because FailCall can select a
  // launch by kernel name.
  if (twin != nullptr) record.kernel = twin->name;
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (twin == nullptr) return call.Done(cudaErrorInvalidDeviceFunction);
  {
    // The scope releases the mutex before MaxDynamicShared locks it again, and the kernel runs
    // without holding it.
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    if (!IsLiveStream(state, stream)) return call.Done(cudaErrorInvalidResourceHandle);
  }
  if (cudaError_t e = CheckConfiguration(grid_dim, block_dim)) return call.Done(e);
  // By default 50000 bytes fails against 49152; it passes once the kernel's limit has been raised
  // to, say, 101376.
  if (shared_mem > static_cast<size_t>(MaxDynamicShared(func))) return call.Done(cudaErrorInvalidValue);
  Run(*twin, grid_dim, block_dim, args, shared_mem);
  return call.Done(cudaSuccess);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  ApiCall call("cudaFuncGetAttributes");
  if (attr == nullptr) return call.Done(cudaErrorInvalidValue);
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  const Twin* twin = FindTwin(func);
  if (twin == nullptr) return call.Done(cudaErrorInvalidDeviceFunction);
  call.record().kernel = twin->name;
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = static_cast<int>(kMaxThreadsPerBlock);
  attr->numRegs = 32;
  attr->ptxVersion = 86;
  attr->binaryVersion = 86;
  // Must come before the lock below, since MaxDynamicShared takes the same mutex.
  attr->maxDynamicSharedSizeBytes = MaxDynamicShared(func);
  attr->preferredShmemCarveout = -1;
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  auto it = state.attribute_overrides.find(twin->name);
  // An override replaces the whole struct, including fields the test left at zero. It changes what
  // is reported, not the limit that cudaLaunchKernel checks.
  if (it != state.attribute_overrides.end()) *attr = it->second;
  return call.Done(cudaSuccess);
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  ApiCall call("cudaFuncSetAttribute");
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (FindTwin(func) == nullptr) return call.Done(cudaErrorInvalidDeviceFunction);
  if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
    // Accepts 0 to 101376 bytes; a rejected value leaves the earlier limit in place.
    if (value < 0 || value > kOptInDynamicShared) return call.Done(cudaErrorInvalidValue);
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.max_dynamic_shared[func] = value;
  }
  return call.Done(cudaSuccess);
}
}
