/*
 * Writes queued lines to a file descriptor and reports to the queue how each one ended,
 * remembering between writes whether the output stopped in the middle of a line.
 */
#include "logging/console_output.h"

#include "base/fd_output.h"

namespace orvane::cortex::logging {

std::string dropped_console_lines_notice(std::uint64_t count) {
  return "orvane_cortex: " + std::to_string(count) +
         " console lines dropped while standard output was full\n";
}

namespace {

class ConsoleOutput final : public LineOutput {
 public:
  explicit ConsoleOutput(int fd) : fd_(fd) {}

  Delivery write(const QueuedLine& line) override {
    // A line cut short by a full output is ended first, so the next one starts a line of its
    // own.
    const std::size_t prefix = torn_ ? 1 : 0;
    // Owns the joined text that the view below points into, so it has to live until the write
    // returns.
    std::string ended;
    std::string_view text = line.text;
    if (torn_) text = ended = "\n" + line.text;
    const base::FdWriteResult result = base::write_all(fd_, text, kConsoleRoomWait);
    if (result.outcome == base::FdWrite::written) {
      torn_ = false;
      return Delivery::done;
    }
    // After a torn line, written == 1 means only the line end went out, so the output is at a line
    // start again; 0 leaves the tear as it was, and 2 or more tears the new line.
    torn_ = result.written > prefix || (torn_ && result.written == 0);
    return result.outcome == base::FdWrite::would_block ? Delivery::would_block : Delivery::closed;
  }

  std::string dropped_notice(std::uint64_t count,
                             std::chrono::system_clock::time_point) const override {
    return dropped_console_lines_notice(count);
  }

 private:
  int fd_;
  bool torn_ = false;
};

}  // namespace

std::unique_ptr<LineQueue> start_console_queue(int fd) {
  return std::make_unique<LineQueue>(
      std::make_shared<ConsoleOutput>(fd),
      LineQueue::Bounds{kLogQueueCapacity, kConsoleQueueByteCapacity});
}

}  // namespace orvane::cortex::logging
