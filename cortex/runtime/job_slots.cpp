#include "runtime/job_slots.h"

#include <asio/error.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::cortex::runtime {

struct JobSlots::State : std::enable_shared_from_this<JobSlots::State> {
  explicit State(std::size_t count) : count(count), free(count) {}

  struct Waiter {
    std::uint64_t arrival;
    std::size_t kept;
    Completion completion;
  };
  struct Grant {
    Completion completion;
    bool costly;
  };

  // The costly waiter at the front may start: the costly jobs with it keep its share free.
  bool costly_front_fits() const {
    return !costly.empty() && costly_held + 1 + costly.front().kept <= count;
  }

  // Hands free slots to the waiters that may have them, oldest first; called under `mutex`.
  std::vector<Grant> grants() {
    std::vector<Grant> granted;
    while (free > 0) {
      const bool costly_fits = costly_front_fits();
      const bool cheap_first =
          !cheap.empty() && (!costly_fits || cheap.front().arrival < costly.front().arrival);
      if (!cheap_first && !costly_fits) break;
      --free;
      if (!cheap_first) ++costly_held;
      granted.push_back({(cheap_first ? cheap : costly).take_front().completion, !cheap_first});
    }
    return granted;
  }

  void complete(std::vector<Grant> granted) {
    for (auto& grant : granted) {
      grant.completion(std::error_code{}, Slot(shared_from_this(), grant.costly));
    }
  }

  // The slot passes to the waiters that may have it, or back to the free count.
  void give_back(bool was_costly) {
    std::vector<Grant> granted;
    {
      std::lock_guard lock(mutex);
      ++free;
      if (was_costly) --costly_held;
      granted = grants();
    }
    complete(std::move(granted));
  }

  const std::size_t count;
  std::mutex mutex;
  std::size_t free;
  std::size_t costly_held = 0;
  std::uint64_t arrivals = 0;
  detail::BasicWaitQueue<Waiter> cheap;
  detail::BasicWaitQueue<Waiter> costly;
};

JobSlots::Slot& JobSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    costly_ = other.costly_;
  }
  return *this;
}

void JobSlots::Slot::release() {
  if (auto state = std::move(state_)) state->give_back(costly_);
}

JobSlots::JobSlots(std::size_t count) : state_(std::make_shared<State>(count)) {}

std::uint64_t JobSlots::enqueue(const std::shared_ptr<State>& state, std::size_t kept,
                                Completion completion) {
  std::vector<State::Grant> granted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    auto& queue = kept == 0 ? state->cheap : state->costly;
    kept = std::min(kept, state->count == 0 ? 0 : state->count - 1);
    id = queue.push({state->arrivals++, kept, std::move(completion)});
    granted = state->grants();
    // The newest of its queue: granted at once when the queue has been emptied.
    if (queue.empty()) id = 0;
  }
  state->complete(std::move(granted));
  return id;
}

void JobSlots::cancel_waiter(const std::weak_ptr<State>& weak, std::uint64_t id, bool costly) {
  auto state = weak.lock();
  if (!state) return;
  std::optional<State::Waiter> waiter;
  std::vector<State::Grant> granted;
  {
    std::lock_guard lock(state->mutex);
    waiter = (costly ? state->costly : state->cheap).take(id);
    // A costly waiter that leaves the front may let the ones behind it start.
    granted = state->grants();
  }
  if (waiter) waiter->completion(asio::error::operation_aborted, Slot());
  state->complete(std::move(granted));
}

std::size_t JobSlots::free_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

std::size_t JobSlots::costly_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->costly_held;
}

std::size_t JobSlots::waiting_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->cheap.size() + state_->costly.size();
}

}  // namespace orvane::cortex::runtime
