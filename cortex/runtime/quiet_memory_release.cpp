/*
 * A background thread samples the process's CPU time and calls a release function after quiet
 * periods, while separate functions set the glibc malloc options for the heap. The detector turns
 * successive CPU totals into differences and lives on that thread's stack, so it needs no lock.
 * The destructor sets the stop flag under the mutex, wakes the thread and joins it.
 */
#include "runtime/quiet_memory_release.h"

#include <malloc.h>
#include <time.h>

namespace orvane::cortex::runtime {

// With the defaults, 1,000,000,000 ns times 0.05 gives a budget of 50 ms of CPU time per period.
QuietDetector::QuietDetector(const QuietReleaseOptions& options)
    : quiet_budget_(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double, std::nano>(
              std::chrono::nanoseconds(options.period).count() * options.quiet_cpu_share))),
      quiet_releases_(options.quiet_releases),
      releases_left_(options.quiet_releases) {}

bool QuietDetector::period_ended(std::chrono::nanoseconds process_cpu_time) {
  const auto previous = last_;
  last_ = process_cpu_time;
  // The first sample only sets the baseline, since there is no earlier total to subtract.
  if (!previous) return false;
  // Using exactly the budget counts as busy, and a busy period refills the releases.
  if (process_cpu_time - *previous >= quiet_budget_) {
    releases_left_ = quiet_releases_;
    return false;
  }
  if (releases_left_ == 0) return false;
  --releases_left_;
  return true;
}

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void release_free_heap() { ::malloc_trim(0); }

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void keep_freed_heap_until_quiet() {
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  ::mallopt(M_TOP_PAD, kHeapTopPad);
}

void set_up_service_heap() {
  limit_heap_arenas();
  keep_freed_heap_until_quiet();
}

QuietMemoryRelease::QuietMemoryRelease(QuietReleaseOptions options,
                                       std::function<std::chrono::nanoseconds()> cpu_time,
                                       std::function<void()> release) {
  thread_ =
      std::thread([this, options, cpu_time = std::move(cpu_time), release = std::move(release)] {
        QuietDetector detector(options);
        std::unique_lock lock(mutex_);
        for (;;) {
          // The mutex is held here, so destruction waits for a release in progress.
          if (detector.period_ended(cpu_time())) release();
          // The predicate is tested before sleeping, so a stop set during the release is not
          // missed.
          if (wake_.wait_for(lock, options.period, [this] { return stop_; })) return;
        }
      });
}

QuietMemoryRelease::~QuietMemoryRelease() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace orvane::cortex::runtime
