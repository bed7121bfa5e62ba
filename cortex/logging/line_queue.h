#pragma once

// The queue behind each log output (the console and the daily file): emitters hand whole lines
// over and never wait for the output; one writer thread of the queue's own writes them in
// order. The queue is bounded in lines and in bytes. A line that finds it full is dropped, and
// so is a line the output could not take; both are counted, and once the queue has drained one
// line (the output's notice) says how many.
//
// At exit the queued lines are written within one bound: the owner's destruction waits at most
// `exit_wait` for the queue to drain, then drops what is left. A writer stuck in a write (an
// output nobody reads) is not waited for; it leaves once that write ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace orvane::cortex::logging {

inline constexpr std::size_t kLogQueueCapacity = 128000;
// How long an exit waits for the log outputs to write what they hold, all of them together.
inline constexpr std::chrono::milliseconds kLogFlushBound{2000};

struct QueuedLine {
  std::chrono::system_clock::time_point time;  // the event's; the file picks its day by it
  std::string text;                            // the whole line, with its line end
};

// Where a queue's writer thread puts its lines; called on that thread only.
class LineOutput {
 public:
  enum class Delivery {
    done,         // the output took the line (or, by its own rule, has nowhere to put it)
    would_block,  // the output waited its own bound for room and took none of the line
                  // (or not all of it); it may take later lines, and a notice is tried again
    closed,       // the output is gone; nothing more will reach it
  };

  virtual ~LineOutput() = default;
  virtual Delivery write(const QueuedLine& line) = 0;
  // The queue has drained: what the output buffers goes out.
  virtual void drained() {}
  // The line that says `count` lines were dropped; `time` is the last dropped line's.
  virtual std::string dropped_notice(std::uint64_t count,
                                     std::chrono::system_clock::time_point time) const = 0;
};

class LineQueue {
 public:
  struct Bounds {
    std::size_t lines = kLogQueueCapacity;
    std::size_t bytes = 0;
    std::chrono::milliseconds exit_wait = kLogFlushBound;
  };

  // Starts the writer thread; throws std::system_error when it cannot start.
  LineQueue(std::shared_ptr<LineOutput> output, Bounds bounds);
  // Waits up to `exit_wait` for the queued lines to be written, then drops the rest.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues one finished line; false when the queue was full and the line was dropped.
  bool push(QueuedLine line);

  // Waits until every queued line (and the notice of dropped ones) is written; false when
  // `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);

  // Lines dropped so far, at the queue or by the output.
  std::uint64_t dropped_lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace orvane::cortex::logging
