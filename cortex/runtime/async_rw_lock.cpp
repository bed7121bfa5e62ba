#include "runtime/async_rw_lock.h"

#include <asio/error.hpp>

#include <deque>
#include <future>
#include <mutex>
#include <vector>

namespace orvane::cortex::runtime {
namespace detail {

struct RwLockState : std::enable_shared_from_this<RwLockState> {
  struct Waiter {
    std::uint64_t id;
    bool exclusive;
    AsyncRwLock::Completion completion;
  };
  // Completions to run once the state's mutex is let go: running one may post, and
  // destroying a hold inside one takes the mutex again.
  struct Outcomes {
    std::vector<std::pair<AsyncRwLock::Completion, AsyncRwLock::Hold>> granted;
    std::vector<AsyncRwLock::Completion> aborted;

    void run() {
      for (auto& [completion, hold] : granted) completion(std::error_code{}, std::move(hold));
      for (auto& completion : aborted) completion(asio::error::operation_aborted, {});
    }
  };

  // Hands the lock to the waiters at the front that may enter now. Called under `mutex`.
  void grant_from_front(Outcomes& outcomes) {
    while (!queue.empty() && !writer_inside) {
      Waiter& front = queue.front();
      if (front.exclusive) {
        if (readers > 0) return;
        writer_inside = true;
      } else {
        ++readers;
      }
      outcomes.granted.emplace_back(std::move(front.completion),
                                    AsyncRwLock::Hold(shared_from_this(), front.exclusive));
      queue.pop_front();
    }
  }

  void release(bool exclusive) {
    Outcomes outcomes;
    {
      std::lock_guard hold(mutex);
      if (exclusive) {
        writer_inside = false;
      } else {
        --readers;
      }
      grant_from_front(outcomes);
    }
    outcomes.run();
  }

  mutable std::mutex mutex;
  std::deque<Waiter> queue;
  std::size_t readers = 0;
  bool writer_inside = false;
  bool poisoned = false;
  std::uint64_t next_id = 1;
};

}  // namespace detail

AsyncRwLock::Hold& AsyncRwLock::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

bool AsyncRwLock::Hold::poisoned() const {
  if (!state_) return false;
  std::lock_guard hold(state_->mutex);
  return state_->poisoned;
}

void AsyncRwLock::Hold::poison() {
  if (!state_ || !exclusive_) return;
  std::lock_guard hold(state_->mutex);
  state_->poisoned = true;
}

void AsyncRwLock::Hold::release() {
  if (auto state = std::move(state_)) state->release(exclusive_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}

AsyncRwLock::~AsyncRwLock() {
  detail::RwLockState::Outcomes outcomes;
  {
    std::lock_guard hold(state_->mutex);
    for (auto& waiter : state_->queue) outcomes.aborted.push_back(std::move(waiter.completion));
    state_->queue.clear();
  }
  outcomes.run();
}

std::uint64_t AsyncRwLock::new_waiter_id(detail::RwLockState& state) {
  std::lock_guard hold(state.mutex);
  return state.next_id++;
}

void AsyncRwLock::enqueue(const std::shared_ptr<detail::RwLockState>& state, std::uint64_t id,
                          bool exclusive, Completion completion) {
  detail::RwLockState::Outcomes outcomes;
  {
    std::lock_guard hold(state->mutex);
    // Behind anyone already waiting, a writer among them included: that is what keeps a
    // waiting writer ahead of readers that come later.
    state->queue.push_back({id, exclusive, std::move(completion)});
    state->grant_from_front(outcomes);
  }
  outcomes.run();
}

void AsyncRwLock::cancel_waiter(const std::weak_ptr<detail::RwLockState>& weak, std::uint64_t id) {
  auto state = weak.lock();
  if (!state) return;
  detail::RwLockState::Outcomes outcomes;
  {
    std::lock_guard hold(state->mutex);
    for (auto it = state->queue.begin(); it != state->queue.end(); ++it) {
      if (it->id == id) {
        outcomes.aborted.push_back(std::move(it->completion));
        state->queue.erase(it);
        break;
      }
    }
    // A writer that gave up may have been all that kept the readers behind it waiting.
    state->grant_from_front(outcomes);
  }
  outcomes.run();
}

AsyncRwLock::Hold AsyncRwLock::try_lock() {
  std::lock_guard hold(state_->mutex);
  if (state_->writer_inside || state_->readers > 0 || !state_->queue.empty()) return {};
  state_->writer_inside = true;
  return Hold(state_, true);
}

AsyncRwLock::Hold AsyncRwLock::lock_blocking() {
  auto granted = std::make_shared<std::promise<Hold>>();
  auto hold = granted->get_future();
  // Run where the lock is let go, not posted: it only hands the hold to this thread.
  enqueue(state_, new_waiter_id(*state_), true,
          [granted](std::error_code, Hold h) { granted->set_value(std::move(h)); });
  return hold.get();
}

std::size_t AsyncRwLock::reader_count() const {
  std::lock_guard hold(state_->mutex);
  return state_->readers;
}

bool AsyncRwLock::writer_inside() const {
  std::lock_guard hold(state_->mutex);
  return state_->writer_inside;
}

std::size_t AsyncRwLock::waiting_count() const {
  std::lock_guard hold(state_->mutex);
  return state_->queue.size();
}

}  // namespace orvane::cortex::runtime
