/*
 * Follows tasks through the registry: register_task gives each one a registration with its own
 * receiver, cancel signals the receivers under an id and drops their entries, and the end of a
 * registration removes just its own entry. The first tests do this on one thread and read the
 * receiver's status directly. The later ones let a coroutine be abandoned in mid-wait, and let
 * many threads register, cancel and unregister at once, then check that no entry is left.
 */
#include "service/ai_runtime/cancellation_registry.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace orvane::cortex::service::ai_runtime {
namespace {

using namespace std::chrono_literals;
using runtime::oneshot::Status;

TEST(CancellationRegistry, CancelSignalsARegisteredTaskOnce) {
  CancellationRegistry registry;
  EXPECT_FALSE(registry.cancel("never-registered"));
  auto task = registry.register_task("req-1");
  EXPECT_EQ(task.receiver().status(), Status::pending);
  EXPECT_TRUE(registry.cancel("req-1"));
  EXPECT_EQ(task.receiver().status(), Status::ready) << "a cancel is a signal, not a closure";
  // The task is still alive here, but the first cancel took its entry out of the table, so there
  // is nothing left to signal.
  EXPECT_FALSE(registry.cancel("req-1"));
}

TEST(CancellationRegistry, AnEndedTaskCanNoLongerBeCancelled) {
  CancellationRegistry registry;
  { auto task = registry.register_task("req-1"); }
  // The registration was destroyed at the closing brace above, and that alone removed its entry.
  EXPECT_EQ(registry.registered("req-1"), 0u);
  EXPECT_FALSE(registry.cancel("req-1"));

  auto task = registry.register_task("req-2");
  // The destructor still runs at the end of the test, so removal has to cope with an entry that is
  // already gone.
  task.unregister();
  task.unregister();  // a second call changes nothing
  EXPECT_FALSE(registry.cancel("req-2"));
}

TEST(CancellationRegistry, TasksSharingAnIdLeaveEachOtherAlone) {
  // An empty id is a key like any other, so unnamed tasks share it under the same rules.
  for (const char* id : {"", "shared"}) {
    CancellationRegistry registry;
    // Held in an optional so that it can be destroyed before second, which stays registered.
    std::optional<CancellationRegistration> first = registry.register_task(id);
    auto second = registry.register_task(id);
    EXPECT_EQ(first->receiver().status(), Status::pending)
        << "the second registration closed the first";
    EXPECT_EQ(registry.registered(id), 2u);

    first.reset();  // the first task ends: only its own entry goes
    EXPECT_EQ(second.receiver().status(), Status::pending) << "id '" << id << "'";
    EXPECT_EQ(registry.registered(id), 1u);
    EXPECT_TRUE(registry.cancel(id));
    EXPECT_EQ(second.receiver().status(), Status::ready);
  }
}

TEST(CancellationRegistry, CancelSignalsEveryLiveTaskUnderTheId) {
  CancellationRegistry registry;
  auto a = registry.register_task("batch");
  auto b = registry.register_task("batch");
  auto other = registry.register_task("other");
  EXPECT_TRUE(registry.cancel("batch"));
  EXPECT_EQ(a.receiver().status(), Status::ready);
  EXPECT_EQ(b.receiver().status(), Status::ready);
  EXPECT_EQ(other.receiver().status(), Status::pending);
  EXPECT_EQ(registry.registered("batch"), 0u);
  EXPECT_FALSE(registry.cancel("batch"));
}

TEST(CancellationRegistry, AnAbandonedTaskStillUnregisters) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  CancellationRegistry registry;
  std::atomic<bool> waiting{false};
  // The coroutine reaches its captures through this lambda object, so the lambda needs a name and
  // must outlive the coroutine; a temporary would leave them dangling.
  auto handler = [&]() -> asio::awaitable<void> {
    auto task = registry.register_task("dropped-call");
    // Far longer than the test, so only a cancellation can end the wait.
    asio::steady_timer provider_call(co_await asio::this_coro::executor, 1h);
    // Set after the registration, so once the test sees it the count under the id is already 1.
    waiting = true;
    co_await (task.receiver().async_wait(asio::use_awaitable) ||
              provider_call.async_wait(asio::use_awaitable));
  };
  asio::cancellation_signal client_gone;
  std::promise<void> ended;
  asio::co_spawn(rt.executor(), handler(),
                 asio::bind_cancellation_slot(client_gone.slot(),
                                              [&](std::exception_ptr) { ended.set_value(); }));
  while (!waiting) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(registry.registered("dropped-call"), 1u);
  asio::post(rt.executor(), [&] { client_gone.emit(asio::cancellation_type::terminal); });
  // The completion handler runs after the coroutine has ended and destroyed its locals, task among
  // them. The time limit turns a lost cancellation into a failure instead of an endless wait.
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(registry.registered("dropped-call"), 0u);
  EXPECT_FALSE(registry.cancel("dropped-call"));
}

TEST(CancellationRegistry, ConcurrentTasksUnderOneIdAreAllCancelledAndNoneLeftBehind) {
  constexpr int kTasks = 16;
  CancellationRegistry registry;
  std::atomic<int> signalled{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      auto task = registry.register_task("same");
      // A task that misses the signal gives up after 5 seconds and is not counted, so the
      // comparison with kTasks fails.
      if (task.receiver().wait_for(5s) == Status::ready) ++signalled;
    });
  }
  // The cancel reaches only tasks already in the table, so all 16 must be registered before it is
  // sent.
  while (registry.registered("same") < static_cast<std::size_t>(kTasks))
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(registry.cancel("same"));
  for (auto& t : tasks) t.join();
  EXPECT_EQ(signalled, kTasks);

  // Churn: registrations and unregistrations racing with cancels leave an empty table.
  std::vector<std::thread> churn;
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!stop) registry.cancel("churn");
  });
  for (int t = 0; t < 8; ++t) {
    churn.emplace_back([&] {
      // The registration ends with its iteration, so 8 threads make 16,000 register and unregister
      // pairs, and a cancel may take an entry before its owner does.
      for (int i = 0; i < 2000; ++i) auto task = registry.register_task("churn");
    });
  }
  for (auto& t : churn) t.join();
  // Set only after the churn threads are joined, so cancels keep racing with them to the last
  // registration.
  stop = true;
  canceller.join();
  EXPECT_EQ(registry.registered("churn"), 0u);
}

}  // namespace
}  // namespace orvane::cortex::service::ai_runtime
