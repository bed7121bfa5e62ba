#pragma once

// A fixed number of slots for one kind of job on the blocking pool. A burst of calls
// (hundreds of validations at once) would otherwise start a pool thread for each; the calls
// beyond the slots wait for one without holding any thread, first come first served.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace orvane::cortex::runtime {

class JobSlots {
 public:
  struct State;

  // Held while a job runs; gives its slot to the next waiting call, or back, when it goes.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    std::shared_ptr<State> state_;
  };

  // Copies share the same slots.
  explicit JobSlots(std::size_t count);

  // Completes, on the caller's executor, once a slot is the caller's.
  asio::awaitable<Slot> acquire() const;

  // Slots free now (for tests).
  std::size_t free_count() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::cortex::runtime
