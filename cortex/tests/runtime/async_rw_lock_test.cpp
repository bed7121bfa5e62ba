// The awaitable reader-writer lock: who enters when, in what order, how a poisoned mark
// stays, and what happens to waiters that give up or whose executor goes away.

#include "runtime/async_rw_lock.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::runtime {
namespace {

using Names = std::set<std::string>;

// Named tasks that each wait for the lock on one single-threaded io_context and keep what
// they receive, so a test can say who holds the lock after each step.
class Waiters {
 public:
  // Keeps only a reference, so the lock is declared before the Waiters in each test and is
  // destroyed after the holds kept here.
  explicit Waiters(AsyncRwLock& lock) : lock_(lock) {}

  void read(const std::string& name) { spawn(name, false); }
  void write(const std::string& name) { spawn(name, true); }

  // Runs what is ready and returns who received the lock since the last call.
  Names newly_granted() {
    // A release only schedules the next waiter's completion, so the context has to run before
    // order_ says who got in. The result is a set: the order among tasks let in by the same step
    // is not compared.
    settle();
    Names granted;
    for (const auto& name : order_) {
      if (!reported_.contains(name)) granted.insert(name);
    }
    reported_.insert(granted.begin(), granted.end());
    return granted;
  }

  // Throws for a name that has not received the lock. The released hold stays in the map.
  void release(const std::string& name) { holds_.at(name).release(); }
  AsyncRwLock::Hold& hold(const std::string& name) { return holds_.at(name); }
  asio::io_context& context() { return context_; }

  void settle() {
    // A context that ran out of work is stopped, and poll() would return at once without the
    // restart. poll() never blocks, so tasks still waiting for the lock do not hold up the test.
    context_.restart();
    context_.poll();
  }

 private:
  // `name` is taken by value so that it lives in the coroutine's frame; a reference could dangle
  // while the task waits.
  static asio::awaitable<void> take(Waiters* self, std::string name, bool exclusive) {
    auto wait = exclusive ? self->lock_.write() : self->lock_.read();
    auto hold = co_await std::move(wait);
    // emplace() leaves an existing entry alone, so a name may be used only once per Waiters, even
    // after its release.
    self->holds_.emplace(name, std::move(hold));
    self->order_.push_back(name);
  }

  // Settling right away runs the new task up to its request for the lock, so tasks queue in the
  // order in which read() and write() are called.
  void spawn(const std::string& name, bool exclusive) {
    asio::co_spawn(context_, take(this, name, exclusive), asio::detached);
    settle();
  }

  AsyncRwLock& lock_;
  asio::io_context context_;
  std::map<std::string, AsyncRwLock::Hold> holds_;
  std::vector<std::string> order_;
  Names reported_;
};

// One step of a scenario: a task arrives, or a holder lets go; then who entered.
struct Step {
  enum Kind { Read, Write, Release } kind;
  std::string name;
  // Only those let in by this step, not everyone inside at that point.
  Names entered;
};

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

TEST(AsyncRwLock, AdmitsInArrivalOrderWithWritersAheadOfLaterReaders) {
  using enum Step::Kind;
  // In the third scenario, w0 leaving admits r1 and r2 but not r3 and r4, which arrived behind w1.
  // Releasing r1 admits nobody while r2 still reads; releasing r2 lets w1 in, and only w1's
  // release admits r3 and r4.
  const Scenario scenarios[] = {
      {"readers share; a writer waits for them",
       {{Read, "r1", {"r1"}},
        {Read, "r2", {"r2"}},
        {Write, "w", {}},
        {Release, "r1", {}},
        {Release, "r2", {"w"}}}},
      {"a waiting writer keeps out readers that come after it",
       {{Read, "r1", {"r1"}},
        {Write, "w", {}},
        {Read, "r2", {}},
        {Release, "r1", {"w"}},
        {Release, "w", {"r2"}}}},
      {"after a writer, the readers at the front enter together, up to the next writer",
       {{Write, "w0", {"w0"}},
        {Read, "r1", {}},
        {Read, "r2", {}},
        {Write, "w1", {}},
        {Read, "r3", {}},
        {Read, "r4", {}},
        {Release, "w0", {"r1", "r2"}},
        {Release, "r1", {}},
        {Release, "r2", {"w1"}},
        {Release, "w1", {"r3", "r4"}}}},
      {"writers take turns in arrival order",
       {{Write, "w0", {"w0"}},
        {Write, "w1", {}},
        {Write, "w2", {}},
        {Release, "w0", {"w1"}},
        {Release, "w1", {"w2"}},
        {Release, "w2", {}},
        {Read, "r", {"r"}}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    AsyncRwLock lock;
    Waiters waiters(lock);
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.name);
      switch (step.kind) {
        case Read: waiters.read(step.name); break;
        case Write: waiters.write(step.name); break;
        case Release: waiters.release(step.name); break;
      }
      EXPECT_EQ(waiters.newly_granted(), step.entered);
    }
  }
}

TEST(AsyncRwLock, CompletesOnTheWaitersExecutorNeverInline) {
  AsyncRwLock lock;
  asio::io_context context;
  std::vector<AsyncRwLock::Hold> holds;
  // The hold is moved out of the handler to keep the lock; left in the parameter, it would be
  // given up when the handler returns.
  auto keep = [&](std::error_code ec, AsyncRwLock::Hold hold) {
    EXPECT_FALSE(ec);
    holds.push_back(std::move(hold));
  };
  // Free: still only when the waiter's context runs.
  lock.async_lock(asio::bind_executor(context, keep));
  // The lock was free, yet the handler has not run: a caller can rely on no completion from within
  // async_lock().
  EXPECT_TRUE(holds.empty());
  context.poll();
  ASSERT_EQ(holds.size(), 1U);
  EXPECT_TRUE(holds[0].exclusive());

  // Released on this thread: the next waiter gets it through its context, not here.
  lock.async_lock_shared(asio::bind_executor(context, keep));
  context.restart();
  context.poll();
  // The reader is queued behind the writer in holds[0], so running its context brings nothing.
  EXPECT_EQ(holds.size(), 1U);
  holds[0].release();
  EXPECT_EQ(holds.size(), 1U);
  // The lock passes over inside release() itself, so nobody can slip in between that and the
  // reader's completion.
  EXPECT_EQ(lock.reader_count(), 1U) << "the reader holds the lock before its completion runs";
  context.restart();
  context.poll();
  ASSERT_EQ(holds.size(), 2U);
  EXPECT_FALSE(holds[1].exclusive());
}

// Poison set by a reader is dropped with its hold. Poison set by a writer reaches the reader after
// it and also the writer after that one, so passing through the lock does not clear it.
TEST(AsyncRwLock, OnlyAWritersPoisonStaysForLaterHolders) {
  AsyncRwLock lock;
  Waiters waiters(lock);
  waiters.read("reader");
  waiters.hold("reader").poison();
  waiters.release("reader");
  waiters.write("writer");
  EXPECT_FALSE(waiters.hold("writer").poisoned()) << "a reader never poisons";
  waiters.hold("writer").poison();
  waiters.release("writer");
  for (const char* later : {"later reader", "later writer"}) {
    SCOPED_TRACE(later);
    if (std::string(later) == "later reader") {
      waiters.read(later);
    } else {
      waiters.write(later);
    }
    // Uses count() because the first call here also reports "reader" and "writer", whose grants
    // were not asked about before.
    ASSERT_EQ(waiters.newly_granted().count(later), 1U);
    EXPECT_TRUE(waiters.hold(later).poisoned());
    waiters.release(later);
  }
}

// A task that waits for the lock and can be cancelled; `alive` goes when its frame is gone.
asio::awaitable<void> wait_to_read(AsyncRwLock& lock, std::shared_ptr<int> alive, bool* received) {
  auto wait = lock.read();
  auto hold = co_await std::move(wait);
  *received = true;
  (void)alive;
}

TEST(AsyncRwLock, ACancelledWaiterLeavesTheQueueAndNeverReceivesTheLock) {
  AsyncRwLock lock;
  Waiters waiters(lock);
  waiters.write("writer");
  ASSERT_EQ(waiters.newly_granted(), Names{"writer"});

  asio::cancellation_signal cancel;
  auto alive = std::make_shared<int>(0);
  // The test keeps only a weak pointer and moves the shared one into the task, so it expires
  // exactly when the task's frame has been destroyed.
  const std::weak_ptr<int> watch = alive;
  bool received = false;
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(waiters.context(), wait_to_read(lock, std::move(alive), &received),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure) {
                   ended = failure;
                   done = true;
                 }));
  // Brings the task into the queue first; otherwise the cancellation would not meet a waiting
  // request.
  waiters.settle();
  EXPECT_EQ(lock.waiting_count(), 1U);

  // Coroutines started with co_spawn react only to terminal cancellation by default, so a weaker
  // type would have no effect here.
  cancel.emit(asio::cancellation_type::terminal);
  waiters.settle();
  EXPECT_TRUE(done);
  ASSERT_TRUE(ended);
  try {
    // The aborted wait throws inside the coroutine, and the exception reaches the completion
    // handler, here as a std::system_error.
    std::rethrow_exception(ended);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(watch.expired()) << "the abandoned task's frame is gone";
  EXPECT_EQ(lock.waiting_count(), 0U);

  waiters.release("writer");
  // Had the cancelled request still been in the queue, the release would have given it the lock
  // and "next" would not get in.
  waiters.write("next");
  EXPECT_EQ(waiters.newly_granted(), Names{"next"}) << "the lock went to nobody in between";
  EXPECT_FALSE(received);
}

// Only the waiting writer keeps "behind" out, as "inside" is a reader too. Its leaving must
// therefore admit readers by itself, with no release to trigger it.
TEST(AsyncRwLock, AWriterThatGivesUpLetsTheReadersBehindItIn) {
  AsyncRwLock lock;
  Waiters waiters(lock);
  waiters.read("inside");
  asio::cancellation_signal cancel;
  bool aborted = false;
  lock.async_lock(asio::bind_cancellation_slot(
      cancel.slot(),
      asio::bind_executor(waiters.context(), [&](std::error_code ec, AsyncRwLock::Hold hold) {
        aborted = ec == asio::error::operation_aborted;
        // An aborted request comes with an empty hold, so there is nothing to release.
        EXPECT_FALSE(hold);
      })));
  waiters.read("behind");
  EXPECT_EQ(waiters.newly_granted(), Names{"inside"});
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(waiters.newly_granted(), Names{"behind"});
  EXPECT_TRUE(aborted);
  EXPECT_EQ(lock.reader_count(), 2U);
}

TEST(AsyncRwLock, AGrantWhoseContextIsGoneIsReleased) {
  AsyncRwLock lock;
  Waiters waiters(lock);
  waiters.write("writer");
  ASSERT_EQ(waiters.newly_granted(), Names{"writer"});
  bool ran = false;
  {
    asio::io_context abandoned;
    lock.async_lock(
        asio::bind_executor(abandoned, [&](std::error_code, AsyncRwLock::Hold) { ran = true; }));
    // Grants the lock to the waiter, but the completion carrying the hold now sits in a context
    // that nobody runs. Destroying the context destroys that completion, and the hold in it gives
    // the lock back.
    waiters.release("writer");
    EXPECT_TRUE(lock.writer_inside()) << "granted, its completion not yet run";
  }  // the context goes with the completion unrun
  EXPECT_FALSE(ran);
  EXPECT_FALSE(lock.writer_inside());
  waiters.read("reader");
  EXPECT_EQ(waiters.newly_granted(), Names{"reader"});
}

TEST(AsyncRwLock, WaitersOfADestroyedLockAreAborted) {
  auto lock = std::make_unique<AsyncRwLock>();
  asio::io_context context;
  AsyncRwLock::Hold writer;
  lock->async_lock(asio::bind_executor(
      context, [&](std::error_code, AsyncRwLock::Hold hold) { writer = std::move(hold); }));
  context.poll();
  ASSERT_TRUE(writer);
  std::error_code reader_error;
  // Queued behind the writer, so it is still waiting when the lock is destroyed.
  lock->async_lock_shared(asio::bind_executor(
      context, [&](std::error_code ec, AsyncRwLock::Hold) { reader_error = ec; }));
  lock.reset();
  context.restart();
  // The abort is delivered through the waiter's context like a grant, so it shows only after this
  // poll.
  context.poll();
  EXPECT_EQ(reader_error, asio::error::operation_aborted);
  writer.release();  // the hold outlives the lock safely
}

// Many tasks on several threads: a writer is always alone, readers overlap, and every task
// gets its turn.
asio::awaitable<void> use_lock(AsyncRwLock& lock, bool exclusive, std::atomic<int>& readers,
                               std::atomic<int>& writers, std::atomic<int>& faults,
                               std::atomic<int>& finished) {
  for (int round = 0; round < 50; ++round) {
    // The hold ends with each round, so every task queues again 50 times. The counters go down
    // before that, while the lock is still held.
    auto wait = exclusive ? lock.write() : lock.read();
    auto hold = co_await std::move(wait);
    if (exclusive) {
      // fetch_add returns the count before this task, so anything but 0 means another writer is
      // inside.
      if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
      writers.fetch_sub(1);
    } else {
      readers.fetch_add(1);
      if (writers.load() != 0) ++faults;
      readers.fetch_sub(1);
    }
  }
  ++finished;
}

TEST(AsyncRwLock, KeepsWritersAloneAcrossThreads) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, faults{0}, finished{0};
  constexpr int kTasks = 32;
  std::vector<std::future<void>> tasks;
  // Every fourth task writes: 8 writers and 24 readers, with 1600 turns in all.
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(asio::co_spawn(rt.executor(),
                                   use_lock(lock, i % 4 == 0, readers, writers, faults, finished),
                                   asio::use_future));
  }
  for (auto& task : tasks) {
    // The time limit turns a waiter that is never woken into a failed assertion; get() then
    // rethrows whatever a task threw.
    ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    task.get();
  }
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(lock.reader_count(), 0U);
  EXPECT_FALSE(lock.writer_inside());
}

// For code on a thread of its own (a pool job handed no hold, an idle sweep).
TEST(AsyncRwLock, TryLockTakesOnlyAFreeLockAndABlockingWaitTakesItsTurn) {
  AsyncRwLock lock;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.exclusive());
  EXPECT_TRUE(lock.held_by(first));
  EXPECT_FALSE(lock.try_lock());

  // lock_blocking() holds up its calling thread, so it needs a thread of its own while this one
  // keeps the lock.
  auto waiting = std::async(std::launch::async, [&] { return lock.lock_blocking(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The other thread starts at an unknown moment, so the test waits, for at most five seconds,
  // until its request is in the queue.
  while (lock.waiting_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(lock.waiting_count(), 1u);
  EXPECT_FALSE(lock.try_lock()) << "a free-looking lock with a waiter was taken past it";
  first.release();
  auto second = waiting.get();
  ASSERT_TRUE(second);
  EXPECT_TRUE(lock.writer_inside());
  second.release();
  // The returned hold is a temporary, so the lock is given back at the end of this statement.
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace orvane::cortex::runtime
