#pragma once

#include <mutex>

namespace orvane::detail {

// Runs a function once per process like std::call_once: concurrent first callers wait for the
// running attempt, and an attempt that throws leaves the flag unset so the next call retries.
class RetryableOnce {
 public:
  template <typename Fn>
  void Run(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (!done_) {
      fn();
      done_ = true;
    }
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

}  // namespace orvane::detail
