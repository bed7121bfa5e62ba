// The one race with the client: whichever of the work and the departure ends first decides, a
// work that fails ends the race with its failure at once, and a departure abandons the work at
// the wait it is in.

#include "server/unless_gone.h"

#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::cortex::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sleeps `pause` on a timer, then answers `value` or throws.
asio::awaitable<int> after(std::chrono::milliseconds pause, bool fails, int value,
                           std::shared_ptr<std::atomic<bool>> finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
  finished->store(true);
  if (fails) throw std::runtime_error("work failed");
  co_return value;
}

TEST(UnlessGone, TheFirstToEndDecides) {
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1}};
  struct Case {
    const char* name;
    std::chrono::milliseconds work;   // how long the work takes
    bool fails;                       // whether it ends by throwing
    std::chrono::milliseconds leave;  // when the client leaves (negative: never)
    const char* outcome;              // "value", "failure" or "abandoned"
  };
  const std::vector<Case> cases = {
      {"answers while the client stays", 20ms, false, -1ms, "value"},
      {"fails while the client stays", 20ms, true, -1ms, "failure"},
      {"the client leaves first", 10s, false, 20ms, "abandoned"},
      {"the client left before it began", 10s, false, 0ms, "abandoned"},
      {"answers before the client leaves", 10ms, false, 2s, "value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientGone gone;
    if (c.leave == 0ms) gone.signal();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto started = Clock::now();
    auto raced =
        asio::co_spawn(asio::make_strand(runtime.executor()),
                       unless_gone(after(c.work, c.fails, 7, finished), gone), asio::use_future);
    if (c.leave > 0ms && c.leave < 1s) {
      std::this_thread::sleep_for(c.leave);
      gone.signal();
    }
    ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 2s) << "the race waited for the side that had not ended";
    const std::string outcome = [&] {
      try {
        return raced.get() == 7 ? std::string("value") : std::string("wrong value");
      } catch (const std::system_error& error) {
        return std::string(error.code() == asio::error::operation_aborted ? "abandoned" : "?");
      } catch (const std::runtime_error&) {
        return std::string("failure");
      }
    }();
    EXPECT_EQ(outcome, c.outcome);
    // An abandoned work is cancelled at its wait, never run on to its end.
    if (std::string(c.outcome) == "abandoned") {
      EXPECT_FALSE(finished->load());
    }
  }
}

}  // namespace
}  // namespace orvane::cortex::server
