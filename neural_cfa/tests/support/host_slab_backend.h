#pragma once

// An arena backend over host memory, for tests of the arena's own rules. It counts slabs
// created and freed so a test can see which memory the arena released.

#include "orvane/neural_cfa/slab_region.h"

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
  struct HostFree {
    static void Release(void* ptr, size_t bytes) {
      std::free(ptr);
      host_slab_counters().freed += 1;
      host_slab_counters().live_bytes -= bytes;
    }
  };
  using Slab = SlabRegion<HostFree>;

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
