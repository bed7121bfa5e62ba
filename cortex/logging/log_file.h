#pragma once

// The log file output: one file per UTC day ("orvane_cortex.log.2026-12-16"), appended to by a
// writer thread of its own. Emitters hand lines over through a queue bounded in lines and in
// bytes and never wait for the disk; while the queue is full, new lines are dropped.
//
// The day's file is opened as any named file is: no link followed, no waiting on a FIFO, and
// checked to be a regular file on its descriptor. A day whose file is not one is said once on
// standard error and logged without a file (or into the previous day's file, when one is open).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/expected.h"
#include "base/startup_error.h"

namespace orvane::cortex::logging {

inline constexpr std::string_view kLogFilePrefix = "orvane_cortex.log";
inline constexpr std::size_t kLogQueueCapacity = 128000;
inline constexpr std::size_t kLogQueueByteCapacity = 32 * 1024 * 1024;

// prefix + "." + the UTC date of `time` as YYYY-MM-DD.
std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

class DailyLogFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Runs on the writer thread before each line is written; tests use it to stall the writer.
  using WriteHook = std::function<void(std::string_view line)>;
  // Says, once per day's file, why that file is not written; standard error by default.
  using Complaint = std::function<void(std::string_view text)>;

  struct Options {
    std::filesystem::path directory;
    std::string prefix{kLogFilePrefix};
    std::size_t capacity = kLogQueueCapacity;
    Clock clock;  // picks the first day's file; the system clock when empty
    WriteHook before_write;
    std::size_t byte_capacity = kLogQueueByteCapacity;
    Complaint complain;
  };

  // Opens the current day's file and starts the writer. Errors: "initializing rolling file
  // appender failed" or "failed to spawn orvane_cortex log writer thread", each with the
  // operating-system error as its cause. A day's file that is a link, a FIFO, a directory or
  // anything but a regular file is no error: the writer starts without it.
  static base::Expected<std::unique_ptr<DailyLogFile>, base::StartupError> start(Options options);

  // Writes what is queued, then stops the writer.
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Queues one finished line (with its line end); `time` is the event's time and picks the
  // day's file. False when the queue was full and the line was dropped.
  bool push(std::chrono::system_clock::time_point time, std::string line);

  // Waits until every queued line is written and flushed; false after `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout);

  std::uint64_t dropped_lines() const;

 private:
  struct Entry {
    std::chrono::system_clock::time_point time;
    std::string line;
  };

  enum class Opened { file, refused, failed };

  explicit DailyLogFile(Options options);
  Opened open_for(std::chrono::sys_days day, int* error);
  void write(const Entry& entry);
  void run();

  Options options_;

  // Writer thread only.
  std::FILE* file_ = nullptr;
  std::chrono::sys_days tried_day_{};  // the last day whose file was opened or refused

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::thread writer_;
};

}  // namespace orvane::cortex::logging
