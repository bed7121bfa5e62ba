// Job slots: never more holders than slots, every waiting call served in
// the end, and every slot back once the holders are gone.

#include "runtime/job_slots.h"
#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace orvane::cortex::runtime {
namespace {

using namespace std::chrono_literals;

struct Tally {
  std::mutex mutex;
  int holding = 0;
  int most = 0;
  std::vector<int> order;
};

asio::awaitable<void> hold(JobSlots slots, int id, Tally& tally) {
  auto acquire = slots.acquire();
  const JobSlots::Slot slot = co_await std::move(acquire);
  {
    std::lock_guard lock(tally.mutex);
    tally.order.push_back(id);
    tally.most = std::max(tally.most, ++tally.holding);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
  std::lock_guard lock(tally.mutex);
  --tally.holding;
}

TEST(JobSlots, NoMoreHoldersThanSlotsAndEveryWaiterServed) {
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 1}};
  const JobSlots slots(2);
  Tally tally;
  std::vector<std::future<void>> done;
  for (int id = 0; id < 6; ++id) {
    done.push_back(asio::co_spawn(runtime.executor(), hold(slots, id, tally), asio::use_future));
  }
  for (auto& one : done) ASSERT_EQ(one.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(tally.most, 2);
  EXPECT_EQ(tally.order.size(), 6u);
  EXPECT_EQ(slots.free_count(), 2u);
}

}  // namespace
}  // namespace orvane::cortex::runtime
