#include "tests/service/ai_runtime/allocation_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace orvane::cortex::service::ai_runtime::testing {

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  const std::size_t now = held.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return block;
}

void released(void* block) noexcept {
  if (!block) return;
  held.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

// Only one measurement runs at a time: gtest runs the tests of a program one after another.
AllocationMeter::AllocationMeter() : start_(held.load()) { peak.store(start_); }

std::size_t AllocationMeter::peak_above_start() const {
  const std::size_t most = peak.load();
  return most > start_ ? most - start_ : 0;
}

}  // namespace orvane::cortex::service::ai_runtime::testing

// The replaceable forms that the others (nothrow, sized, array) reach in libstdc++; aligned
// forms keep their own allocator and are not counted.
void* operator new(std::size_t size) {
  return orvane::cortex::service::ai_runtime::testing::counted(size);
}
void operator delete(void* block) noexcept {
  orvane::cortex::service::ai_runtime::testing::released(block);
}
void operator delete(void* block, std::size_t) noexcept {
  orvane::cortex::service::ai_runtime::testing::released(block);
}
