#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd_output.h"
#include "logging/log_line.h"
#include "orvane/platform/file_descriptor.h"
#include "orvane/platform/regular_file.h"

namespace orvane::cortex::logging {

std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  year_month_day date{floor<days>(time)};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ".%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return std::string(prefix) + buffer;
}

namespace {

// What the day's file is when it is refused as not a regular file; empty when the open failed
// for another reason. A refusal of the open's own (no system error, no type) says itself.
std::string_view refused_kind(const platform::RegularFileResult& result) {
  if (result.type == 0 && result.os_error == 0) return result.error;
  if (result.type != 0) {
    const mode_t mode = result.type;
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
  }
  switch (result.os_error) {
    case ELOOP: return "a link";
    case ENXIO:
    case EWOULDBLOCK: return "a FIFO";
    case EISDIR: return "a directory";
    default: return {};
  }
}

}  // namespace

base::Expected<std::unique_ptr<LineQueue>, base::StartupError> DailyLogFile::start(
    Options options, LineQueue::Bounds bounds) {
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  if (!options.complain) {
    options.complain = [](std::string_view text) {
      base::write_all(STDERR_FILENO, std::string(text) + "\n");
    };
  }
  std::shared_ptr<DailyLogFile> file(new DailyLogFile(std::move(options)));
  int error = 0;
  const auto today = std::chrono::floor<std::chrono::days>(file->options_.clock());
  if (file->open_for(today, &error) == Opened::failed) {
    return base::unexpected(base::StartupError("initializing rolling file appender failed",
                                               {base::os_error_text(error)}));
  }
  try {
    return std::make_unique<LineQueue>(std::move(file), bounds);
  } catch (const std::system_error& failure) {
    return base::unexpected(base::StartupError("failed to spawn orvane_cortex log writer thread",
                                               {base::os_error_text(failure.code().value())}));
  }
}

DailyLogFile::DailyLogFile(Options options) : options_(std::move(options)) {}

DailyLogFile::~DailyLogFile() {
  if (file_) std::fclose(file_);
}

DailyLogFile::Opened DailyLogFile::open_for(std::chrono::sys_days day, int* error) {
  tried_day_ = day;
  auto path = options_.directory / log_file_name(options_.prefix, day);
  // The one checked open: no link is followed and a FIFO never holds the writer (ENXIO
  // without a reader, a FIFO on the descriptor with one); a directory cannot be opened for
  // writing (EISDIR). Each is refused at once and said, and logging goes on without the file.
  const platform::RegularFileResult result = platform::open_regular_file_at(
      AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
  platform::FileDescriptor fd(result.fd);
  if (!fd.valid()) {
    const std::string_view refused = refused_kind(result);
    if (refused.empty()) {
      *error = result.os_error;
      return Opened::failed;
    }
    options_.complain("orvane_cortex: log file " + path.string() + " is " + std::string(refused) +
                      ", not a regular file; its lines are not written to it");
    return Opened::refused;
  }
  std::FILE* opened = ::fdopen(fd.get(), "a");
  if (!opened) {
    *error = errno;
    return Opened::failed;
  }
  (void)fd.release();  // the stream owns it now
  if (file_) std::fclose(file_);
  file_ = opened;
  return Opened::file;
}

LineOutput::Delivery DailyLogFile::write(const QueuedLine& line) {
  if (options_.before_write) options_.before_write(line.text);
  auto day = std::chrono::floor<std::chrono::days>(line.time);
  // Only forward: a line stamped just before midnight that arrives after the first line of
  // the new day stays in the new day's file instead of reopening yesterday's. When the new
  // day's file cannot be opened, lines keep going to the file that is open; each day's file
  // is tried once.
  if (day > tried_day_) {
    if (file_) std::fflush(file_);
    int error = 0;
    open_for(day, &error);
  }
  if (file_) std::fwrite(line.text.data(), 1, line.text.size(), file_);
  return Delivery::done;
}

void DailyLogFile::drained() {
  if (file_) std::fflush(file_);
}

std::string DailyLogFile::dropped_notice(std::uint64_t count,
                                         std::chrono::system_clock::time_point time) const {
  const std::string message =
      "log lines dropped while the log file's queue was full count=" + std::to_string(count);
  return format_file_line(LogRecord{time, spdlog::level::warn, "orvane_cortex::logging", message});
}

}  // namespace orvane::cortex::logging
