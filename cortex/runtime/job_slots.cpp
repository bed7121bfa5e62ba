#include "runtime/job_slots.h"

#include <asio/error.hpp>

#include <mutex>
#include <optional>

namespace orvane::cortex::runtime {

struct JobSlots::State : std::enable_shared_from_this<JobSlots::State> {
  // The slot passes straight to the longest waiter, or back to the free count.
  void give_back() {
    Completion next;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) {
        ++free;
        return;
      }
      next = waiting.take_front();
    }
    next(std::error_code{}, Slot(shared_from_this()));
  }

  std::mutex mutex;
  std::size_t free = 0;
  detail::BasicWaitQueue<Completion> waiting;
};

JobSlots::Slot& JobSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void JobSlots::Slot::release() {
  if (auto state = std::move(state_)) state->give_back();
}

JobSlots::JobSlots(std::size_t count) : state_(std::make_shared<State>()) { state_->free = count; }

std::uint64_t JobSlots::enqueue(const std::shared_ptr<State>& state, Completion completion) {
  {
    std::lock_guard lock(state->mutex);
    if (state->free == 0) return state->waiting.push(std::move(completion));
    --state->free;
  }
  completion(std::error_code{}, Slot(state));
  return 0;
}

void JobSlots::cancel_waiter(const std::weak_ptr<State>& weak, std::uint64_t id) {
  auto state = weak.lock();
  if (!state) return;
  std::optional<Completion> waiter;
  {
    std::lock_guard lock(state->mutex);
    waiter = state->waiting.take(id);
  }
  if (waiter) (*waiter)(asio::error::operation_aborted, Slot());
}

std::size_t JobSlots::free_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

std::size_t JobSlots::waiting_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace orvane::cortex::runtime
