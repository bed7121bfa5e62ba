/*
 * Checks when a blocking pool starts, queues for, reuses and retires threads, what shutdown does
 * to running and queued jobs, and how a blocking job's result or exception gets back to a
 * coroutine. The pool tests hold jobs at a promise or latch so that the counters stay still long
 * enough to be read, and poll through one helper where another thread changes them. The runtime
 * tests then go through a whole runtime and compare thread ids to tell where code ran.
 */
#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace orvane::cortex::runtime {
namespace {

using namespace std::chrono_literals;

// Polls every 2 ms instead of sleeping for a fixed time, so a passing check costs little and a
// slow machine still gets the whole limit. The predicate runs on the calling thread, so whatever
// it reads must be atomic or locked.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return predicate();
}

TEST(BlockingPool, GrowsPerBlockedJobUpToItsCapThenQueues) {
  BlockingPool pool(4, 10s);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 10; ++i) {
    // Each job gets its own copy of the shared future, so one set_value frees all the blocked jobs
    // together.
    pool.submit([&, gate](bool cancelled) {
      ASSERT_FALSE(cancelled);
      ++started;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 4; }));
  EXPECT_EQ(pool.thread_count(), 4u);
  EXPECT_EQ(pool.queued_count(), 6u);
  // Ten jobs less the four running leaves six queued. The pause gives a wrongly started fifth job
  // time to show itself before the count is read again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, 4) << "a job beyond the cap started before a thread came free";

  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished == 10; }));
  EXPECT_EQ(pool.thread_count(), 4u);
  EXPECT_EQ(pool.queued_count(), 0u);
}

TEST(BlockingPool, ReusesAnIdleThreadAndRetiresItAfterTheKeepAlive) {
  BlockingPool pool(8, 150ms);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    pool.submit([&](bool) { done.set_value(); });
    done.get_future().wait();
    // The promise is set inside the job, before its thread has gone back to idle. Submitting again
    // without this wait could find no idle thread and start a second one, and the count of 1 below
    // would fail.
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  }
  EXPECT_EQ(pool.thread_count(), 1u) << "sequential jobs should share one thread";
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }, 3s));

  // A job after the retirement starts a fresh thread.
  std::promise<void> done;
  pool.submit([&](bool) { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(BlockingPool, SimultaneousJobsDoNotWaitForOneIdleThread) {
  BlockingPool pool(8, 10s);
  {
    std::promise<void> warm;
    pool.submit([&](bool) { warm.set_value(); });
    warm.get_future().wait();
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  }
  // Two jobs that only finish together: with one idle thread claimed by the first, the second
  // must get a thread of its own.
  std::latch both(2);
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    pool.submit([&](bool) {
      // Neither job can pass the latch alone. Were the second queued behind the first on the same
      // thread, both would stay stuck and finished would remain 0.
      both.arrive_and_wait();
      ++finished;
    });
  }
  EXPECT_TRUE(eventually([&] { return finished == 2; }));
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPool, ShutdownCancelsQueuedJobsAndWaitsForRunningOnes) {
  auto pool = std::make_unique<BlockingPool>(1, 10s);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> running_finished{false};
  std::atomic<int> cancelled{0};
  pool->submit([&, gate](bool) {
    gate.wait();
    running_finished = true;
  });
  // The weights tell the outcomes apart: a cancelled call adds 1 and a normal run adds 100, so a
  // total of 1 means exactly one call, and a cancelled one.
  pool->submit([&](bool was_cancelled) { cancelled += was_cancelled ? 1 : 100; });
  ASSERT_TRUE(eventually([&] { return pool->queued_count() == 1; }));

  // shutdown blocks this thread until the running job ends, so the gate has to be opened from
  // another one. The delay lets shutdown begin first, while the job is still held.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  pool->shutdown();
  EXPECT_TRUE(running_finished) << "shutdown returned before the running job ended";
  EXPECT_EQ(cancelled, 1);
  releaser.join();

  // After shutdown a job is cancelled at once.
  bool late_cancelled = false;
  // The flag is a plain bool read straight after submit, so the job must have been called on this
  // thread before submit returns.
  pool->submit([&](bool c) { late_cancelled = c; });
  EXPECT_TRUE(late_cancelled);
}

TEST(RunBlocking, ReturnsTheResultOnTheCallersExecutorOrTheFailureText) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4});
  // The closure stays in a named variable because the coroutine reaches its captures through it
  // and does not copy them.
  auto task = [&]() -> asio::awaitable<std::thread::id> {
    auto which = run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
    const auto job_thread = co_await std::move(which);
    EXPECT_TRUE(job_thread.has_value());
    EXPECT_NE(*job_thread, std::this_thread::get_id()) << "the job ran on the caller's thread";
    // Non-default-constructible results pass through too.
    struct Only {
      explicit Only(int v) : value(v) {}
      int value;
    };
    auto seven = run_blocking(rt.blocking_pool(), [] { return Only(7); });
    const auto only = co_await std::move(seven);
    EXPECT_EQ(only->value, 7);
    auto throwing = run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("job failed"); });
    const auto failed = co_await std::move(throwing);
    EXPECT_FALSE(failed.has_value());
    // ASSERT macros expand to a plain return, which a coroutine may not contain, so an if guards
    // the reading of the error text.
    if (!failed) {
      EXPECT_EQ(failed.error(), "job failed");
    }
    // An int carries no what() text, so a fixed message has to stand in for it.
    auto odd = run_blocking(rt.blocking_pool(), []() -> int { throw 7; });
    const auto abnormal = co_await std::move(odd);
    if (!abnormal) {
      EXPECT_EQ(abnormal.error(), "the job ended abnormally");
    }
    EXPECT_FALSE(abnormal.has_value());
    auto nothing = run_blocking(rt.blocking_pool(), [] { throw std::runtime_error("void failed"); });
    const auto void_failed = co_await std::move(nothing);
    EXPECT_FALSE(void_failed.has_value());
    if (!void_failed) {
      EXPECT_EQ(void_failed.error(), "void failed");
    }
    co_return std::this_thread::get_id();
  };
  auto done = asio::co_spawn(rt.executor(), task(), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_NE(done.get(), std::thread::id());
}

TEST(Runtime, BlockOnRunsTheTaskOnTheCallingThread) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  EXPECT_EQ(rt.worker_count(), 2u);
  const auto caller = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<std::thread::id> {
    auto job = run_blocking(rt.blocking_pool(), [] {});
    const auto done = co_await std::move(job);
    EXPECT_TRUE(done.has_value());
    co_return std::this_thread::get_id();
  };
  EXPECT_EQ(rt.block_on(task()), caller);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw std::logic_error("task failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // lambda while the argument is being built, before block_on had run anything.
    co_return;
  }()),
               std::logic_error);
}

TEST(Runtime, DefaultsToOneWorkerPerLogicalProcessor) {
  Runtime rt;
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and the runtime then still needs
  // one worker.
  EXPECT_EQ(rt.worker_count(), n == 0 ? 1u : n);
  EXPECT_EQ(rt.blocking_pool().max_threads(), 512u);
}

}  // namespace
}  // namespace orvane::cortex::runtime
