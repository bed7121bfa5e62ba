/*
 * Exercises PoisonableMutex through the guard that lock() returns. An exception that ends a
 * holder's scope makes later lock() calls throw LockPoisoned, while an exception already in flight
 * when the lock is taken leaves it usable. The last test has threads compete for one counter.
 */
#include "runtime/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::runtime {
namespace {

TEST(PoisonableMutex, AHolderLeavingByExceptionPoisonsItForEveryLaterUser) {
  PoisonableMutex<std::vector<int>> table("credential vault");
  table.lock()->push_back(1);
  EXPECT_FALSE(table.is_poisoned());

  EXPECT_THROW(
      {
        auto guard = table.lock();
        guard->push_back(2);
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_TRUE(table.is_poisoned());

  // Two attempts show that a refused lock() does not clear the poison: the second throws with the
  // same text as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      auto guard = table.lock();
      FAIL() << "a poisoned lock was handed out";
    } catch (const LockPoisoned& e) {
      EXPECT_STREQ(e.what(), "credential vault mutex poisoned");
    }
  }
}

TEST(PoisonableMutex, ExceptionsInFlightBeforeTakingTheLockDoNotPoisonIt) {
  PoisonableMutex<int> value("cancellation registry", 0);
  struct TakesLockDuringUnwind {
    PoisonableMutex<int>& m;
    ~TakesLockDuringUnwind() { *m.lock() += 1; }
  };
  try {
    // The destructor of user runs while runtime_error unwinds, so it takes and releases the lock
    // with an exception already in flight; value goes from 0 to 1.
    TakesLockDuringUnwind user{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 1);
}

TEST(PoisonableMutex, SerialisesHolders) {
  PoisonableMutex<long> counter("counter", 0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the statement, so the whole read, add and write is
      // done under one lock.
      for (int i = 0; i < 10000; ++i) *counter.lock() += 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock(), 40000);
}

}  // namespace
}  // namespace orvane::cortex::runtime
