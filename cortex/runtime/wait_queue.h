#pragma once

// Parked completion handlers of the channels. A waiter is woken with an error code only: the
// woken task looks at the channel again itself, so a wake-up that a cancelled task never sees
// loses no value. Handlers always run on their own executor (posted, never inline), so waking
// a waiter while holding a lock cannot re-enter the code that holds it.

#include "runtime/unique_function.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane::cortex::runtime {
namespace detail {

using WaitCompletion = UniqueFunction<void(std::error_code)>;

// Parked completions in arrival order, each under an id that lets a cancelled waiter take
// its own out. Not locked itself: its owner guards it with the owner's `mutex`.
template <typename Completion>
class BasicWaitQueue {
 public:
  std::uint64_t push(Completion completion) {
    const std::uint64_t id = next_id_++;
    waiters_.emplace_back(id, std::move(completion));
    return id;
  }

  std::optional<Completion> take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        Completion completion = std::move(it->second);
        waiters_.erase(it);
        return completion;
      }
    }
    return std::nullopt;
  }

  // The longest waiting, left in place; the queue must not be empty.
  const Completion& front() const { return waiters_.front().second; }

  // The longest waiting; the queue must not be empty.
  Completion take_front() {
    Completion completion = std::move(waiters_.front().second);
    waiters_.pop_front();
    return completion;
  }

  std::vector<Completion> take_all() {
    std::vector<Completion> all;
    all.reserve(waiters_.size());
    for (auto& waiter : waiters_) all.push_back(std::move(waiter.second));
    waiters_.clear();
    return all;
  }

  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

 private:
  std::deque<std::pair<std::uint64_t, Completion>> waiters_;
  std::uint64_t next_id_ = 1;
};

using WaitQueue = BasicWaitQueue<WaitCompletion>;

inline void complete_all(std::vector<WaitCompletion> waiters, std::error_code ec = {}) {
  for (auto& waiter : waiters) waiter(ec);
}

// The handler as a completion taking `Args`: completing it posts the handler with them to the
// handler's associated executor, which counts as busy while the handler waits.
template <typename... Args, typename Handler>
auto posted_to_executor(Handler handler) {
  auto executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), executor = std::move(executor)](Args... args) mutable {
    asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  };
}

template <typename Handler>
WaitCompletion bind_to_executor(Handler handler) {
  return posted_to_executor<std::error_code>(std::move(handler));
}

// Parks `handler` in `state->*queue`; the caller holds `state->mutex`. Cancelling the
// operation through the handler's cancellation slot completes it with operation_aborted.
template <typename State, typename Handler>
void park(const std::shared_ptr<State>& state, WaitQueue State::*queue, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = ((*state).*queue).push(bind_to_executor(std::move(handler)));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), queue, id](asio::cancellation_type) {
      auto locked = weak.lock();
      if (!locked) return;
      std::optional<WaitCompletion> waiter;
      {
        std::lock_guard lock(locked->mutex);
        waiter = ((*locked).*queue).take(id);
      }
      if (waiter) (*waiter)(asio::error::operation_aborted);
    });
  }
}

// Completes once `ready(*state)` holds, checked under `state->mutex` and again by whoever
// wakes `state->*queue`. Cancelling the waiting task throws operation_aborted in it.
template <typename State, typename Ready>
asio::awaitable<void> wait_until(std::shared_ptr<State> state, WaitQueue State::*queue,
                                 Ready ready) {
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [state, queue, ready](auto handler) {
        std::unique_lock lock(state->mutex);
        if (ready(*state)) {
          lock.unlock();
          bind_to_executor(std::move(handler))(std::error_code{});
          return;
        }
        park(state, queue, std::move(handler));
      },
      asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace detail
}  // namespace orvane::cortex::runtime
