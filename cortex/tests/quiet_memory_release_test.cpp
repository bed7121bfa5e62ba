#include "runtime/quiet_memory_release.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex {
namespace {

using namespace std::chrono_literals;

struct DetectorCase {
  const char* name;
  std::vector<std::chrono::milliseconds> cpu_per_period;  // after the first reading
  std::vector<bool> releases;
};

class QuietDetectorTest : public ::testing::TestWithParam<DetectorCase> {};

// Periods of one second: less than 50 ms of CPU in one is quiet; two releases a stretch.
TEST_P(QuietDetectorTest, ReleasesInTheFirstQuietPeriodsAfterABusyOne) {
  runtime::QuietDetector detector(runtime::QuietReleaseOptions{1000ms, 0.05, 2});
  std::chrono::nanoseconds cpu = 3s;  // what start-up used before the first reading
  EXPECT_FALSE(detector.period_ended(cpu)) << "the first reading only starts a period";
  std::vector<bool> releases;
  for (auto used : GetParam().cpu_per_period) {
    cpu += used;
    releases.push_back(detector.period_ended(cpu));
  }
  EXPECT_EQ(releases, GetParam().releases);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, QuietDetectorTest,
    ::testing::Values(DetectorCase{"StartUpLeftoversGoInTheFirstQuietPeriods",
                                   {0ms, 0ms, 0ms, 10ms},
                                   {true, true, false, false}},
                      DetectorCase{
                          "NothingWhileBusy", {900ms, 4000ms, 50ms}, {false, false, false}},
                      DetectorCase{"AfterEachLoad",
                                   {0ms, 0ms, 2000ms, 49ms, 0ms, 0ms, 800ms, 1ms},
                                   {true, true, false, true, true, false, false, true}},
                      DetectorCase{"JustBelowTheShareIsQuiet", {60ms, 49ms}, {false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuietMemoryReleaseTest, ReleasesFromItsThreadAndStopsWithTheObject) {
  std::atomic<int> releases{0};
  {
    runtime::QuietMemoryRelease release(
        runtime::QuietReleaseOptions{5ms, 0.05, 3}, [] { return 0ns; }, [&] { ++releases; });
    for (int i = 0; i < 400 && releases < 3; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(releases.load(), 3) << "one quiet stretch after start-up: its first three periods";
}

// The heaps glibc lists: the main arena and every one a thread took.
int heap_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int count = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++count;
  }
  return count;
}

// In a child process, as the cap holds for the whole process; arenas taken before the cap
// stay.
TEST(HeapArenasTest, ThreadsAllocatingAtOnceTakeNoArenaBeyondTheCap) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int before = heap_arenas();
    runtime::limit_heap_arenas(2);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&go] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 20000; ++i) std::free(std::malloc(64 + i % 4096));
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    ::_exit(heap_arenas() <= std::max(before, 2) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A block of a size the service handles on every call comes from the heap, stays there when
// freed, and the quiet release gives it back. In a child, as the settings hold for the process.
TEST(HeapSettingsTest, LargeBlocksStayOnTheHeapUntilTheQuietRelease) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    runtime::keep_freed_heap_until_quiet();
    constexpr std::size_t kBlock = std::size_t{8} << 20;
    // Blocks the process mapped before (long-lived ones of other parts) are not this one.
    const auto before = ::mallinfo2();
    auto* block = static_cast<char*>(std::malloc(kBlock));
    if (block == nullptr) ::_exit(2);
    std::fill(block, block + kBlock, '\1');
    const auto held = ::mallinfo2();
    std::free(block);
    const auto freed = ::mallinfo2();
    runtime::release_free_heap();
    const auto released = ::mallinfo2();
    const bool on_heap = held.hblkhd == before.hblkhd && held.uordblks >= before.uordblks + kBlock;
    const bool kept = freed.arena >= held.arena;
    const bool given_back = released.arena + kBlock <= freed.arena;
    ::_exit(on_heap ? (kept ? (given_back ? 0 : 5) : 4) : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: no memory, 3: the block was mapped apart, 4: freeing it trimmed the heap, "
         "5: the release kept it";
}

}  // namespace
}  // namespace orvane::cortex
