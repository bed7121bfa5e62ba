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

void wait_for_slot(const JobSlots& slots, asio::io_context& context, Waiter& waiter,
                   std::size_t kept = 0) {
  slots.async_acquire(asio::bind_cancellation_slot(
                          waiter.cancel.slot(), asio::bind_executor(context,
                                                                    [&waiter](std::error_code error,
                                                                              JobSlots::Slot slot) {
                                                                      waiter.done = true;
                                                                      waiter.error = error;
                                                                      waiter.slot = std::move(slot);
                                                                    })),
                      kept);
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

// Costly jobs together hold at most count - kept slots (kept: the newcomer's), cheap ones pass
// costly ones that must wait, and among the waiters that may start the oldest goes first.
TEST(JobSlots, CostlyJobsKeepSlotsForCheaperOnes) {
  asio::io_context context;
  const JobSlots slots(4);
  struct Arrival {
    const char* name;
    std::size_t kept;
    bool granted_at_once;
  };
  const std::vector<Arrival> arrivals = {
      {"a", 2, true},   // 0 costly held: 0 + 1 + 2 <= 4
      {"b", 2, true},   // 1 + 1 + 2 <= 4
      {"c", 2, false},  // 2 + 1 + 2 > 4
      {"d", 1, false},  // behind c: costly ones keep their order
      {"e", 0, true},   // cheap: passes c and d
      {"f", 0, true},   // the last free slot
      {"g", 0, false},  // none free
  };
  std::vector<Waiter> waiters(arrivals.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    wait_for_slot(slots, context, waiters[i], arrivals[i].kept);
  }
  context.poll();
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(waiters[i].done, arrivals[i].granted_at_once) << arrivals[i].name;
  }
  EXPECT_EQ(slots.costly_count(), 2u);
  EXPECT_EQ(slots.waiting_count(), 3u);

  // Each slot given back goes to the oldest waiter that may start: c (2 costly left with it,
  // within 4 - 2), then d (3 with it, within 4 - 1), then g.
  struct Step {
    std::size_t released, next, still_waiting;
  };
  for (const auto& step : {Step{0, 2, 2}, Step{4, 3, 1}, Step{5, 6, 0}}) {
    waiters[step.released].slot.release();
    context.poll();
    EXPECT_TRUE(waiters[step.next].done) << arrivals[step.next].name;
    EXPECT_FALSE(waiters[step.next].error);
    EXPECT_EQ(slots.waiting_count(), step.still_waiting) << arrivals[step.next].name;
  }
  EXPECT_EQ(slots.costly_count(), 3u);
  for (auto& waiter : waiters) waiter.slot.release();
  EXPECT_EQ(slots.free_count(), 4u);
  EXPECT_EQ(slots.costly_count(), 0u);

  // A costly waiter that gives up at the front lets the costly one behind it start; one that
  // would keep every slot counts as keeping all but its own.
  context.restart();  // it stopped once no waiter was left
  Waiter running, huge, small, alone;
  wait_for_slot(slots, context, running, 1);
  wait_for_slot(slots, context, huge, 3);
  wait_for_slot(slots, context, small, 2);
  context.poll();
  ASSERT_TRUE(running.done);
  EXPECT_FALSE(huge.done);
  EXPECT_FALSE(small.done);
  huge.cancel.emit(asio::cancellation_type::all);
  context.poll();
  EXPECT_EQ(huge.error, asio::error::operation_aborted);
  EXPECT_TRUE(small.done);
  running.slot.release();
  small.slot.release();
  context.restart();
  wait_for_slot(slots, context, alone, 100);
  context.poll();
  EXPECT_TRUE(alone.done);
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
