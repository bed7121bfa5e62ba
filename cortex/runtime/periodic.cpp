/*
 * Sleeps until the schedule's deadline, moves the deadline on, then awaits the job on the pool,
 * over and over.
 */
#include "runtime/periodic.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::cortex::runtime {

void PeriodicSchedule::advance(Clock::time_point now) {
  // With a 100 ms period and a deadline at 1000, firing at 1005 gives 1100, firing at 1006 gives
  // 1106.
  deadline_ = now > deadline_ + kLateSlack ? now + period_ : deadline_ + period_;
}

asio::awaitable<void> run_periodic_blocking(BlockingPool& pool, std::chrono::steady_clock::duration period,
                                            std::function<void()> job) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  PeriodicSchedule schedule(PeriodicSchedule::Clock::now(), period);
  for (;;) {
    timer.expires_at(schedule.deadline());
    co_await timer.async_wait(asio::use_awaitable);
    // Read before the job runs, so a long job shows up as lateness at the next tick.
    schedule.advance(PeriodicSchedule::Clock::now());
    try {
      co_await spawn_blocking(pool, std::ref(job), asio::use_awaitable);
    } catch (...) {
      // A failed run changes nothing; the next tick runs again.
    }
  }
}

}  // namespace orvane::cortex::runtime
