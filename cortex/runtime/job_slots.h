#pragma once

// A fixed number of slots for one service's jobs on the blocking pool. A burst of calls
// (hundreds of validations or embeddings at once) would otherwise start a pool thread for
// each; the calls beyond the slots wait for one without holding any thread, first come first
// served, so no single service holds more than its share of the pool.
//
// A costly job keeps slots for cheaper ones: asked for with `kept` > 0, it starts only while the
// costly jobs, itself included, hold at most count - kept slots. So costly jobs never hold every
// slot, and the costlier they are the fewer run at once, while a cheap job takes any free slot.
// Waiters are served in arrival order, except that a cheap one passes a costly one that has to
// wait for its share; costly ones keep their order among themselves.
//
// A waiter cancelled through its cancellation slot (its client went away) leaves the queue at
// once and completes with operation_aborted; a slot granted to a completion that is destroyed
// before it runs (its io_context went away) comes back. Completions run on the waiter's own
// executor, posted, never inline.

#include "runtime/unique_function.h"
#include "runtime/wait_queue.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

namespace orvane::cortex::runtime {

class JobSlots {
 public:
  struct State;

  // Held while a job runs; gives its slot to the next waiting call, or back, when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : state_(std::move(other.state_)), costly_(other.costly_) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    explicit operator bool() const { return state_ != nullptr; }
    void release();

   private:
    friend struct State;
    friend class JobSlots;
    Slot(std::shared_ptr<State> state, bool costly) : state_(std::move(state)), costly_(costly) {}
    std::shared_ptr<State> state_;
    bool costly_ = false;
  };

  // Receives (error, slot): an empty slot with operation_aborted when the wait was cancelled.
  using Completion = UniqueFunction<void(std::error_code, Slot)>;

  // Copies share the same slots.
  explicit JobSlots(std::size_t count);

  // `kept`: how many slots a costly job keeps for cheaper ones (0: a cheap job; more than
  // count - 1 counts as count - 1).
  template <typename Token>
  auto async_acquire(Token&& token, std::size_t kept = 0) const {
    return asio::async_initiate<Token, void(std::error_code, Slot)>(
        [state = state_, kept](auto handler) {
          auto cancel = asio::get_associated_cancellation_slot(handler);
          auto completion = detail::posted_to_executor<std::error_code, Slot>(std::move(handler));
          const std::uint64_t id = enqueue(state, kept, std::move(completion));
          if (id != 0 && cancel.is_connected()) {
            cancel.assign([weak = std::weak_ptr<State>(state), id, costly = kept > 0](
                              asio::cancellation_type) { cancel_waiter(weak, id, costly); });
          }
        },
        token);
  }

  // Completes, on the caller's executor, once a slot is the caller's; a cancelled wait throws
  // operation_aborted in the awaiting task.
  asio::awaitable<Slot> acquire(std::size_t kept = 0) const {
    return async_acquire(asio::use_awaitable, kept);
  }

  // Slots free now, slots costly jobs hold, and calls waiting for one (for tests and reports).
  std::size_t free_count() const;
  std::size_t costly_count() const;
  std::size_t waiting_count() const;

 private:
  // Grants a slot at once (returning 0) or queues the completion under the id returned.
  static std::uint64_t enqueue(const std::shared_ptr<State>& state, std::size_t kept,
                               Completion completion);
  static void cancel_waiter(const std::weak_ptr<State>& state, std::uint64_t id, bool costly);

  std::shared_ptr<State> state_;
};

}  // namespace orvane::cortex::runtime
