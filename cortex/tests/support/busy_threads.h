#pragma once

// How many of a blocking pool's threads are busy, once those that just finished a job have
// gone back to idle: a thread that posted its job's completion counts as busy until it takes
// the pool's lock again, which on a loaded machine can be long after the completion ran.

#include "runtime/blocking_pool.h"

#include <chrono>
#include <cstddef>
#include <thread>

namespace orvane::cortex::testing {

// The busy count once it is `expected` or fewer, or as it stands after `patience`: a count
// that stays above `expected` (waiters holding threads) is returned as it is, and fails the
// caller's check.
inline std::size_t busy_threads_settled(
    const runtime::BlockingPool& pool, std::size_t expected,
    std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const std::size_t busy = pool.thread_count() - pool.idle_count();
    if (busy <= expected || std::chrono::steady_clock::now() >= deadline) return busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace orvane::cortex::testing
