#pragma once

// A task that runs a job on the blocking pool at every tick of a periodic timer. The first
// tick is due at once. A tick that comes late (the previous job outran the period) fires at
// once and the following ticks count from it, so ticks never bunch up. The task waits for
// each job before the next tick, so at most one of its jobs runs at a time; a job's failure
// is discarded. It never completes by itself.

#include "runtime/blocking_pool.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace orvane::cortex::runtime {

class PeriodicSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicSchedule(Clock::time_point first, Clock::duration period) : deadline_(first), period_(period) {}

  Clock::time_point deadline() const { return deadline_; }

  // After a tick that fired at `now`: an on-time tick moves the deadline by one period, a
  // late one (past the deadline by more than the slack) to `now` plus one period.
  void advance(Clock::time_point now);

  static constexpr std::chrono::milliseconds kLateSlack{5};

 private:
  Clock::time_point deadline_;
  Clock::duration period_;
};

// The job runs from this coroutine's frame (passed to the pool by reference, never as a
// temporary of a co_await expression, which g++ 12 may destroy twice at shutdown).
asio::awaitable<void> run_periodic_blocking(BlockingPool& pool, std::chrono::steady_clock::duration period,
                                            std::function<void()> job);

}  // namespace orvane::cortex::runtime
