#include "logging/line_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace orvane::cortex::logging {

// Shared with the writer thread, which outlives the queue's owner while a write is stuck.
struct LineQueue::State {
  std::shared_ptr<LineOutput> output;
  Bounds bounds;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<QueuedLine> lines;
  std::size_t queued_bytes = 0;
  bool writing = false;  // the writer holds a line it has not finished writing
  bool stopping = false;
  std::uint64_t dropped = 0;
  std::uint64_t unsaid = 0;  // dropped since the last notice
  std::chrono::system_clock::time_point last_dropped{};

  bool is_idle() const { return !writing && lines.empty() && unsaid == 0; }

  void count_dropped(std::chrono::system_clock::time_point time) {
    ++dropped;
    ++unsaid;
    last_dropped = time;
  }

  // Writes the next queued line, else the notice of the lines dropped since the last one; the
  // lock is released for the write.
  void write_next(std::unique_lock<std::mutex>& lock) {
    writing = true;
    if (!lines.empty()) {
      QueuedLine line = std::move(lines.front());
      lines.pop_front();
      queued_bytes -= line.text.size();
      lock.unlock();
      const LineOutput::Delivery delivery = output->write(line);
      lock.lock();
      if (delivery != LineOutput::Delivery::done) count_dropped(line.time);
      return;
    }
    const std::uint64_t count = std::exchange(unsaid, 0);
    const auto time = last_dropped;
    lock.unlock();
    const LineOutput::Delivery delivery =
        output->write(QueuedLine{time, output->dropped_notice(count, time)});
    lock.lock();
    // Said once the output takes lines again; an output that is gone hears nothing more.
    if (delivery == LineOutput::Delivery::would_block) unsaid += count;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return stopping || !lines.empty() || unsaid > 0; });
      if (stopping) return;
      write_next(lock);
      if (lines.empty()) {
        lock.unlock();
        output->drained();
        lock.lock();
      }
      writing = false;
      if (is_idle()) idle.notify_all();
    }
  }
};

LineQueue::LineQueue(std::shared_ptr<LineOutput> output, Bounds bounds)
    : state_(std::make_shared<State>()) {
  state_->output = std::move(output);
  state_->bounds = bounds;
  writer_ = std::thread([state = state_] { state->run(); });
}

LineQueue::~LineQueue() {
  bool writing = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait_for(lock, state_->bounds.exit_wait, [&] { return state_->is_idle(); });
    state_->stopping = true;
    state_->lines.clear();
    state_->queued_bytes = 0;
    writing = state_->writing;
  }
  state_->wake.notify_all();
  // A writer that is not inside a write sees `stopping` at once; one that is may never leave
  // that write, and keeps the state (and its output) alive until it does.
  if (writing) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

bool LineQueue::push(QueuedLine line) {
  bool queued = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->lines.size() < state_->bounds.lines &&
        line.text.size() <= state_->bounds.bytes - state_->queued_bytes) {
      state_->queued_bytes += line.text.size();
      state_->lines.push_back(std::move(line));
      queued = true;
    } else {
      state_->count_dropped(line.time);
    }
  }
  // A dropped line wakes the writer too: an empty queue's writer then says so.
  state_->wake.notify_one();
  return queued;
}

bool LineQueue::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [&] { return state_->is_idle(); });
}

std::uint64_t LineQueue::dropped_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace orvane::cortex::logging
