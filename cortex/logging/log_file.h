#pragma once

// The log file output: one file per UTC day ("orvane_cortex.log.2026-12-16"), appended to by the
// writer thread of its line queue (line_queue.h). Emitters hand lines over through the queue,
// bounded in lines and in bytes, and never wait for the disk; while the queue is full, new lines
// are dropped, and once it has drained a WARN line in the file says how many.
//
// The day's file is opened as any named file is: no link followed, no waiting on a FIFO, and
// checked to be a regular file on its descriptor. A day whose file is not one is said once on
// standard error and logged without a file (or into the previous day's file, when one is open).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/startup_error.h"
#include "logging/line_queue.h"

namespace orvane::cortex::logging {

inline constexpr std::string_view kLogFilePrefix = "orvane_cortex.log";
inline constexpr std::size_t kLogQueueByteCapacity = 32 * 1024 * 1024;

// prefix + "." + the UTC date of `time` as YYYY-MM-DD.
std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

class DailyLogFile final : public LineOutput {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Runs on the writer thread before each line is written; tests use it to stall the writer.
  using WriteHook = std::function<void(std::string_view line)>;
  // Says, once per day's file, why that file is not written; standard error by default.
  using Complaint = std::function<void(std::string_view text)>;

  struct Options {
    std::filesystem::path directory;
    std::string prefix{kLogFilePrefix};
    Clock clock;  // picks the first day's file; the system clock when empty
    WriteHook before_write;
    Complaint complain;
  };

  // Opens the current day's file and starts the queue that writes to it. Errors: "initializing
  // rolling file appender failed" or "failed to spawn orvane_cortex log writer thread", each
  // with the operating-system error as its cause. A day's file that is a link, a FIFO, a
  // directory or anything but a regular file is no error: the writer starts without it.
  static base::Expected<std::unique_ptr<LineQueue>, base::StartupError> start(
      Options options, LineQueue::Bounds bounds = {kLogQueueCapacity, kLogQueueByteCapacity});

  ~DailyLogFile() override;
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // The line's time picks the day's file.
  Delivery write(const QueuedLine& line) override;
  void drained() override;
  // "<time>  WARN orvane_cortex::logging: log lines dropped while the log file's queue was full
  // count=<n>".
  std::string dropped_notice(std::uint64_t count,
                             std::chrono::system_clock::time_point time) const override;

 private:
  enum class Opened { file, refused, failed };

  explicit DailyLogFile(Options options);
  Opened open_for(std::chrono::sys_days day, int* error);

  Options options_;
  std::FILE* file_ = nullptr;
  std::chrono::sys_days tried_day_{};  // the last day whose file was opened or refused
};

}  // namespace orvane::cortex::logging
