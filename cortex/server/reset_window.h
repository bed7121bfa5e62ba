#pragma once

// Client resets (RST_STREAM) and calls completed within a window of time, as the frame guard
// weighs them: one window per connection, and one the gate's connections share, so that a
// client which reconnects after each close does not start from a fresh budget. A window starts
// again from nothing at the first event after it ended. It takes no lock: the gate's one thread
// owns every guard and the window they share.

#include <chrono>
#include <cstddef>

namespace orvane::cortex::server {

class ResetWindow {
 public:
  using Clock = std::chrono::steady_clock;

  ResetWindow(std::size_t bound, std::chrono::milliseconds length)
      : bound_(bound), length_(length) {}

  void reset(Clock::time_point now) {
    roll(now);
    ++resets_;
  }
  void completed(Clock::time_point now) {
    roll(now);
    ++completed_;
  }

  // More resets than the bound, and more than the calls completed, in this window.
  bool over() const { return resets_ > bound_ && resets_ > completed_; }
  // More resets than calls completed in this window.
  bool owes() const { return resets_ > completed_; }

  std::size_t bound() const { return bound_; }
  std::chrono::milliseconds length() const { return length_; }

 private:
  void roll(Clock::time_point now) {
    if (now - start_ < length_) return;
    start_ = now;
    resets_ = 0;
    completed_ = 0;
  }

  std::size_t bound_;
  std::chrono::milliseconds length_;
  Clock::time_point start_{};
  std::size_t resets_ = 0;
  std::size_t completed_ = 0;
};

}  // namespace orvane::cortex::server
