/*
 * Runs the sweeper coroutine on a real runtime and watches it from the test thread. One test reads
 * the unload times a counting engine recorded; the other checks that ending the runtime releases
 * the engine.
 */
#include "engine_sweeper.h"

#include "runtime/runtime.h"
#include "tests/support/counting_engine.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <memory>
#include <thread>

namespace orvane::cortex {
namespace {

using namespace std::chrono_literals;

TEST(EngineSweeper, UnloadsAtOnceAndThenEveryPeriod) {
  auto engine = std::make_shared<testing::CountingEngine>();
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(rt.executor(), engine_sweeper(engine, rt.blocking_pool(), 100ms), asio::detached);
  const auto limit = start + 5s;
  // Polling ends at the fourth unload or after five seconds, so a stuck sweeper fails the test and
  // does not hang it.
  while (engine->unloads < 4 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  rt.shutdown();
  // Must stop the test on failure, as the code below reads unload_times[0] to [3].
  ASSERT_GE(engine->unloads, 4);

  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::lock_guard lock(engine->mutex);
  EXPECT_LT(ms(engine->unload_times[0] - start), 50) << "the first run is due at once";
  // Each gap may lie between 60 and 140 ms.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_NEAR(ms(engine->unload_times[i] - engine->unload_times[i - 1]), 100, 40);
}

TEST(EngineSweeper, RunsHarmlesslyOverTheEngineWithoutAModel) {
  auto engine = service::embedding::new_no_model_engine();
  {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1});
    asio::co_spawn(rt.executor(), engine_sweeper(engine, rt.blocking_pool(), 10ms), asio::detached);
    // Long enough for several 10 ms periods.
    std::this_thread::sleep_for(60ms);
  }
  // Only the test's own handle may remain.
  EXPECT_EQ(engine.use_count(), 1) << "the sweeper kept its engine handle after the runtime ended";
}

}  // namespace
}  // namespace orvane::cortex
