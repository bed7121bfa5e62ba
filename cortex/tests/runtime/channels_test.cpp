/*
 * Exercises the one-value and the bounded channel between threads, coroutines and blocking
 * callers. The tests follow a value from sender to receiver, then drop one end to see how the
 * other learns of it: a receiver gets an empty optional, a sender gets false. Races against a
 * timer check that a cancelled wait leaves the channel usable. Short pauses before a send or drop
 * give the other side time to be really waiting, so that waking it is tested too.
 */
#include "runtime/bounded_channel.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace orvane::cortex::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Serves as the timer side of the races below. When the other side wins, the pending wait is
// cancelled and ends with an exception inside this coroutine.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs a task on the runtime's workers while the test thread blocks for its result. An exception
// from the task is rethrown by get, and a task that hangs becomes a failure after 10 s.
template <typename T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("task hung");
  return future.get();
}

TEST(Oneshot, DeliversTheValueAcrossThreads) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = oneshot::channel<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send("signal"));
  });
  auto got = run_on(rt, [&]() -> asio::awaitable<std::optional<std::string>> {
    co_return co_await rx.receive();
  }());
  sender.join();
  EXPECT_EQ(got, std::optional<std::string>("signal"));
  EXPECT_EQ(rx.try_receive(), std::nullopt) << "the value is taken once";
}

TEST(Oneshot, SenderDestroyedWithoutSendingReadsAsClosed) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_EQ(rx.status(), oneshot::Status::pending);
  auto waiting = asio::co_spawn(rt.executor(), rx.receive(), asio::use_future);
  // Gives the receive time to park, so the drop below has to wake a waiting task and not just be
  // found by a late one.
  std::this_thread::sleep_for(20ms);
  { auto dropped = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the waiting task was not woken";
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(rx.status(), oneshot::Status::closed);
}

TEST(Oneshot, SendAfterTheReceiverIsGoneFails) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_TRUE(tx.receiver_alive());
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, ABlockingWaiterSeesTheSignal) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_EQ(rx.wait_for(10ms), oneshot::Status::pending);
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(3); });
  // wait_for only reports the status and leaves the value in place, which is why try_receive can
  // still take the 3 afterwards.
  EXPECT_EQ(rx.wait_for(5s), oneshot::Status::ready);
  sender.join();
  EXPECT_EQ(rx.try_receive(), 3);
}

TEST(Oneshot, AWaitLosingARaceIsCancelledAndTheChannelStillWorks) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = oneshot::channel<int>();
  auto first = run_on(rt, [&]() -> asio::awaitable<std::size_t> {
    // The index of the outcome names the winner: 0 for the channel, 1 for the timer. Nothing has
    // been sent yet, so the timer must win and the channel wait is cancelled.
    auto outcome = co_await (rx.async_wait(asio::use_awaitable) || sleep_for(20ms));
    co_return outcome.index();
  }());
  EXPECT_EQ(first, 1u) << "the timer should have won";
  tx.send(9);
  auto second = run_on(rt, [&]() -> asio::awaitable<std::optional<int>> {
    auto outcome = co_await (rx.receive() || sleep_for(5s));
    // get<0> throws if the timer won, and run_on passes that on, so a lost value fails the test
    // instead of reading as empty.
    co_return std::get<0>(outcome);
  }());
  EXPECT_EQ(second, 9);
}

// The continuation runs once, on the sending (or dropping) thread, or at once when the
// outcome is already there.
TEST(Oneshot, AContinuationTakesTheOutcomeWhereItHappens) {
  enum class When { sent_later, sent_before, dropped_later, dropped_before };
  struct Case {
    When when;
    std::optional<int> expected;
  };
  for (const Case& c :
       {Case{When::sent_later, 4}, Case{When::sent_before, 4},
        Case{When::dropped_later, std::nullopt}, Case{When::dropped_before, std::nullopt}}) {
    auto [tx, rx] = oneshot::channel<int>();
    std::optional<std::thread::id> ran_on;
    std::optional<int> got;
    int calls = 0;
    // Uses up the sender on whichever thread calls it, either by sending or by moving it into a
    // local that dies at the end of the block.
    auto finish = [&] {
      if (c.when == When::sent_later || c.when == When::sent_before) {
        EXPECT_TRUE(tx.send(4));
      } else {
        auto dropped = std::move(tx);
      }
    };
    const bool before = c.when == When::sent_before || c.when == When::dropped_before;
    if (before) finish();
    std::move(rx).then([&](std::optional<int> outcome) {
      ++calls;
      ran_on = std::this_thread::get_id();
      got = outcome;
    });
    // With the outcome already there, the continuation runs inside then, on this thread. Otherwise
    // the id is replaced by that of the thread that finishes.
    std::thread::id finisher = std::this_thread::get_id();
    if (!before) {
      EXPECT_EQ(calls, 0);
      std::thread other(finish);
      // The id must be read before join, since a joined thread reports the empty id. The join also
      // makes the plain variables written by the continuation readable here.
      finisher = other.get_id();
      other.join();
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(ran_on, finisher);
  }
}

TEST(Bounded, RefusesBeyondCapacityAndDrainsInOrderAfterTheSendersLeave) {
  auto [tx, rx] = bounded::channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(a), bounded::TrySend::sent);
  EXPECT_EQ(tx.try_send(b), bounded::TrySend::sent);
  EXPECT_EQ(tx.try_send(c), bounded::TrySend::full);
  EXPECT_EQ(c, 3) << "a refused value stays with the caller";
  // A copied sender counts as a sender of its own, so the channel closes only when both are gone
  // and the queue is empty.
  auto second_sender = tx;
  { auto dropped = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "one sender is still there";
  { auto dropped = std::move(second_sender); }
  EXPECT_FALSE(rx.is_closed()) << "values are still queued";
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.blocking_receive(), 2);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.blocking_receive(), std::nullopt);
}

TEST(Bounded, ASenderWaitsForRoomAndFailsOnceTheReceiverIsGone) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = bounded::channel<int>(1);
  ASSERT_TRUE(tx.blocking_send(1));
  // The 1 fills the only place, so this send has to wait until the receiver takes it.
  auto blocked = asio::co_spawn(rt.executor(), tx.send(2), asio::use_future);
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout) << "send did not wait for room";
  EXPECT_EQ(rx.try_receive(), 1);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());

  // The 2 now holds the place freed before, so the 3 waits in turn, and only the loss of the
  // receiver can end that wait.
  auto refused = asio::co_spawn(rt.executor(), tx.send(3), asio::use_future);
  EXPECT_EQ(refused.wait_for(30ms), std::future_status::timeout);
  { auto dropped = std::move(rx); }
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready) << "the waiting sender was not woken";
  EXPECT_FALSE(refused.get());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Bounded, ManyProducersOneConsumerLoseNothing) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto [tx, rx] = bounded::channel<int>(8);
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    // The lambda captures nothing and takes the sender and number as parameters, because a
    // coroutine keeps its parameters in its own frame while the closure is gone after this
    // statement.
    producers.push_back(asio::co_spawn(
        rt.executor(),
        [](bounded::Sender<int> sender, int p) -> asio::awaitable<void> {
          // Numbers each value by its producer: the third value of producer 2 is 2 * 500 + 2 =
          // 1002, and 1002 / 500 gives back 2.
          for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await sender.send(p * kEach + i));
        }(tx, p),
        asio::use_future));
  }
  { auto dropped = std::move(tx); }
  // The test's own sender had to go first. While it lived the channel would stay open, and the
  // loop would wait forever after the last value.
  auto received = run_on(rt, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    while (auto value = co_await rx.receive()) seen.push_back(*value);
    co_return seen;
  }());
  for (auto& producer : producers) producer.get();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kEach));
  // Starts below the smallest value, 0. Order is only promised within one producer, hence one
  // entry for each.
  std::vector<int> last(kProducers, -1);
  for (int value : received) {
    const int p = value / kEach;
    EXPECT_GT(value, last[p]) << "values of one producer arrived out of order";
    last[p] = value;
  }
}

TEST(Bounded, AReceiveLosingARaceLosesNoValue) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = bounded::channel<int>(4);
  auto timed_out = run_on(rt, [&]() -> asio::awaitable<bool> {
    auto outcome = co_await (rx.receive() || sleep_for(10ms));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  // Sent after the race is over. A cancelled receive still registered as a waiter could swallow
  // the 5, and the blocking receive would then find nothing.
  ASSERT_TRUE(tx.blocking_send(5));
  EXPECT_EQ(rx.blocking_receive(), 5);
}

}  // namespace
}  // namespace orvane::cortex::runtime
