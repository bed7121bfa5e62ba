// The engine's locks under failure and load: each poisoned lock fails exactly the operations
// that take it, with its own name, and a load waiting for the model set is not overtaken by
// decodes that arrive after it.

#include "engine_fixture.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/segmentation/engine_calls.h"
#include "service/segmentation/segmentation_engine.h"
#include "tests/support/busy_threads.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::service::segmentation {

// Leaves a lock poisoned the way a failing holder does: by an exception while it is held.
struct EngineLockAccess {
  template <typename Lock>
  static void poison(Lock& lock) {
    try {
      auto held = lock.lock();
      ASSERT_TRUE(held);
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  template <typename T>
  using Held = std::optional<SegResult<typename NamedSharedLock<T>::WriteGuard>>;
  template <typename T>
  static asio::awaitable<void> take(NamedSharedLock<T>& lock, Held<T>& held) {
    auto wait = lock.write();
    held.emplace(co_await std::move(wait));
  }
  template <typename T>
  static void poison(NamedSharedLock<T>& lock) {
    asio::io_context context;
    Held<T> held;
    asio::co_spawn(context, take(lock, held), asio::detached);
    context.run();
    ASSERT_TRUE(held && *held);
    try {
      const auto poison_on_throw = (*held)->poison_on_throw();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  static void poison_sessions(testing::BlockingEngine& engine) {
    poison(engine.engine().sessions_.table_);
  }
  static void poison_cache(testing::BlockingEngine& engine) {
    poison(engine.engine().image_cache_);
  }
};

namespace {

using orvane::testing::TempDir;
using testing::FakeBackend;
using testing::FakeModelSwitches;
using testing::kRed;
using testing::Picture;
using testing::write_set_files;

using Outcome = std::optional<SegmentationError>;  // nothing: the operation succeeded

template <typename T>
Outcome outcome_of(const SegResult<T>& result) {
  return result ? Outcome() : Outcome(result.error());
}

SegmentationPrompt click() { return SegmentationPrompt{{{0.5F, 0.5F, true}}, {}, std::nullopt}; }

// An engine with a set loaded from `first` and one session on the cached image "key".
struct LoadedEngine {
  LoadedEngine() {
    write_set_files(first.path());
    write_set_files(second.path());
    EXPECT_TRUE(engine.load_model_set(first.path().string(), "cpu"));
    session = engine.start_session(start_request("key"))->session_id;
  }

  static StartRequest start_request(std::string key) {
    const Picture picture(8, 6, kRed);
    return StartRequest{std::move(key), std::string(picture.pixels.begin(), picture.pixels.end()),
                        8, 6};
  }

  // `call` on the engine's runtime, as a handler would await it.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> call) {
    return asio::co_spawn(engine.runtime().executor(), std::move(call), asio::use_future);
  }

  // `count` calls made by `make(i)`, spawned together.
  template <typename Make>
  auto results_of_many(int count, Make make) {
    using Result = decltype(make(0))::value_type;
    std::vector<std::future<Result>> futures;
    for (int i = 0; i < count; ++i) futures.push_back(spawn(make(i)));
    return futures;
  }

  // Once `runs` shows that a slow model run has begun, a third into it: how many pool threads
  // are at work.
  std::size_t busy_amid_first_run(const std::atomic<int>& runs, int run_ms) {
    while (runs < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms / 3));
    // Settling may take the next third of the run, no more: once the run ends the count
    // falls whether or not waiters held threads.
    return cortex::testing::busy_threads_settled(engine.runtime().blocking_pool(), 1,
                                                 std::chrono::milliseconds(run_ms / 3));
  }

  FakeModelSwitches switches;
  testing::BlockingEngine engine{std::make_shared<FakeBackend>(switches)};
  TempDir first;
  TempDir second;
  std::string session;
};

// Every operation of the engine, in an order where those that succeed leave the later ones
// something to work on: the state-changing ones come last.
const std::vector<std::pair<std::string, std::function<Outcome(LoadedEngine&)>>>& operations() {
  static const std::vector<std::pair<std::string, std::function<Outcome(LoadedEngine&)>>> all = {
      {"status", [](LoadedEngine& e) { return outcome_of(e.engine.segmentation_status()); }},
      {"start",
       [](LoadedEngine& e) {
         return outcome_of(e.engine.start_session(LoadedEngine::start_request("other")));
       }},
      {"start cached",
       [](LoadedEngine& e) {
         return outcome_of(e.engine.start_session(StartRequest{"key", std::nullopt, 0, 0}));
       }},
      {"decode",
       [](LoadedEngine& e) { return outcome_of(e.engine.decode_prompt(e.session, click())); }},
      {"subject",
       [](LoadedEngine& e) {
         return outcome_of(e.engine.run_task(e.session, TaskMask::Subject, std::nullopt));
       }},
      {"sky",
       [](LoadedEngine& e) {
         return outcome_of(e.engine.run_task(e.session, TaskMask::Sky, std::nullopt));
       }},
      {"end", [](LoadedEngine& e) { return outcome_of(e.engine.end_session(e.session)); }},
      {"same load",
       [](LoadedEngine& e) {
         return outcome_of(e.engine.load_model_set(e.first.path().string(), "cpu"));
       }},
      {"other load",
       [](LoadedEngine& e) {
         return outcome_of(e.engine.load_model_set(e.second.path().string(), "cpu"));
       }},
      {"unload", [](LoadedEngine& e) { return outcome_of(e.engine.unload_models()); }},
  };
  return all;
}

struct PoisonCase {
  const char* lock;
  std::function<void(LoadedEngine&)> poison;
  std::set<std::string> failing;  // every other operation succeeds
};

TEST(PoisonedLocks, EachFailsTheOperationsThatTakeItWithItsName) {
  const PoisonCase cases[] = {
      // A load that throws while it holds the model set for writing: its job ends abnormally.
      // It had already ended the sessions, so ending one succeeds (as false) without the
      // model set.
      {"model set",
       [](LoadedEngine& e) {
         e.switches.load_throws = true;
         EXPECT_EQ(outcome_of(e.engine.load_model_set(e.second.path().string(), "cpu")),
                   Outcome(internal_error("segmentation task stopped: the fake model load threw")));
         e.switches.load_throws = false;
       },
       {"status", "start", "start cached", "decode", "subject", "sky", "same load", "other load",
        "unload"}},
      // The same-directory load returns before it would end the sessions.
      {"session",
       [](LoadedEngine& e) { EngineLockAccess::poison_sessions(e.engine); },
       {"status", "start", "start cached", "decode", "subject", "sky", "end", "other load",
        "unload"}},
      {"cache",
       [](LoadedEngine& e) { EngineLockAccess::poison_cache(e.engine); },
       {"status", "start", "start cached", "other load", "unload"}},
      // Only the subject result's slot of the session's image; the sky slot is another lock.
      {"image entry",
       [](LoadedEngine& e) {
         auto entry = e.engine.get_session(e.session);
         ASSERT_TRUE(entry);
         EngineLockAccess::poison((*entry)->subject_result);
       },
       {"subject"}},
  };
  for (const PoisonCase& c : cases) {
    LoadedEngine engine;
    c.poison(engine);
    for (const auto& [name, operation] : operations()) {
      SCOPED_TRACE(std::string(c.lock) + " lock, " + name);
      const Outcome outcome = operation(engine);
      if (c.failing.contains(name)) {
        EXPECT_EQ(outcome, Outcome(internal_error("segmentation " + std::string(c.lock) +
                                                  " lock poisoned")));
      } else {
        EXPECT_EQ(outcome, std::nullopt) << outcome->message;
      }
    }
  }
}

// `task` given up after `after`, as the call of a client that leaves is: true when the caller
// left before the task ended.
asio::awaitable<bool> left_after(asio::awaitable<SegResult<TaskOutcome>> task,
                                 std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  auto leaving = timer.async_wait(asio::use_awaitable);
  auto race = std::move(task) || std::move(leaving);
  auto raced = co_await std::move(race);
  co_return raced.index() == 1;
}

TEST(DepartedTasks, LeaveTheImagesResultUsableForEveryLaterTask) {
  struct Case {
    TaskMask task;
    std::atomic<int> FakeModelSwitches::*delay_ms;
  };
  const Case cases[] = {{TaskMask::Subject, &FakeModelSwitches::subject_delay_ms},
                        {TaskMask::Sky, &FakeModelSwitches::sky_delay_ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(task_mask_text(c.task));
    LoadedEngine e;
    e.switches.*c.delay_ms = 200;
    auto& pool = e.engine.runtime().blocking_pool();
    auto task = run_task(e.engine.handle(), pool, e.session, c.task, {});
    auto left = e.spawn(left_after(std::move(task), std::chrono::milliseconds(40)));
    ASSERT_EQ(left.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(left.get()) << "the caller left while the model ran";
    e.switches.*c.delay_ms = 0;

    const auto answers = [&](const std::string& session) {
      const Outcome outcome = outcome_of(e.engine.run_task(session, c.task, std::nullopt));
      EXPECT_EQ(outcome, std::nullopt) << outcome->message;
    };
    answers(e.session);
    auto cached = e.engine.start_session(StartRequest{"key", std::nullopt, 0, 0});
    ASSERT_TRUE(cached);
    answers(cached->session_id);
    EXPECT_TRUE(e.engine.end_session(e.session));
    EXPECT_TRUE(e.engine.end_session(cached->session_id));
    auto fresh = e.engine.start_session(LoadedEngine::start_request("key"));
    ASSERT_TRUE(fresh);
    answers(fresh->session_id);
  }
}

TEST(WriterFirst, ALoadIsNotOvertakenByDecodesThatArriveAfterIt) {
  constexpr int kClients = 8;
  constexpr int kDecodeMs = 20;
  LoadedEngine e;
  e.switches.decode_delay_ms = kDecodeMs;
  // Decodes run one at a time on the decoder, so with every client decoding the model set
  // always has readers inside; a load may wait only for those already in (one per client).
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!stop) EXPECT_TRUE(e.engine.decode_prompt(e.session, click()));
    });
  }
  while (e.switches.decodes < 2 * kClients)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A lock that lets readers in ahead of a waiting writer keeps this load out for as long as
  // the clients go on; they stop after three seconds at most. The same set again: the load
  // takes the model set for writing and then finds nothing to do, so the sessions stay.
  auto load = std::async(std::launch::async, [&] {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(e.engine.load_model_set(e.first.path().string(), "cpu"));
    return std::chrono::steady_clock::now() - started;
  });
  const bool loaded = load.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  stop = true;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(loaded) << "the load waited while decodes kept arriving";
  // The fake models load at once: the wait is the decodes already in, plus scheduling.
  const auto waited = load.get();
  ::testing::Test::RecordProperty(
      "load_wait_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_LT(waited, std::chrono::milliseconds(kClients * kDecodeMs + 500));
}

// A loaded engine whose load of the other directory (which ends the sessions and empties the
// cache) holds the model set until `release`.
struct HeldLoad {
  HeldLoad() {
    e.switches.load_gate = gate;
    load = e.spawn(load_model_set(engine(), pool(), e.second.path().string(), "cpu"));
    gate->wait_for_arrival();
  }
  ~HeldLoad() { gate->open(); }  // a failed check must not leave the load waiting

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> call) {
    return e.spawn(std::move(call));
  }
  SegResult<void> release() {
    gate->open();
    return load.get();
  }
  runtime::BlockingPool& pool() { return e.engine.runtime().blocking_pool(); }
  EngineHandle engine() { return e.engine.handle(); }

  LoadedEngine e;
  std::shared_ptr<testing::LoadGate> gate = std::make_shared<testing::LoadGate>();
  std::future<SegResult<void>> load;
};

TEST(ModelSetWaits, HoldNoPoolThreadAndAnswerWhatTheLoadLeft) {
  constexpr int kEach = 100;
  constexpr int kStarts = 3;
  constexpr std::size_t kWaiting = 3 * kEach + kStarts;
  HeldLoad held;
  auto& pool = held.pool();
  const auto engine = held.engine();
  const std::string session = held.e.session;

  std::vector<std::future<SegResult<SegmentationStatus>>> statuses;
  std::vector<std::future<SegResult<StartResult>>> starts;
  std::vector<std::future<SegResult<DecodeResult>>> decodes;
  std::vector<std::future<SegResult<TaskOutcome>>> tasks;
  for (int i = 0; i < kEach; ++i) {
    statuses.push_back(held.spawn(segmentation_status(engine)));
    // Fewer starts than the session limit, so that each of them meets the empty cache.
    if (i < kStarts) {
      starts.push_back(
          held.spawn(start_session(engine, pool, StartRequest{"key", std::nullopt, 0, 0})));
    }
    decodes.push_back(held.spawn(decode_prompt(engine, pool, session, click())));
    tasks.push_back(held.spawn(run_task(engine, pool, session, TaskMask::Subject, {})));
  }
  const auto& queue = engine->model_set_queue();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queue.waiting_count() < kWaiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(queue.waiting_count(), kWaiting);
  // Only the held load occupies a pool thread; the waiters are parked completions.
  EXPECT_EQ(cortex::testing::busy_threads_settled(pool, 1), 1U);

  EXPECT_TRUE(held.release());
  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(i);
    auto status = statuses[i].get();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->loaded);
    EXPECT_EQ(status->directory, held.e.second.path().string());
    EXPECT_EQ(status->session_count, 0U);
    EXPECT_EQ(status->cached_image_count, 0U);
    if (i < kStarts) {
      EXPECT_EQ(starts[i].get().error().kind, SegmentationErrorKind::ImageNotCached);
    }
    EXPECT_EQ(decodes[i].get().error().kind, SegmentationErrorKind::SessionNotFound);
    EXPECT_EQ(tasks[i].get().error().kind, SegmentationErrorKind::SessionNotFound);
  }
}

TEST(DecoderWaits, DecodesQueueForTheSharedDecoderWithoutPoolThreads) {
  constexpr int kDecodes = 6;
  constexpr int kDecodeMs = 150;
  LoadedEngine e;
  e.switches.decode_delay_ms = kDecodeMs;
  auto& pool = e.engine.runtime().blocking_pool();
  const auto started = std::chrono::steady_clock::now();
  auto decodes = e.results_of_many(
      kDecodes, [&](int) { return decode_prompt(e.engine.handle(), pool, e.session, click()); });
  // Amid the first run: it alone has a pool thread; the others wait for the decoder as
  // parked completions, where on the decoder's mutex each would hold a thread.
  EXPECT_EQ(e.busy_amid_first_run(e.switches.decodes, kDecodeMs), 1U);
  for (auto& decode : decodes) {
    ASSERT_EQ(decode.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(decode.get());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(kDecodes * kDecodeMs));
}

TEST(ResultSlotWaits, TasksForTheSameResultWaitForItWithoutPoolThreads) {
  constexpr int kTasks = 6;
  constexpr int kSubjectMs = 300;
  LoadedEngine e;
  e.switches.subject_delay_ms = kSubjectMs;
  auto& pool = e.engine.runtime().blocking_pool();
  auto tasks = e.results_of_many(kTasks, [&](int i) {
    const TaskMask task = i % 2 == 0 ? TaskMask::Subject : TaskMask::Background;
    return run_task(e.engine.handle(), pool, e.session, task, {});
  });
  // Amid the one subject run: the other tasks wait for its result slot, holding no thread.
  EXPECT_EQ(e.busy_amid_first_run(e.switches.subject_runs, kSubjectMs), 1U);
  int ran = 0;
  for (auto& task : tasks) {
    ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto outcome = task.get();
    ASSERT_TRUE(outcome);
    ran += outcome->model_ran ? 1 : 0;
  }
  EXPECT_EQ(e.switches.subject_runs, 1);
  EXPECT_EQ(ran, 1) << "one task computed the result, the others reused it";
}

TEST(ModelSetWaits, ARequestsOwnFaultIsFoundWithoutWaitingForTheLoad) {
  HeldLoad held;
  auto& pool = held.pool();
  const auto engine = held.engine();
  const std::string session = held.e.session;

  // Checked before the model set is taken, so answered while the load still holds it.
  auto start = held.spawn(start_session(engine, pool, StartRequest{"", std::nullopt, 0, 0}));
  auto decode =
      held.spawn(decode_prompt(engine, pool, session, SegmentationPrompt{{}, {}, std::nullopt}));
  auto task = held.spawn(run_task(engine, pool, session, TaskMask::Person, std::nullopt));
  auto relative = held.spawn(load_model_set(engine, pool, "relative", "cpu"));
  ASSERT_EQ(start.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(decode.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(relative.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(start.get().error(),
            invalid_input("a segmentation start request needs pixels or an image key"));
  EXPECT_EQ(decode.get().error().kind, SegmentationErrorKind::InvalidInput);
  EXPECT_EQ(task.get().error().kind, SegmentationErrorKind::InvalidInput);
  EXPECT_EQ(relative.get().error(),
            invalid_input("segmentation model directory relative is not an absolute path"));
  EXPECT_TRUE(held.release());
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
