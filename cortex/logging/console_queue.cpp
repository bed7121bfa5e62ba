#include "logging/console_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace orvane::cortex::logging {

std::string dropped_console_lines_notice(std::uint64_t count) {
  return "orvane_cortex: " + std::to_string(count) +
         " console lines dropped while standard output was full\n";
}

// Shared with the writer thread, which may outlive the queue's owner while a write blocks.
struct ConsoleQueue::State {
  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  bool writing = false;  // the writer holds a line it has not finished writing
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t dropped_unsaid = 0;  // dropped since the last notice
  bool stopping = false;

  // The next line to write: a queued one, else the notice of the lines dropped since the
  // last one once the queue has drained; nothing when stopping.
  bool next(std::string& line) {
    std::unique_lock lock(mutex);
    writing = false;
    if (lines.empty() && dropped_unsaid == 0) idle.notify_all();
    wake.wait(lock, [&] { return stopping || !lines.empty() || dropped_unsaid > 0; });
    if (stopping) return false;
    writing = true;
    if (!lines.empty()) {
      line = std::move(lines.front());
      lines.pop_front();
      queued_bytes -= line.size();
      return true;
    }
    line = dropped_console_lines_notice(dropped_unsaid);
    dropped_unsaid = 0;
    return true;
  }

  void run() {
    std::string line;
    while (next(line)) options.write(line);
  }
};

ConsoleQueue::ConsoleQueue(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  std::thread([state = state_] { state->run(); }).detach();
}

ConsoleQueue::~ConsoleQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->lines.clear();
  }
  state_->wake.notify_all();
}

bool ConsoleQueue::push(std::string_view line) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->lines.size() >= state_->options.capacity ||
        line.size() > state_->options.byte_capacity - state_->queued_bytes) {
      ++state_->dropped;
      ++state_->dropped_unsaid;
      return false;
    }
    state_->queued_bytes += line.size();
    state_->lines.emplace_back(line);
  }
  state_->wake.notify_one();
  return true;
}

bool ConsoleQueue::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [&] {
    return !state_->writing && state_->lines.empty() && state_->dropped_unsaid == 0;
  });
}

std::uint64_t ConsoleQueue::dropped_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace orvane::cortex::logging
