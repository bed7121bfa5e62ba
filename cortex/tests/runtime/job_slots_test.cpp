// Job slots: never more holders than slots, every waiting call served in the end, every slot
// back once the holders are gone, and a waiter that gives up out of the queue at once.

#include "runtime/job_slots.h"
#include "runtime/runtime.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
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
  Runtime runtime{RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 1}};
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

// Waiters on one single-threaded io_context, each with its own cancellation signal, keeping
// what they receive.
struct Waiter {
  asio::cancellation_signal cancel;
  bool done = false;
  std::error_code error;
  JobSlots::Slot slot;
};

void wait_for_slot(const JobSlots& slots, asio::io_context& context, Waiter& waiter) {
  slots.async_acquire(asio::bind_cancellation_slot(
      waiter.cancel.slot(),
      asio::bind_executor(context, [&waiter](std::error_code error, JobSlots::Slot slot) {
        waiter.done = true;
        waiter.error = error;
        waiter.slot = std::move(slot);
      })));
}

TEST(JobSlots, AWaiterThatGivesUpLeavesTheQueueAndTheSlotPassesOver) {
  asio::io_context context;
  const JobSlots slots(1);
  Waiter first;
  Waiter leaving;
  Waiter last;
  wait_for_slot(slots, context, first);
  wait_for_slot(slots, context, leaving);
  wait_for_slot(slots, context, last);
  context.poll();
  ASSERT_TRUE(first.done);
  EXPECT_EQ(slots.waiting_count(), 2u);

  leaving.cancel.emit(asio::cancellation_type::all);
  context.poll();
  EXPECT_TRUE(leaving.done);
  EXPECT_EQ(leaving.error, asio::error::operation_aborted);
  EXPECT_FALSE(leaving.slot);
  EXPECT_EQ(slots.waiting_count(), 1u);

  first.slot.release();  // passes to the last waiter, not to the one that left
  context.poll();
  ASSERT_TRUE(last.done);
  EXPECT_FALSE(last.error);
  EXPECT_TRUE(last.slot);
  last.slot.release();
  EXPECT_EQ(slots.free_count(), 1u);
}

TEST(JobSlots, ASlotGrantedToACompletionThatNeverRunsComesBack) {
  const JobSlots slots(1);
  Waiter holder;
  {
    asio::io_context context;
    wait_for_slot(slots, context, holder);  // granted, its completion posted, never run
    EXPECT_EQ(slots.free_count(), 0u);
  }
  EXPECT_FALSE(holder.done);
  EXPECT_EQ(slots.free_count(), 1u);
}

}  // namespace
}  // namespace orvane::cortex::runtime
