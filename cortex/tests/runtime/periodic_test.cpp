#include "runtime/periodic.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::cortex::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PeriodicSchedule, OnTimeTicksKeepTheGridLateTicksRestartIt) {
  const Clock::time_point t0{};
  struct Case {
    Clock::duration fired_after_deadline;
    Clock::duration next_deadline;  // from t0
  };
  const Case cases[] = {
      {0ms, 5000ms},      // on time: one period on
      {5ms, 5000ms},      // within the slack: still on the grid
      {6ms, 5006ms},      // late: one period from the firing
      {7000ms, 12000ms},  // a 7 s run: fires at once at 7 s, then counts from there
  };
  for (const auto& c : cases) {
    PeriodicSchedule schedule(t0, 5s);
    schedule.advance(t0 + c.fired_after_deadline);
    EXPECT_EQ(schedule.deadline() - t0, c.next_deadline)
        << "fired "
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.fired_after_deadline).count()
        << " ms late";
  }
}

struct Runs {
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  std::vector<bool> on_worker;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
};

TEST(RunPeriodicBlocking, FirstRunAtOnceSlowRunFollowedAtOnceThenEveryPeriod) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Runs runs;
  const auto period = 200ms;
  const auto begin = Clock::now();
  asio::co_spawn(
      rt.executor(),
      run_periodic_blocking(rt.blocking_pool(), period,
                            [&] {
                              std::size_t n;
                              {
                                std::lock_guard lock(runs.mutex);
                                runs.starts.push_back(Clock::now());
                                runs.on_worker.push_back(rt.executor().running_in_this_thread());
                                n = runs.starts.size();
                              }
                              if (n == 2) std::this_thread::sleep_for(350ms);  // outruns the period
                              if (n == 3) throw std::runtime_error("unload failed");
                            }),
      asio::detached);
  const auto limit = Clock::now() + 5s;
  while (runs.count() < 5 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  rt.shutdown();
  ASSERT_GE(runs.starts.size(), 5u);

  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const auto& s = runs.starts;
  EXPECT_LT(ms(s[0] - begin), 100) << "the first tick is due at once";
  EXPECT_NEAR(ms(s[1] - s[0]), 200, 60);
  // Run 2 took 350 ms: run 3 follows as soon as it ends, run 4 one period after run 3.
  EXPECT_NEAR(ms(s[2] - s[1]), 350, 60);
  EXPECT_NEAR(ms(s[3] - s[2]), 200, 60) << "ticks after a late one count from it";
  // Run 3 failed; the loop went on.
  EXPECT_NEAR(ms(s[4] - s[3]), 200, 60);
  for (bool on_worker : runs.on_worker)
    EXPECT_FALSE(on_worker) << "a run happened on an io_context thread";
}

}  // namespace
}  // namespace orvane::cortex::runtime
