/*
 * Allocate takes the first slab with room, in list order, and appends one from the backend when
 * none fits; under ExactRelease it appends for each request. Reserve, when it has to grow, and
 * BindExternalMemory replace the whole slab list, so they belong before the first Allocate of a
 * run. Reset ends the run: pointers handed out earlier then refer to memory that is reused or
 * freed. Nothing here takes a lock, so calls on one arena must not overlap.
 */
#pragma once

// Scratch memory for the networks' activations. The arena owns a few large regions ("slabs")
// from its backend, hands out aligned sub-ranges by bumping an offset, and is rewound as a
// whole between runs; single allocations are never freed. Reuse after Reset relies on every
// user of the memory working in one stream's order.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

enum class TransientBufferPolicy : int32_t {
  Pooled = 0,        // slabs stay between runs; Reset only rewinds
  ExactRelease = 1,  // every allocation gets its own slab; Reset frees them all
};

// What one stage allocated; cleared by Reset and by every path that drops the slabs.
struct TransientBufferStageStats {
  size_t allocated_bytes = 0;
  size_t padding_bytes = 0;
  size_t largest_allocation = 0;
  size_t grow_count = 0;
};

template <typename Backend>
class TransientBufferArena {
 public:
  using Slab = typename Backend::Slab;

  struct SlabEntry {
    Slab slab;
    size_t capacity = 0;
    // Offset of the first free byte. Zero-byte requests never get this far, so a nonzero value
    // also marks live allocations.
    size_t used = 0;
  };

  explicit TransientBufferArena(TransientBufferPolicy policy = TransientBufferPolicy::Pooled)
      : owned_backend_(std::in_place), backend_(&*owned_backend_), policy_(policy) {}
  ~TransientBufferArena() { ResetSlab(); }
  // backend_ points into this object's own owned_backend_, so a copied pointer would refer to the
  // other arena's backend. Deleting the copies also leaves the arena without moves.
  TransientBufferArena(const TransientBufferArena&) = delete;
  TransientBufferArena& operator=(const TransientBufferArena&) = delete;

  void* Allocate(size_t bytes, size_t alignment) {
    if (bytes == 0) return nullptr;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
      throw std::runtime_error("TransientBufferArena::Allocate: alignment must be a power of two");
    if (policy_ == TransientBufferPolicy::Pooled) {
      for (SlabEntry& entry : slabs_) {
        if (void* p = TryAllocateIn(entry, bytes, alignment)) {
          NoteAllocation(bytes);
          return p;
        }
      }
    }
    AppendSlab(SlabBytesForRequest(bytes, alignment));
    // Counted only after the slab exists; slabs created through Reserve are not counted.
    stats_.grow_count += 1;
    if (void* p = TryAllocateIn(slabs_.back(), bytes, alignment)) {
      NoteAllocation(bytes);
      return p;
    }
    throw std::runtime_error(
        FormatLimitError("TransientBufferArena::Allocate: new transient slab cannot satisfy allocation", bytes));
  }

  void Reserve(size_t bytes) {
    if (policy_ == TransientBufferPolicy::ExactRelease)
      throw std::runtime_error("TransientBufferArena::Reserve: ExactRelease allocates only at Allocate");
    // Capacity is summed over the slabs, so passing here does not promise one contiguous range.
    // Two 16 MiB slabs satisfy a Reserve of 32 MiB, yet an Allocate of 20 MiB would still append a
    // slab.
    if (!slabs_.empty() && capacity_bytes() >= bytes) return;
    if (HasLiveAllocations()) {
      throw std::runtime_error(
          "TransientBufferArena::Reserve: cannot grow while allocations are live; Reset() first or Reserve peak "
          "size before Allocate");
    }
    EnsureCapacity(bytes);
  }

  void Reset() {
    if (policy_ == TransientBufferPolicy::ExactRelease) {
      ResetSlab();
      return;
    }
    for (SlabEntry& entry : slabs_) entry.used = 0;
    ClearStageStats();
  }

  void BindExternalMemory(void* ptr, size_t bytes) {
    if (HasLiveAllocations()) {
      throw std::runtime_error(
          "TransientBufferArena::BindExternalMemory: cannot replace slabs while allocations are live");
    }
    // Runs before the null and zero test, so binding nothing leaves the arena empty instead of
    // keeping its former slabs.
    ResetSlab();
    if (ptr == nullptr || bytes == 0) return;
    if (backend_ == nullptr) throw std::runtime_error("TransientBufferArena::BindExternalMemory: backend is missing");
    slabs_.push_back(SlabEntry{backend_->BorrowSlab(ptr, bytes), bytes, 0});
  }

  void ReleaseDeviceMemory() { ResetSlab(); }

  size_t capacity_bytes() const {
    size_t sum = 0;
    for (const SlabEntry& entry : slabs_) sum += entry.capacity;
    return sum;
  }
  size_t used_bytes() const {
    size_t sum = 0;
    for (const SlabEntry& entry : slabs_) sum += entry.used;
    return sum;
  }
  size_t remaining_bytes() const {
    size_t sum = 0;
    for (const SlabEntry& entry : slabs_)
      if (entry.used < entry.capacity) sum += entry.capacity - entry.used;
    return sum;
  }

  // Read-only views for diagnostics and tests.
  TransientBufferPolicy policy() const { return policy_; }
  const TransientBufferStageStats& stage_stats() const { return stats_; }
  const std::vector<SlabEntry>& slabs() const { return slabs_; }

 private:
  static size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

  // Returns null and leaves the entry unchanged when the range does not fit. With used 100,
  // alignment 256 and 1000 bytes, the offset becomes 256, padding grows by 156 and used becomes
  // 1256. Only the offset is aligned, so the pointer is no better aligned than the slab's base.
  void* TryAllocateIn(SlabEntry& entry, size_t bytes, size_t alignment) {
    const size_t offset = AlignUp(entry.used, alignment);
    // A wrapped offset is rejected first, and the capacity is compared with bytes before the
    // subtraction so that it cannot underflow.
    if (offset < entry.used || entry.capacity < bytes || entry.capacity - bytes < offset) return nullptr;
    stats_.padding_bytes += offset - entry.used;
    entry.used = offset + bytes;
    return static_cast<char*>(entry.slab.DevicePointer()) + offset;
  }

  void NoteAllocation(size_t bytes) {
    stats_.allocated_bytes += bytes;
    if (bytes > stats_.largest_allocation) stats_.largest_allocation = bytes;
  }

  // Pooled sizes are coarse so that later requests can share a slab: 20 MiB gets 64 MiB, and 65
  // MiB gets 128 MiB. If rounding up wraps, the plain byte count is used.
  size_t SlabBytesForRequest(size_t bytes, size_t alignment) const {
    constexpr size_t k16MiB = size_t{16} << 20;
    constexpr size_t k64MiB = size_t{64} << 20;
    if (policy_ == TransientBufferPolicy::Pooled) {
      if (bytes <= k16MiB) return k16MiB;
      if (bytes <= k64MiB) return k64MiB;
      const size_t rounded = AlignUp(bytes, k64MiB);
      return rounded < bytes ? bytes : rounded;
    }
    const size_t rounded = AlignUp(bytes, alignment == 0 ? 256 : alignment);
    return rounded < bytes ? bytes : rounded;
  }

  void AppendSlab(size_t bytes) {
    // Subtracting from the limit avoids the wrap that adding bytes to the capacity could cause.
    if (capacity_bytes() > QueryMaxTransientBytes() - bytes) {
      throw std::runtime_error(
          FormatLimitError("TransientBufferArena: allocation would exceed transient budget", bytes));
    }
    if (backend_ == nullptr) throw std::runtime_error("TransientBufferArena::Allocate: backend is missing");
    Slab slab = backend_->CreateSlab(bytes);
    // Moving empties the local slab, so its destructor does not free the memory now held by the
    // list.
    slabs_.push_back(SlabEntry{std::move(slab), bytes, 0});
  }

  // The old slabs go before the new one is requested, so both need not fit in memory together. If
  // creation throws, the arena stays empty.
  void EnsureCapacity(size_t bytes) {
    ResetSlab();
    if (bytes != 0) AppendSlab(bytes);
  }

  void ResetSlab() {
    for (SlabEntry& entry : slabs_) entry.slab.Reset();
    slabs_.clear();
    ClearStageStats();
  }

  void ClearStageStats() { stats_ = TransientBufferStageStats{}; }

  bool HasLiveAllocations() const {
    for (const SlabEntry& entry : slabs_)
      if (entry.used != 0) return true;
    return false;
  }

  size_t QueryMaxTransientBytes() const { return std::numeric_limits<size_t>::max(); }
  size_t QueryMaxSlabBytes() const { return std::numeric_limits<size_t>::max(); }

  std::string FormatLimitError(const char* what, size_t requested) const {
    char text[768];
    std::snprintf(text, sizeof text,
                  "%s: requested=%zu used=%zu capacity=%zu slabs=%zu largest=%zu padding=%zu unused_tail=%zu "
                  "grow=%zu",
                  what, requested, used_bytes(), capacity_bytes(), slabs_.size(), stats_.largest_allocation,
                  stats_.padding_bytes, remaining_bytes(), stats_.grow_count);
    return text;
  }

  // Must stay declared before backend_, whose initializer takes the address of the value
  // constructed here.
  std::optional<Backend> owned_backend_;
  Backend* backend_ = nullptr;
  std::vector<SlabEntry> slabs_;
  TransientBufferPolicy policy_ = TransientBufferPolicy::Pooled;
  TransientBufferStageStats stats_;
};

}  // namespace orvane
