#pragma once

// The console output's queue: lines handed to a writer thread of its own through a queue
// bounded in lines and in bytes like the log file's, so an emitter never waits for standard
// output. While the queue is full (standard output a pipe nobody reads, a stopped terminal),
// new lines are dropped and counted; once the queue has drained, one line says how many.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_file.h"

namespace orvane::cortex::logging {

inline constexpr std::size_t kConsoleQueueByteCapacity = 8 * 1024 * 1024;

// "orvane_cortex: {n} console lines dropped while standard output was full\n".
std::string dropped_console_lines_notice(std::uint64_t count);

class ConsoleQueue {
 public:
  // Writes one whole line; may block as long as its output does.
  using Writer = std::function<void(std::string_view line)>;

  struct Options {
    Writer write;
    std::size_t capacity = kLogQueueCapacity;
    std::size_t byte_capacity = kConsoleQueueByteCapacity;
  };

  // Starts the writer thread; throws std::system_error when it cannot start.
  explicit ConsoleQueue(Options options);
  // Lines still queued are dropped; the writer thread leaves once the line it is writing is
  // done (it is not waited for: that write may never end).
  ~ConsoleQueue();
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // Queues one finished line (with its line end); false when the queue was full and the line
  // was dropped.
  bool push(std::string_view line);

  std::uint64_t dropped_lines() const;

  // Waits until every queued line (and the notice of dropped ones) is written; false when
  // `timeout` passed first (an output that does not drain is not waited for longer).
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::cortex::logging
