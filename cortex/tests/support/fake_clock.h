/*
 * Hands out a stored nanosecond count as the current instant, so timing tests need no real
 * waiting; the atomic lets one thread move time while another reads it.
 */
#pragma once

#include "service/embedding/encoder_residency.h"

#include <atomic>
#include <chrono>

namespace orvane::cortex::testing {

// A monotonic clock that moves only when told to.
class FakeClock final : public service::embedding::Clock {
 public:
  service::embedding::MonotonicInstant now() const override {
    return service::embedding::MonotonicInstant(std::chrono::nanoseconds(ticks_.load()));
  }
  void advance(std::chrono::nanoseconds by) { ticks_ += by.count(); }
  void set(std::chrono::nanoseconds since_epoch) { ticks_ = since_epoch.count(); }

 private:
  // Starts at 1000 s, so advance(5s) makes now() read 1005 s.
  std::atomic<std::int64_t> ticks_{1'000'000'000'000};
};

}  // namespace orvane::cortex::testing
