// The race whose first finisher decides: with its result or with a failure, while the others
// are cancelled at their waits and never run to their ends.

#include "runtime/first_to_end.h"

#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::cortex::runtime {
namespace {

using namespace std::chrono_literals;

// Waits `pause`, marks itself ended, then throws when asked to.
asio::awaitable<void> after(std::chrono::milliseconds pause, bool fails,
                            std::shared_ptr<std::atomic<bool>> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
  // Reached only if the timer ran out, because a cancelled wait throws at the co_await above. The
  // flag is set before the throw below, so a failing operation also counts as ended.
  ended->store(true);
  if (fails) throw std::runtime_error("operation failed");
}

asio::awaitable<int> parked_value(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
  co_return 42;
}

// Runs three timed operations for each case and checks both who decided the race and that no other
// operation reached its end.
TEST(FirstToEnd, TheFirstToEndDecidesAndTheOthersAreCancelled) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1}};
  struct Case {
    const char* name;
    std::array<std::chrono::milliseconds, 3> pauses;
    int failing;          // the operation that fails (-1: none)
    const char* outcome;  // the index that wins, or "failure"
  };
  const Case cases[] = {
      {"the first ends first", {10ms, 10s, 10s}, -1, "0"},
      {"the middle ends first", {10s, 10ms, 10s}, -1, "1"},
      {"a failure ends the race before a later success", {10ms, 10s, 200ms}, 0, "failure"},
      {"a later failure is never seen", {10s, 10ms, 200ms}, 2, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::shared_ptr<std::atomic<bool>>, 3> ended;
    // Fresh flags for each case, shared between the test and the operation, so that either may let
    // go first.
    for (auto& e : ended) e = std::make_shared<std::atomic<bool>>(false);
    auto race = first_to_end(after(c.pauses[0], c.failing == 0, ended[0]),
                             after(c.pauses[1], c.failing == 1, ended[1]),
                             after(c.pauses[2], c.failing == 2, ended[2]));
    // The runtime has two workers, so the strand keeps the steps of one race from running at the
    // same time.
    auto raced =
        asio::co_spawn(asio::make_strand(runtime.executor()), std::move(race), asio::use_future);
    // The limit is shorter than the 10 s pauses, so a race that sat out such a loser would fail
    // here.
    ASSERT_EQ(raced.wait_for(5s), std::future_status::ready) << "the race waited for a loser";
    std::string outcome;
    try {
      outcome = std::to_string(raced.get());
    } catch (const std::runtime_error&) {
      outcome = "failure";
    }
    EXPECT_EQ(outcome, c.outcome);
    int ended_count = 0;
    for (const auto& e : ended) ended_count += e->load() ? 1 : 0;
    // In the failure case operation 0 throws after 10 ms and the success due at 200 ms is
    // cancelled, so the count is 1 there as well.
    EXPECT_EQ(ended_count, 1) << "a loser ran on to its end";
  }
}

TEST(FirstToEnd, AParkedValueLandsWhenItsOperationWins) {
  Runtime runtime{RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
  auto slow = std::make_shared<std::atomic<bool>>(false);
  auto run = [&]() -> asio::awaitable<int> {
    std::optional<int> parked;
    // The race itself yields only an index, so park puts the operation's result into the local,
    // which must outlive the race.
    auto race = first_to_end(park(parked_value(10ms), parked), after(10s, false, slow));
    const std::size_t first = co_await std::move(race);
    // The optional is read only when its operation won. A win by the other gives -1, which cannot
    // be taken for the 42.
    co_return first == 0 ? *parked : -1;
  };
  auto raced = asio::co_spawn(runtime.executor(), run(), asio::use_future);
  ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 42);
  EXPECT_FALSE(slow->load());
}

}  // namespace
}  // namespace orvane::cortex::runtime
