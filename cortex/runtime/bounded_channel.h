/*
 * Passes values through a deque that both ends share in one Shared<T>, whose mutex also guards the
 * sender count and the receiver flag. A send, a receive or the loss of an end changes that state
 * under the mutex, takes the parked waiters it may unblock out of their queue, and only after
 * unlocking notifies blocked threads and completes those waiters. A wake-up hands over neither a
 * value nor a place: the woken side loops back to try_send or try_receive and may have to wait
 * again.
 */
#pragma once

// A bounded multi-producer, single-consumer queue. Senders wait while it is full; the
// receiver drains what was sent even after the last sender has gone, and then reads closed.
// Sending fails once the receiver is gone.

#include "runtime/wait_queue.h"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvane::cortex::runtime {
namespace bounded {

enum class TrySend { sent, full, closed };

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable changed;
  const std::size_t capacity;
  std::deque<T> buffer;
  // Starts at one for the Sender that channel() builds; the constructor taking a shared pointer
  // does not count itself, only copying does.
  std::size_t senders = 1;
  bool receiver_alive = true;
  runtime::detail::WaitQueue receive_waiters;
  runtime::detail::WaitQueue send_waiters;

  // Also true once the receiver is gone, so a waiting sender wakes up and learns of the closure
  // from try_send instead of waiting for room that never comes.
  bool can_send() const { return !receiver_alive || buffer.size() < capacity; }
  bool can_receive() const { return !buffer.empty() || senders == 0; }
};

template <typename State, typename Ready, typename Handler>
void wait_until(const std::shared_ptr<State>& shared, runtime::detail::WaitQueue State::*queue,
                Ready ready, Handler handler) {
  // The check and the parking happen under one lock, so a change cannot fall between them and
  // leave the handler parked with nobody to wake it. A handler that need not wait is called after
  // the mutex is released.
  std::unique_lock lock(shared->mutex);
  if (ready(*shared)) {
    lock.unlock();
    runtime::detail::bind_to_executor(std::move(handler))(std::error_code{});
    return;
  }
  runtime::detail::park(shared, queue, std::move(handler));
}

}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (!shared_) return;
    std::vector<runtime::detail::WaitCompletion> woken;
    {
      std::lock_guard lock(shared_->mutex);
      // Only the last sender to go wakes parked receivers: with two senders the count falls to 1
      // and nothing is taken, then to 0 and the receiver can see the end.
      if (--shared_->senders == 0) woken = shared_->receive_waiters.take_all();
    }
    shared_->changed.notify_all();
    runtime::detail::complete_all(std::move(woken));
  }

  // Moves from `value` only when it was queued.
  TrySend try_send(T& value) {
    std::vector<runtime::detail::WaitCompletion> woken;
    {
      std::lock_guard lock(shared_->mutex);
      // Checked before the room: the receiver's destructor empties the buffer, so a later value
      // would otherwise be queued with nobody to read it.
      if (!shared_->receiver_alive) return TrySend::closed;
      if (shared_->buffer.size() >= shared_->capacity) return TrySend::full;
      shared_->buffer.push_back(std::move(value));
      woken = shared_->receive_waiters.take_all();
    }
    shared_->changed.notify_all();
    runtime::detail::complete_all(std::move(woken));
    return TrySend::sent;
  }

  // Completes once there is room or the receiver is gone.
  template <typename CompletionToken>
  auto async_wait_capacity(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [shared = shared_](auto handler) {
          detail::wait_until(
              shared, &detail::Shared<T>::send_waiters,
              [](const detail::Shared<T>& s) { return s.can_send(); }, std::move(handler));
        },
        token);
  }

  // Waits for room; false (value dropped) when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    for (;;) {
      switch (try_send(value)) {
        case TrySend::sent: co_return true;
        case TrySend::closed: co_return false;
        // One receive wakes all parked senders, so another may have filled the place by now;
        // `value` is still intact after full and the loop tries again.
        case TrySend::full: co_await async_wait_capacity(asio::use_awaitable); break;
      }
    }
  }

  // For threads outside the runtime.
  bool blocking_send(T value) {
    for (;;) {
      switch (try_send(value)) {
        case TrySend::sent: return true;
        case TrySend::closed: return false;
        case TrySend::full: {
          std::unique_lock lock(shared_->mutex);
          // The predicate is tested before sleeping, so room freed since try_send returned is
          // noticed. The lock ends with this case, before try_send locks the same mutex again.
          shared_->changed.wait(lock, [&] { return shared_->can_send(); });
          break;
        }
      }
    }
  }

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::vector<runtime::detail::WaitCompletion> woken;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      // Swapped out so that the values are destroyed after the mutex is released; a destructor of
      // T that used this channel would otherwise deadlock.
      dropped.swap(shared_->buffer);
      woken = shared_->send_waiters.take_all();
    }
    shared_->changed.notify_all();
    runtime::detail::complete_all(std::move(woken));
  }

  std::optional<T> try_receive() {
    std::optional<T> value;
    std::vector<runtime::detail::WaitCompletion> woken;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->buffer.empty()) return std::nullopt;
      value.emplace(std::move(shared_->buffer.front()));
      shared_->buffer.pop_front();
      woken = shared_->send_waiters.take_all();
    }
    shared_->changed.notify_all();
    runtime::detail::complete_all(std::move(woken));
    return value;
  }

  // Empty and every sender gone.
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->buffer.empty() && shared_->senders == 0;
  }

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->buffer.size();
  }

  // Completes once a value is queued or every sender is gone.
  template <typename CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [shared = shared_](auto handler) {
          detail::wait_until(
              shared, &detail::Shared<T>::receive_waiters,
              [](const detail::Shared<T>& s) { return s.can_receive(); }, std::move(handler));
        },
        token);
  }

  // The next value; nothing once the queue is empty and every sender is gone.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = try_receive()) co_return value;
      // Requires an empty buffer as well as no senders, so a value sent just after try_receive
      // found nothing, by a sender that then left, is still picked up on the next pass.
      if (is_closed()) co_return std::nullopt;
      co_await async_wait_ready(asio::use_awaitable);
    }
  }

  // For threads outside the runtime.
  std::optional<T> blocking_receive() {
    for (;;) {
      if (auto value = try_receive()) return value;
      std::unique_lock lock(shared_->mutex);
      if (shared_->buffer.empty() && shared_->senders == 0) return std::nullopt;
      shared_->changed.wait(lock, [&] { return shared_->can_receive(); });
    }
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A queue holding at most `capacity` values (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  // With no room at all try_send would report full for as long as the receiver lives, and senders
  // would wait without end.
  if (capacity == 0) throw std::invalid_argument("bounded channel capacity must be at least 1");
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace bounded
}  // namespace orvane::cortex::runtime
