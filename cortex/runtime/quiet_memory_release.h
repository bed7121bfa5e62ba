#pragma once

// Gives the heap memory that a burst of work freed back to the system once the service goes
// quiet. glibc keeps what many threads freed at once in its arenas (up to eight per core),
// so after a load the process stays near its peak while little of it is in use; malloc_trim
// hands the free pages of every arena back. Trimming under load would only make the next
// requests fault the same pages in again, so the release waits for quiet periods after a
// busy one: periods in which the process used less than a small share of one processor. It
// runs in each of the first quiet periods, so what threads free as they leave (the blocking
// pool's idle ones, 10 s after their last job) is given back too.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::cortex::runtime {

struct QuietReleaseOptions {
  std::chrono::milliseconds period{1000};
  // Less than this share of one processor over a period is quiet.
  double quiet_cpu_share = 0.05;
  // Releases in a stretch of quiet: one in each of its first periods.
  int quiet_releases = 20;
};

// The decision apart from clocks: fed the process's CPU time once a period, says when to
// release. Start-up counts as busy, so the first quiet periods release its leftovers.
class QuietDetector {
 public:
  explicit QuietDetector(const QuietReleaseOptions& options);

  // True when the period that ends now was quiet and is among the first `quiet_releases`
  // quiet ones since the last busy period.
  bool period_ended(std::chrono::nanoseconds process_cpu_time);

 private:
  std::chrono::nanoseconds quiet_budget_;
  int quiet_releases_;
  int releases_left_;
  std::optional<std::chrono::nanoseconds> last_;
};

// CPU time the process has used so far, every thread together.
std::chrono::nanoseconds process_cpu_time();
// Returns the free pages of every heap arena to the system.
void release_free_heap();

// glibc's default: an arena for each thread that allocates while the others hold theirs, up to
// eight per core. What a load frees is then scattered over so many arenas that much of it
// never forms whole free pages to give back; a few arenas cost no measurable throughput here.
inline constexpr int kHeapArenas = 4;

// Caps the heap arenas; call before other threads start.
void limit_heap_arenas(int arenas = kHeapArenas);

// By default glibc maps every block above a threshold (128 KiB at first) afresh and unmaps it
// when freed, and gives the top of a heap back as soon as a little is free there. A request
// path handles blocks of that size on every call (received images, model inputs and outputs),
// so each call faulted their pages in again: on a virtual machine that cost more processor
// time per image than the model itself in some runs, and made it erratic. Blocks up to this
// size come from the heap instead, and freed memory stays with the process until the quiet
// release gives it back, which trims whatever the thresholds are.
inline constexpr int kHeapBlockMapThreshold = 32 << 20;
inline constexpr int kHeapTrimThreshold = 1 << 30;
inline constexpr int kHeapTopPad = 64 << 20;

// Applies the three settings above; call before other threads start.
void keep_freed_heap_until_quiet();

// The service's heap: the arena cap and the settings above. The service calls it first thing,
// and so do the benchmarks that measure against it, before other threads start.
void set_up_service_heap();

// A thread that runs the detector every period and releases when it says so; stopped and
// joined with the object.
class QuietMemoryRelease {
 public:
  explicit QuietMemoryRelease(QuietReleaseOptions options = {},
                              std::function<std::chrono::nanoseconds()> cpu_time = process_cpu_time,
                              std::function<void()> release = release_free_heap);
  ~QuietMemoryRelease();
  QuietMemoryRelease(const QuietMemoryRelease&) = delete;
  QuietMemoryRelease& operator=(const QuietMemoryRelease&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvane::cortex::runtime
