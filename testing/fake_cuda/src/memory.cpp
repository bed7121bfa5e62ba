// Device memory is host memory: allocations are tracked so copies can check that their device
// side lies inside a live allocation, and fresh memory is filled with NaN bytes so a kernel that
// reads what nobody wrote shows it.
#include "runtime_state.h"

#include <cstdlib>
#include <cstring>

namespace orvane::fake_cuda {
namespace {

// Both alignments must be non-zero for the division in RoundUp. posix_memalign also needs
// kAlignment to be a power of two and a multiple of the pointer size.
constexpr std::size_t kAlignment = 256;
constexpr std::size_t kPitchAlignment = 512;

// Adds `to - 1` before the truncating division, so exact multiples stay as they are: with `to`
// 512, 1000 becomes 1024, 1024 stays 1024 and 0 stays 0.
std::size_t RoundUp(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// Shared by cudaMalloc and cudaMallocPitch. It returns a plain error code and leaves recording to
// the caller's ApiCall. `*ptr` stays null unless the whole allocation succeeds, and a request for
// zero bytes succeeds with a null pointer and no map entry.
cudaError_t Allocate(void** ptr, std::size_t bytes) {
  *ptr = nullptr;
  if (bytes == 0) return cudaSuccess;
  State& state = GetState();
  {
    std::lock_guard lock(state.mutex);
    // The subtraction is unsigned and wraps to a huge number once SetDeviceMemory has lowered the
    // total below what is already allocated. The second test catches that case: with 100 bytes in
    // use and a total of 60, the first test alone would let nearly any size through.
    if (bytes > state.device_memory - state.allocated_bytes || state.allocated_bytes > state.device_memory)
      return cudaErrorMemoryAllocation;
  }
  // Exactly `bytes`, so that an address sanitizer sees a kernel that reads past the end.
  void* memory = nullptr;
  if (posix_memalign(&memory, kAlignment, bytes) != 0) return cudaErrorMemoryAllocation;
  // The same bytes read as -1 in a signed int buffer, so code that expects zeros has to call
  // cudaMemset first.
  std::memset(memory, 0xFF, bytes);
  std::lock_guard lock(state.mutex);
  // The map entry and the byte total change under the same lock, and cudaFree takes both back by
  // the same amount. The start address is the key, which is what both cudaFree and
  // IsDeviceRangeLocked search by.
  state.allocations[reinterpret_cast<std::uintptr_t>(memory)] = bytes;
  state.allocated_bytes += bytes;
  *ptr = memory;
  return cudaSuccess;
}

// Tells whether the side being checked is device memory under this copy kind. Host-to-host copies
// fall into the default branch, so neither of their sides is looked up.
bool OnDevice(cudaMemcpyKind kind, bool destination) {
  switch (kind) {
    case cudaMemcpyHostToDevice: return destination;
    case cudaMemcpyDeviceToHost: return !destination;
    case cudaMemcpyDeviceToDevice: return true;
    default: return false;
  }
}

// Checks that each device side of a copy of `rows` rows, `width` bytes each, `pitch` apart,
// lies inside a live allocation.
cudaError_t CheckRange(cudaMemcpyKind kind, bool destination, const void* ptr, std::size_t pitch, std::size_t width,
                       std::size_t rows) {
  // The default kind names no direction, so there is no telling which side should be in the
  // allocation map, and neither is checked.
  if (kind == cudaMemcpyDefault) return cudaSuccess;
  if (!OnDevice(kind, destination) || rows == 0 || width == 0) return cudaSuccess;
  // The last row counts only its width, not its padding. Three rows of 100 bytes at pitch 512 span
  // 512 * 2 + 100 = 1124 bytes, so a buffer that ends right after the last row's data is accepted.
  // `rows - 1` cannot wrap because zero rows returned above.
  const std::size_t span = pitch * (rows - 1) + width;
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return IsDeviceRangeLocked(state, ptr, span) ? cudaSuccess : cudaErrorInvalidValue;
}

// All four memcpy entry points end here; the linear ones pass a single row whose pitches equal its
// width. The steps run in a fixed order: fill the record, take an injected failure, check the
// stream, kind, size, pitches, pointers and ranges, then copy. Every exit goes through Done, so
// rejected copies are recorded too.
cudaError_t Copy2D(ApiCall& call, void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                   std::size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  // Filled in before the first possible return, so the record of a failed copy still shows its
  // kind and size.
  call.record().kind = kind;
  call.record().bytes = width * height;
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    // Done locks the state again while this lock is held, which works because the mutex is
    // recursive.
    if (!IsLiveStream(state, stream)) return call.Done(cudaErrorInvalidResourceHandle);
  }
  if (static_cast<int>(kind) < 0 || static_cast<int>(kind) > static_cast<int>(cudaMemcpyDefault))
    return call.Done(cudaErrorInvalidMemcpyDirection);
  // Comes before the pitch and pointer checks, so an empty copy succeeds even with null pointers.
  if (width == 0 || height == 0) return call.Done(cudaSuccess);
  if (dpitch < width || spitch < width) return call.Done(cudaErrorInvalidPitchValue);
  if (dst == nullptr || src == nullptr) return call.Done(cudaErrorInvalidValue);
  if (cudaError_t e = CheckRange(kind, true, dst, dpitch, width, height)) return call.Done(e);
  if (cudaError_t e = CheckRange(kind, false, src, spitch, width, height)) return call.Done(e);
  // Going row by row leaves the padding between destination rows untouched. memmove allows the two
  // sides of one row to overlap.
  for (std::size_t row = 0; row < height; ++row)
    std::memmove(static_cast<unsigned char*>(dst) + row * dpitch, static_cast<const unsigned char*>(src) + row * spitch,
                 width);
  return call.Done(cudaSuccess);
}

// The memset counterpart of Copy2D, with the same order of checks. Here the pointer has to lie in
// a tracked allocation whenever there is something to write.
cudaError_t Set2D(ApiCall& call, void* ptr, std::size_t pitch, int value, std::size_t width, std::size_t height,
                  cudaStream_t stream) {
  call.record().bytes = width * height;
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    if (!IsLiveStream(state, stream)) return call.Done(cudaErrorInvalidResourceHandle);
  }
  if (width == 0 || height == 0) return call.Done(cudaSuccess);
  if (pitch < width) return call.Done(cudaErrorInvalidPitchValue);
  // There is no copy kind for a memset. Passing device-to-device makes OnDevice answer true, so
  // the range is looked up; a null pointer is not in any allocation and fails here too.
  if (cudaError_t e = CheckRange(cudaMemcpyDeviceToDevice, true, ptr, pitch, width, height)) return call.Done(e);
  for (std::size_t row = 0; row < height; ++row)
    std::memset(static_cast<unsigned char*>(ptr) + row * pitch, value & 0xFF, width);
  return call.Done(cudaSuccess);
}

}  // namespace
}  // namespace orvane::fake_cuda

using namespace orvane::fake_cuda;

extern "C" {

cudaError_t cudaMalloc(void** dev_ptr, size_t size) {
  ApiCall call("cudaMalloc");
  call.record().bytes = size;
  // Checked before Injected(), so a call with a null argument does not use up an injected failure.
  if (dev_ptr == nullptr) return call.Done(cudaErrorInvalidValue);
  *dev_ptr = nullptr;
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  return call.Done(Allocate(dev_ptr, size));
}

// The recorded and allocated size is the padded one: a width of 1000 and a height of 10 give a
// pitch of 1024 and 10240 bytes. The pitch is written before the injection check, so it is set
// even when the allocation fails.
cudaError_t cudaMallocPitch(void** dev_ptr, size_t* pitch, size_t width, size_t height) {
  ApiCall call("cudaMallocPitch");
  if (dev_ptr == nullptr || pitch == nullptr) return call.Done(cudaErrorInvalidValue);
  *dev_ptr = nullptr;
  *pitch = RoundUp(width, kPitchAlignment);
  call.record().bytes = *pitch * height;
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  return call.Done(Allocate(dev_ptr, *pitch * height));
}

// Accepts only the exact start address of a live allocation. An address inside a block, a host
// pointer or a block already freed is not found as a key and gives cudaErrorInvalidValue.
cudaError_t cudaFree(void* dev_ptr) {
  ApiCall call("cudaFree");
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  if (dev_ptr == nullptr) return call.Done(cudaSuccess);
  State& state = GetState();
  {
    std::lock_guard lock(state.mutex);
    auto it = state.allocations.find(reinterpret_cast<std::uintptr_t>(dev_ptr));
    if (it == state.allocations.end()) return call.Done(cudaErrorInvalidValue);
    call.record().bytes = it->second;
    state.allocated_bytes -= it->second;
    // The entry goes before the memory does. If the memory were freed first, another thread could
    // be given the same address and have its new entry erased here.
    state.allocations.erase(it);
  }
  std::free(dev_ptr);
  return call.Done(cudaSuccess);
}

// Recorded under the name cudaHostAlloc, so injections and call counts have to use that name.
cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

// Host memory is neither entered in the allocation map nor charged against the device total, so a
// copy that names it as its device side is rejected by CheckRange. The flags are ignored.
cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int) {
  ApiCall call("cudaHostAlloc");
  call.record().bytes = size;
  if (ptr == nullptr) return call.Done(cudaErrorInvalidValue);
  *ptr = nullptr;
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  // aligned_alloc takes a size that is a multiple of the alignment, hence the rounding below: 300
  // bytes become 512. The record keeps the size that was asked for.
  if (size == 0) return call.Done(cudaSuccess);
  *ptr = std::aligned_alloc(kAlignment, RoundUp(size, kAlignment));
  return call.Done(*ptr ? cudaSuccess : cudaErrorMemoryAllocation);
}

cudaError_t cudaFreeHost(void* ptr) {
  ApiCall call("cudaFreeHost");
  if (cudaError_t injected = call.Injected()) return call.Done(injected);
  std::free(ptr);
  return call.Done(cudaSuccess);
}

// A linear copy is one row of `count` bytes with both pitches equal to `count`, which always
// passes the pitch check. The null stream stands for the default stream and counts as live.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  ApiCall call("cudaMemcpy");
  return Copy2D(call, dst, count, src, count, count, 1, kind, nullptr);
}

// The bytes are already copied when this returns; the stream is only checked and recorded.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  ApiCall call("cudaMemcpyAsync", stream);
  return Copy2D(call, dst, count, src, count, count, 1, kind, stream);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  ApiCall call("cudaMemcpy2D");
  return Copy2D(call, dst, dpitch, src, spitch, width, height, kind, nullptr);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                              cudaMemcpyKind kind, cudaStream_t stream) {
  ApiCall call("cudaMemcpy2DAsync", stream);
  return Copy2D(call, dst, dpitch, src, spitch, width, height, kind, stream);
}

cudaError_t cudaMemset(void* dev_ptr, int value, size_t count) {
  ApiCall call("cudaMemset");
  return Set2D(call, dev_ptr, count, value, count, 1, nullptr);
}

cudaError_t cudaMemsetAsync(void* dev_ptr, int value, size_t count, cudaStream_t stream) {
  ApiCall call("cudaMemsetAsync", stream);
  return Set2D(call, dev_ptr, count, value, count, 1, stream);
}

cudaError_t cudaMemset2D(void* dev_ptr, size_t pitch, int value, size_t width, size_t height) {
  ApiCall call("cudaMemset2D");
  return Set2D(call, dev_ptr, pitch, value, width, height, nullptr);
}

cudaError_t cudaMemset2DAsync(void* dev_ptr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
  ApiCall call("cudaMemset2DAsync", stream);
  return Set2D(call, dev_ptr, pitch, value, width, height, stream);
}
}
