/*
 * Checks a slot that loads its session when a request needs it, drops it as an idle policy says,
 * and reports whether it is loaded and how long it has gone unused. Tests send work through
 * with_session, move a fake clock by hand, call unload_if_idle, then compare slot_residency_status
 * and the log with exact values. The session carries the number of the load that made it and the
 * work returns that number as a row, so a row shows whether a request reused a session or loaded a
 * new one. The later tests turn to the slot's lock: real threads, poisoning by exceptions, holds
 * passed between threads, and waiters that are cancelled.
 */
#include "service/embedding/encoder_residency.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::service::embedding {
namespace {

using namespace std::chrono_literals;
using logging::LogCapture;
using testing::FakeClock;

struct FakeSession {
  int generation;
};

using Rows = std::vector<Embedding>;

// A slot whose loader counts its calls and can be told to fail or to take time.
struct SlotFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Counts loads that succeeded. It is a plain int, so the threaded test relies on the slot
  // running its loader under the lock.
  int loads = 0;
  bool fail_load = false;
  // How far the loader moves the clock, which is the load time the slot then measures and logs.
  std::chrono::nanoseconds load_time{0};

  // Captures this, so the fixture must outlive the slot and stay where it is. Changes to fail_load
  // or load_time after the slot is built take effect at the next load.
  EncoderSlot<FakeSession>::Loader loader() {
    return [this]() -> base::Result<FakeSession> {
      // Fails before the clock or the counter moves, so a failed load takes no time and uses up no
      // generation.
      if (fail_load) return base::make_error("model file vanished");
      clock->advance(load_time);
      return FakeSession{++loads};
    };
  }
  EncoderSlot<FakeSession> text(IdleUnload policy) {
    return EncoderSlot<FakeSession>::text("cpu", policy, loader(), clock);
  }
};

base::Result<Rows> ok_work(FakeSession& session) {
  return Rows{{static_cast<float>(session.generation)}};
}

// Returns its error instead of throwing it. The slot survives a returned error, while an exception
// poisons it.
base::Result<Rows> failing_work(FakeSession&) {
  return base::make_error("failed to run text ONNX model: bad");
}

TEST(IdleUnload, FromSecondsMapsEachRange) {
  EXPECT_EQ(*IdleUnload::from_seconds(-1), IdleUnload::never());
  EXPECT_EQ(*IdleUnload::from_seconds(0), IdleUnload::after_each_request());
  EXPECT_EQ(IdleUnload::from_seconds(1)->kind(), IdleUnload::Kind::AfterIdle);
  EXPECT_EQ(IdleUnload::from_seconds(1)->limit_seconds(), 1);
  EXPECT_EQ(IdleUnload::from_seconds(300)->limit_seconds(), 300);
  // The refused range at both ends: the first value below -1 and the lowest the type can hold.
  for (const std::int64_t bad : {std::int64_t{-2}, std::numeric_limits<std::int64_t>::min()}) {
    auto policy = IdleUnload::from_seconds(bad);
    ASSERT_FALSE(policy.ok());
    EXPECT_EQ(policy.error().message,
              "idle unload time must be -1, 0, or positive, got " + std::to_string(bad));
  }
}

TEST(IdleUnload, ExceededOnlyWhenStrictlyLongerThanTheLimit) {
  const auto limit = IdleUnload::after_idle(300);
  EXPECT_FALSE(limit.exceeded_by(300s));
  EXPECT_TRUE(limit.exceeded_by(300s + 1ns));
  EXPECT_FALSE(limit.exceeded_by(299s + 999'999'999ns));
  // A huge limit never overflows into a false "exceeded".
  const auto huge = IdleUnload::after_idle(std::numeric_limits<std::int64_t>::max());
  // The longest duration in nanoseconds is about 9.2e9 seconds, far below this limit of about
  // 9.2e18 seconds. Turning the limit into nanoseconds would overflow, so the comparison has to
  // avoid that.
  EXPECT_FALSE(huge.exceeded_by(std::chrono::nanoseconds::max()));
}

TEST(EncoderSlot, StartsUnloadedWithNoIdleTime) {
  SlotFixture f;
  const auto policy = IdleUnload::after_idle(60);
  const auto text = EncoderSlot<FakeSession>::text("cpu", policy, f.loader(), f.clock);
  const auto image = EncoderSlot<FakeSession>::image("directml:1", policy, f.loader(), f.clock);
  const auto multimodal =
      EncoderSlot<FakeSession>::multimodal("directml", policy, f.loader(), f.clock);
  // An hour passes, yet each slot reports 0 ms idle: idle time counts from a request, and there
  // has been none.
  f.clock->advance(1h);
  EXPECT_EQ(slot_residency_status(text), (EncoderResidencyStatus{"text", false, "cpu", 0}));
  EXPECT_EQ(slot_residency_status(image),
            (EncoderResidencyStatus{"image", false, "directml:1", 0}));
  EXPECT_EQ(slot_residency_status(multimodal),
            (EncoderResidencyStatus{"multimodal", false, "directml", 0}));
  // Building a slot and reading its status do not run the loader.
  EXPECT_EQ(f.loads, 0);
}

TEST(EncoderSlot, IdleSweepKeepsExactlyTheLimitAndDropsOneNanosecondMore) {
  SlotFixture f;
  f.load_time = 1500ms;
  auto slot = f.text(IdleUnload::after_idle(300));
  LogCapture log;

  auto rows = slot.with_session(ok_work);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (Rows{{1.0f}}));

  // The last use is stamped after the load, so the 1500 ms spent loading are not part of the idle
  // time: 300 s later it reads exactly 300000 ms.
  f.clock->advance(300s);
  unload_if_idle(slot);
  EXPECT_EQ(slot_residency_status(slot), (EncoderResidencyStatus{"text", true, "cpu", 300000}));

  f.clock->advance(1ns);
  unload_if_idle(slot);
  // The idle time is now 300 s and 1 ns. That is over the limit, but it still reads 300000 because
  // the status drops fractions of a millisecond.
  EXPECT_EQ(slot_residency_status(slot), (EncoderResidencyStatus{"text", false, "cpu", 300000}));
  unload_if_idle(slot);  // nothing left to drop, nothing logged

  // Idle time keeps counting from the last request after the unload.
  f.clock->advance(5s);
  EXPECT_EQ(slot_residency_status(slot).idle_ms, 305000u);

  // The next request loads again.
  rows = slot.with_session(ok_work);
  EXPECT_EQ(*rows, (Rows{{2.0f}}));
  EXPECT_EQ(f.loads, 2);
  // The whole list is compared, so a second unload line from the repeated sweep would fail here.
  EXPECT_EQ(log.messages_for(kEncoderResidencyTarget), (std::vector<std::string>{
                                                           "loaded text encoder on cpu in 1500 ms",
                                                           "unloaded text encoder after 300 s idle",
                                                           "loaded text encoder on cpu in 1500 ms",
                                                       }));
  for (const auto& line : log.events_for(kEncoderResidencyTarget))
    EXPECT_EQ(line.level, spdlog::level::info);
}

TEST(EncoderSlot, IdleSecondsInTheLogAreTheMeasuredTimeTruncated) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::after_idle(10));
  LogCapture log;
  ASSERT_TRUE(slot.with_session(ok_work).ok());
  // 42.999 s is past the 10 s limit and is logged as 42: neither rounded up to 43 nor replaced by
  // the limit.
  f.clock->advance(42s + 999ms);
  unload_if_idle(slot);
  EXPECT_EQ(log.messages_for(kEncoderResidencyTarget).back(),
            "unloaded text encoder after 42 s idle");
}

// No sweep is called here: with_session itself drops the session before it returns, so request 2
// gets generation 2. Idle time still counts from the end of the request.
TEST(EncoderSlot, AfterEachRequestUnloadsAtTheEndOfEveryRequest) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::after_each_request());
  LogCapture log;

  for (int request = 1; request <= 2; ++request) {
    auto rows = slot.with_session(ok_work);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, (Rows{{static_cast<float>(request)}}));
    EXPECT_FALSE(slot_residency_status(slot).loaded);
    f.clock->advance(2500ms);
    EXPECT_EQ(slot_residency_status(slot).idle_ms, 2500u);
  }
  EXPECT_EQ(log.messages_for(kEncoderResidencyTarget),
            (std::vector<std::string>{
                "loaded text encoder on cpu in 0 ms",
                "unloaded text encoder after the request",
                "loaded text encoder on cpu in 0 ms",
                "unloaded text encoder after the request",
            }));
}

TEST(EncoderSlot, FailedWorkStillStampsAndUnloads) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::after_each_request());
  LogCapture log;
  // Time before the request must not count. The 7 ms read below can come only from a stamp made
  // when the failed work ended; with no stamp the slot would still report 0.
  f.clock->advance(10s);

  auto rows = slot.with_session(failing_work);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message, "failed to run text ONNX model: bad");
  f.clock->advance(7ms);
  EXPECT_EQ(slot_residency_status(slot), (EncoderResidencyStatus{"text", false, "cpu", 7}));
  EXPECT_EQ(log.messages_for(kEncoderResidencyTarget).back(),
            "unloaded text encoder after the request");
  // The failure did not disable the encoder.
  EXPECT_TRUE(slot.with_session(ok_work).ok());
}

TEST(EncoderSlot, FailedLoadLeavesTheSlotAsItWas) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::after_idle(60));
  ASSERT_TRUE(slot.with_session(ok_work).ok());
  // One second over the limit of 60, so the sweep drops the session and the next request has to
  // load.
  f.clock->advance(61s);
  unload_if_idle(slot);
  f.clock->advance(1s);

  // Capture starts after the first load and unload, so an empty log means that the failed load
  // wrote nothing.
  LogCapture log;
  f.fail_load = true;
  bool work_ran = false;
  auto rows = slot.with_session([&](FakeSession& s) {
    work_ran = true;
    return ok_work(s);
  });
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message, "model file vanished");
  EXPECT_FALSE(work_ran);
  EXPECT_TRUE(log.messages_for(kEncoderResidencyTarget).empty());
  // The last use is still the first request's.
  EXPECT_EQ(slot_residency_status(slot), (EncoderResidencyStatus{"text", false, "cpu", 62000}));

  // The next request tries the loader again.
  f.fail_load = false;
  // Generation 2, not 3: the failed attempt did not count as a load.
  EXPECT_EQ(*slot.with_session(ok_work), (Rows{{2.0f}}));
}

TEST(EncoderSlot, NeverPolicyIsNotTouchedBySweeps) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::never());
  ASSERT_TRUE(slot.with_session(ok_work).ok());
  f.clock->advance(24h * 365 * 10);
  unload_if_idle(slot);
  EXPECT_TRUE(slot_residency_status(slot).loaded);
  // Generation 1 again: the session of the first request was reused after ten years of fake time.
  EXPECT_EQ(*slot.with_session(ok_work), (Rows{{1.0f}}));
  EXPECT_EQ(f.loads, 1);
}

TEST(EncoderSlot, LastUseInTheFutureCountsAsNoIdleTime) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::after_idle(1));
  ASSERT_TRUE(slot.with_session(ok_work).ok());
  // The clock now stands 10 s before the last use. The difference is taken as zero, so the sweep
  // keeps the session and the status shows no negative or wrapped time.
  f.clock->advance(-10s);
  unload_if_idle(slot);
  EXPECT_EQ(slot_residency_status(slot), (EncoderResidencyStatus{"text", true, "cpu", 0}));
}

TEST(EncoderSlot, RequestsSweepsAndStatusReadsOfOneSlotRunOneAtATime) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::after_idle(1));
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto rows = slot.with_session([&](FakeSession& s) {
          // fetch_add returns the count before it adds, so anything but 0 means another thread is
          // inside the work. The yield below gives other threads a chance to get in if the lock
          // let them.
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::yield();
          inside.fetch_sub(1);
          return ok_work(s);
        });
        EXPECT_TRUE(rows.ok());
        // Two seconds exceed the limit of 1 s, so sweeps really unload between requests and loads
        // mix with the other calls.
        f.clock->advance(2s);
        unload_if_idle(slot);
        (void)slot_residency_status(slot);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // How often the session was reloaded depends on how the threads interleave, so the only sure
  // bound is one load. The counter is read after the joins.
  EXPECT_GE(f.loads, 1);
}

TEST(EncoderSlot, AnEscapingFailurePoisonsTheSlotForGood) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::after_idle(1));
  ASSERT_TRUE(slot.with_session(ok_work).ok());
  // The exception reaches the caller unchanged; the poisoning shows from the next request on, as a
  // returned error.
  EXPECT_THROW(slot.with_session([](FakeSession&) -> base::Result<Rows> {
    throw std::runtime_error("unexpected");
  }),
               std::runtime_error);

  LogCapture log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rows = slot.with_session(ok_work);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message,
              "text encoder lock poisoned: poisoned lock: another task failed inside");
  }
  // The slot still holds its session, but reports itself unloaded and sweeps skip it.
  f.clock->advance(1h);
  unload_if_idle(slot);
  // Idle time reads 0 although an hour has passed since a request: a poisoned slot reports default
  // values, not its real state.
  EXPECT_EQ(slot_residency_status(slot), (EncoderResidencyStatus{"text", false, "cpu", 0}));
  EXPECT_TRUE(log.messages_for(kEncoderResidencyTarget).empty());
}

// The fixture's loader returns its errors, so this test needs one that throws. The second request
// gets the poison error rather than another bad_alloc, which shows that the loader is not run
// again.
TEST(EncoderSlot, ALoaderThatThrowsPoisonsTheSlot) {
  auto clock = std::make_shared<FakeClock>();
  auto slot = EncoderSlot<FakeSession>::image(
      "cpu", IdleUnload::never(), []() -> base::Result<FakeSession> { throw std::bad_alloc(); },
      clock);
  EXPECT_THROW(slot.with_session(ok_work), std::bad_alloc);
  auto rows = slot.with_session(ok_work);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message,
            "image encoder lock poisoned: poisoned lock: another task failed inside");
}

TEST(EncoderSlot, AHoldHandedToAnotherThreadCarriesItsWorkThere) {
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 1}};
  SlotFixture f;
  auto slot = f.text(IdleUnload::never());
  // Takes the slot's lock for this test, so any with_session that does not know of this hold must
  // wait.
  auto hold = runtime.block_on(slot.hold());
  ASSERT_TRUE(hold);
  EXPECT_TRUE(slot.lock().writer_inside());

  auto carried = std::async(std::launch::async, [&] {
    // While this object lives, with_session on this thread works under the hold it was given
    // instead of waiting for the lock. Without it the job would wait for a hold that the test
    // releases only later.
    EnteredEncoderHold entered(hold);
    return slot.with_session(ok_work);
  });
  ASSERT_EQ(carried.wait_for(5s), std::future_status::ready) << "the job waited for its own hold";
  EXPECT_EQ(*carried.get(), (Rows{{1.0f}}));

  // Work that was handed no hold waits for the lock on its own thread.
  auto waiting = std::async(std::launch::async, [&] { return slot.with_session(ok_work); });
  // A timeout is the expected result: the finished job left the hold in place, so the lock stays
  // taken until the release below.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  hold.release();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ok());
}

TEST(EncoderSlot, StatusAndSweepsDoNotWaitForALoadInProgress) {
  SlotFixture f;
  // The first promise tells the test that the loader has been entered; the second keeps it there
  // until the test lets go. A promise can be set once, so this loader must run no more than once.
  std::promise<void> loading;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto slot = EncoderSlot<FakeSession>::text(
      "cpu", IdleUnload::after_idle(1),
      [&]() -> base::Result<FakeSession> {
        loading.set_value();
        released.wait();
        return FakeSession{1};
      },
      f.clock);
  auto user = std::async(std::launch::async, [&] { return slot.with_session(ok_work); });
  loading.get_future().wait();

  auto reads = std::async(std::launch::async, [&] {
    // Time moves far past the 1 s limit during the load, but the sweep finds no session to drop.
    // The status reports 0 ms because no request has finished yet.
    f.clock->advance(1h);
    unload_if_idle(slot);
    return slot_residency_status(slot);
  });
  ASSERT_EQ(reads.wait_for(5s), std::future_status::ready) << "a read waited for the load";
  EXPECT_EQ(reads.get(), (EncoderResidencyStatus{"text", false, "cpu", 0}));

  // Must come before user.get(), which would otherwise wait forever for the blocked loader.
  release.set_value();
  ASSERT_TRUE(user.get().ok());
  EXPECT_TRUE(slot_residency_status(slot).loaded);
}

// Waiters for a held slot are parked completions on one thread; those that give up leave the
// queue, and the slot passes to the next that stayed.
TEST(EncoderSlot, HoldWaitersHoldNoThreadAndLeaveWhenTheyGiveUp) {
  SlotFixture f;
  auto slot = f.text(IdleUnload::never());
  asio::io_context context;
  constexpr int kWaiters = 100;
  struct Waiter {
    asio::cancellation_signal leave;
    bool done = false;
    bool held = false;
    runtime::AsyncRwLock::Hold hold;
  };
  // Each waiter is on the heap because its handler and its cancellation slot refer to it by
  // address, which must not change as the vector grows.
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    auto& w = *waiters.emplace_back(std::make_unique<Waiter>());
    asio::co_spawn(context, slot.hold(),
                   asio::bind_cancellation_slot(
                       w.leave.slot(), [&w](std::exception_ptr, runtime::AsyncRwLock::Hold hold) {
                         w.done = true;
                         w.held = static_cast<bool>(hold);
                         // Moved into the waiter so that the hold outlives this handler and the
                         // slot stays taken until the test releases it.
                         w.hold = std::move(hold);
                       }));
  }
  // Runs what is ready and returns without blocking: waiter 0 gets the slot and the other 99 are
  // left suspended in the queue.
  context.poll();
  ASSERT_TRUE(waiters[0]->held);
  EXPECT_EQ(slot.lock().waiting_count(), static_cast<std::size_t>(kWaiters - 1));

  // Cancels waiters 1 to 98, which leaves waiter 0 holding the slot and waiter 99 in the queue.
  // The next poll is needed for their completions to run.
  for (int i = 1; i < kWaiters - 1; ++i)
    waiters[static_cast<std::size_t>(i)]->leave.emit(asio::cancellation_type::all);
  context.poll();
  EXPECT_EQ(slot.lock().waiting_count(), 1U);
  for (int i = 1; i < kWaiters - 1; ++i) {
    EXPECT_TRUE(waiters[static_cast<std::size_t>(i)]->done);
    // A waiter that gave up still completes, but with an empty hold.
    EXPECT_FALSE(waiters[static_cast<std::size_t>(i)]->held);
  }
  waiters[0]->hold.release();
  // The release alone does not run the next waiter's handler; that happens when the context is
  // polled. The slot goes to waiter 99, past the 98 that left.
  context.poll();
  EXPECT_TRUE(waiters.back()->held);
}

}  // namespace
}  // namespace orvane::cortex::service::embedding
