#pragma once

// An arena backend over host memory, for tests of the arena's own rules. It counts slabs
// created and freed so a test can see which memory the arena released.

#include <cstddef>
#include <cstdlib>
#include <stdexcept>

namespace orvane::neural_cfa::test {

struct HostSlabCounters {
  int created = 0;
  int freed = 0;
  size_t live_bytes = 0;
};

inline HostSlabCounters& host_slab_counters() {
  static HostSlabCounters counters;
  return counters;
}

class HostSlabBackend {
 public:
  class Slab {
   public:
    Slab() = default;
    Slab(void* ptr, size_t bytes, bool owned) : ptr_(ptr), bytes_(bytes), owned_(owned) {}
    Slab(Slab&& other) noexcept : ptr_(other.ptr_), bytes_(other.bytes_), owned_(other.owned_) {
      other.ptr_ = nullptr;
      other.bytes_ = 0;
      other.owned_ = true;
    }
    Slab& operator=(Slab&&) = delete;
    ~Slab() { Reset(); }
    void Reset() {
      if (owned_ && ptr_ != nullptr) {
        std::free(ptr_);
        host_slab_counters().freed += 1;
        host_slab_counters().live_bytes -= bytes_;
      }
      ptr_ = nullptr;
      bytes_ = 0;
      owned_ = true;
    }
    void* DevicePointer() const { return ptr_; }
    size_t size() const { return bytes_; }
    bool owned() const { return owned_; }

   private:
    void* ptr_ = nullptr;
    size_t bytes_ = 0;
    bool owned_ = true;
  };

  Slab CreateSlab(size_t bytes) {
    if (bytes == 0) return Slab();
    if (fail_next_create) {
      fail_next_create = false;
      throw std::runtime_error("HostSlabBackend::CreateSlab: out of memory");
    }
    void* p = std::aligned_alloc(256, (bytes + 255) / 256 * 256);
    if (p == nullptr) throw std::runtime_error("HostSlabBackend::CreateSlab: out of memory");
    host_slab_counters().created += 1;
    host_slab_counters().live_bytes += bytes;
    return Slab(p, bytes, true);
  }
  Slab BorrowSlab(void* ptr, size_t bytes) { return Slab(ptr, bytes, false); }

  static inline bool fail_next_create = false;
};

}  // namespace orvane::neural_cfa::test
