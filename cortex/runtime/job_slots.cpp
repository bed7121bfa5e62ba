#include "runtime/job_slots.h"

#include "runtime/wait_queue.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace orvane::cortex::runtime {

struct JobSlots::State {
  std::mutex mutex;
  std::size_t free = 0;
  std::deque<detail::WaitCompletion> waiting;
};

JobSlots::Slot::~Slot() {
  if (!state_) return;  // moved from
  detail::WaitCompletion next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiting.empty()) {
      ++state_->free;
      return;
    }
    next = std::move(state_->waiting.front());
    state_->waiting.pop_front();
  }
  next(std::error_code{});  // the slot passes straight on; the waiter runs on its own executor
}

JobSlots::JobSlots(std::size_t count) : state_(std::make_shared<State>()) { state_->free = count; }

asio::awaitable<JobSlots::Slot> JobSlots::acquire() const {
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [state = state_](auto handler) {
        auto completion = detail::bind_to_executor(std::move(handler));
        std::unique_lock lock(state->mutex);
        if (state->free > 0) {
          --state->free;
          lock.unlock();
          completion(std::error_code{});
          return;
        }
        state->waiting.push_back(std::move(completion));
      },
      asio::use_awaitable);
  co_await std::move(wait);
  co_return Slot(state_);
}

std::size_t JobSlots::free_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

}  // namespace orvane::cortex::runtime
