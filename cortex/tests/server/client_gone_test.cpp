// The client-gone signal on its own: signalled before or during a wait, from another thread,
// and a waiter that leaves first.

#include "server/client_gone.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace orvane::cortex::server {
namespace {

using namespace std::chrono_literals;

// An io_context run by a thread of its own for the test's life.
struct Runner {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};

  ~Runner() {
    work.reset();
    context.stop();
    thread.join();
  }
};

// Where a waiter resumed: on its own strand, and on which thread.
struct Resumed {
  bool on_strand = false;
  std::thread::id thread;
};

std::future<Resumed> wait_on(Runner& runner, const ClientGone& gone) {
  auto strand = asio::make_strand(runner.context);
  return asio::co_spawn(
      strand,
      [gone, strand]() -> asio::awaitable<Resumed> {
        auto wait = gone.wait();
        co_await std::move(wait);
        co_return Resumed{strand.running_in_this_thread(), std::this_thread::get_id()};
      },
      asio::use_future);
}

// The index of the winner of the wait against a 20 ms timer.
asio::awaitable<std::size_t> lose_race(ClientGone gone) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto wait = gone.wait();
  auto tick = timer.async_wait(asio::use_awaitable);
  auto race = std::move(wait) || std::move(tick);
  auto winner = co_await std::move(race);
  co_return winner.index();
}

TEST(ClientGoneSignal, SignalledBeforeTheWaitCompletesAtOnce) {
  Runner runner;
  ClientGone gone;
  EXPECT_FALSE(gone.signalled());
  gone.signal();
  gone.signal();  // counts once
  EXPECT_TRUE(gone.signalled());
  auto resumed = wait_on(runner, gone);
  ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(resumed.get().on_strand);
}

TEST(ClientGoneSignal, ASignalFromAnotherThreadWakesEveryWaiterOnItsOwnExecutor) {
  Runner runner;
  ClientGone gone;
  const ClientGone copy = gone;  // copies share the one signal
  auto first = wait_on(runner, gone);
  auto second = wait_on(runner, copy);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "woken without a signal";

  std::thread([gone] { gone.signal(); }).join();
  EXPECT_TRUE(copy.signalled());
  for (auto* waiter : {&first, &second}) {
    ASSERT_EQ(waiter->wait_for(5s), std::future_status::ready);
    const Resumed resumed = waiter->get();
    EXPECT_TRUE(resumed.on_strand);
    EXPECT_EQ(resumed.thread, runner.thread.get_id()) << "resumed on the signalling thread";
  }
}

// The wait loses a race and its task is cancelled: the signal that comes later finds no
// parked waiter to resume (a stale one would resume a finished task).
TEST(ClientGoneSignal, AWaiterThatLeavesFirstIsForgotten) {
  Runner runner;
  ClientGone gone;
  auto race = asio::co_spawn(asio::make_strand(runner.context), lose_race(gone), asio::use_future);
  ASSERT_EQ(race.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(race.get(), 1u) << "the timer wins; the wait was cancelled";
  gone.signal();

  // A waiter cancelled through its task's slot ends by operation_aborted.
  ClientGone other;
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  auto strand = asio::make_strand(runner.context);
  asio::co_spawn(strand, other.wait(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr failure) { ended.set_value(failure); }));
  auto failure = ended.get_future();
  // Emitted until the wait has parked and taken it; an emit before that finds no handler.
  for (int i = 0; i < 500 && failure.wait_for(10ms) != std::future_status::ready; ++i) {
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  }
  ASSERT_EQ(failure.wait_for(5s), std::future_status::ready);
  const std::exception_ptr thrown = failure.get();
  ASSERT_TRUE(thrown) << "the cancelled wait completed normally";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  other.signal();
  // Every emit posted above has run before `cancel` goes.
  asio::post(strand, asio::use_future).get();
}

// An undo registered before the signal runs when it comes, once; one registered after it runs
// at once; one whose call ends without the signal is dropped unrun.
TEST(ClientGone, AnUndoRunsOnceWhenTheSignalComesAndNeverWithout) {
  int before = 0;
  int after = 0;
  {
    ClientGone gone;
    gone.on_signal([&] { ++before; });
    EXPECT_EQ(before, 0);
    std::thread([gone] { gone.signal(); }).join();
    gone.signal();
    EXPECT_EQ(before, 1);
    gone.on_signal([&] { ++after; });
    EXPECT_EQ(after, 1);
  }
  int never = 0;
  {
    ClientGone answered;
    answered.on_signal([&] { ++never; });
  }
  EXPECT_EQ(never, 0);
}

}  // namespace
}  // namespace orvane::cortex::server
