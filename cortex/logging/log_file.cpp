#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd_output.h"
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

base::Expected<std::unique_ptr<DailyLogFile>, base::StartupError> DailyLogFile::start(
    Options options) {
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  if (!options.complain) {
    options.complain = [](std::string_view text) {
      base::write_all(STDERR_FILENO, std::string(text) + "\n");
    };
  }
  std::unique_ptr<DailyLogFile> file(new DailyLogFile(std::move(options)));
  int error = 0;
  const auto today = std::chrono::floor<std::chrono::days>(file->options_.clock());
  if (file->open_for(today, &error) == Opened::failed) {
    return base::unexpected(base::StartupError("initializing rolling file appender failed",
                                               {base::os_error_text(error)}));
  }
  try {
    file->writer_ = std::thread([raw = file.get()] { raw->run(); });
  } catch (const std::system_error& failure) {
    return base::unexpected(base::StartupError("failed to spawn orvane_cortex log writer thread",
                                               {base::os_error_text(failure.code().value())}));
  }
  return file;
}

DailyLogFile::DailyLogFile(Options options) : options_(std::move(options)) {}

DailyLogFile::~DailyLogFile() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (file_) std::fclose(file_);
}

bool DailyLogFile::push(std::chrono::system_clock::time_point time, std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.capacity ||
        line.size() > options_.byte_capacity - queued_bytes_) {
      ++dropped_;
      return false;
    }
    queued_bytes_ += line.size();
    queue_.push_back({time, std::move(line)});
  }
  wake_.notify_one();
  return true;
}

bool DailyLogFile::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !writing_; });
}

std::uint64_t DailyLogFile::dropped_lines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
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

void DailyLogFile::write(const Entry& entry) {
  auto day = std::chrono::floor<std::chrono::days>(entry.time);
  // Only forward: a line stamped just before midnight that arrives after the first line of
  // the new day stays in the new day's file instead of reopening yesterday's. When the new
  // day's file cannot be opened, lines keep going to the file that is open; each day's file
  // is tried once.
  if (day > tried_day_) {
    if (file_) std::fflush(file_);
    int error = 0;
    open_for(day, &error);
  }
  if (!file_) return;
  std::fwrite(entry.line.data(), 1, entry.line.size(), file_);
}

void DailyLogFile::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= entry.line.size();
    writing_ = true;
    lock.unlock();
    if (options_.before_write) options_.before_write(entry.line);
    write(entry);
    lock.lock();
    if (queue_.empty()) {
      lock.unlock();
      if (file_) std::fflush(file_);
      lock.lock();
    }
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace orvane::cortex::logging
