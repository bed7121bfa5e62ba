#pragma once

// A channel that carries at most one value from one sender to one receiver. A sender that is
// destroyed without sending closes the channel: the receiver then completes as closed, and
// waiting tasks are woken either way.

#include "runtime/unique_function.h"
#include "runtime/wait_queue.h"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace orvane::cortex::runtime {
namespace oneshot {

enum class Status { pending, ready, closed };

namespace detail {

template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_done = false;  // sent, or destroyed without sending
  bool receiver_alive = true;
  runtime::detail::WaitQueue waiters;
  // Set by Receiver::then: takes the outcome on the sender's thread instead of a waiter.
  UniqueFunction<void(std::optional<T>)> continuation;

  Status status() const {
    if (value) return Status::ready;
    return sender_done ? Status::closed : Status::pending;
  }

  void finish_sender(std::optional<T> sent) {
    std::vector<runtime::detail::WaitCompletion> woken;
    UniqueFunction<void(std::optional<T>)> next;
    {
      std::lock_guard lock(mutex);
      if (sender_done) return;
      sender_done = true;
      if (continuation) {
        next = std::move(continuation);
      } else {
        value = std::move(sent);
        woken = waiters.take_all();
      }
    }
    if (next) {
      next(std::move(sent));
      return;
    }
    changed.notify_all();
    runtime::detail::complete_all(std::move(woken));
  }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Sends once; the sender is spent afterwards. False when the receiver is gone (the value
  // is then dropped) or the sender was already spent.
  bool send(T value) {
    if (!shared_) return false;
    bool receiver_alive;
    {
      std::lock_guard lock(shared_->mutex);
      receiver_alive = shared_->receiver_alive;
    }
    auto shared = std::move(shared_);
    if (!receiver_alive) {
      shared->finish_sender(std::nullopt);
      return false;
    }
    shared->finish_sender(std::move(value));
    return true;
  }

  bool receiver_alive() const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_alive;
  }

 private:
  void close() {
    if (shared_) std::exchange(shared_, nullptr)->finish_sender(std::nullopt);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  Status status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status();
  }

  // The value once it has been sent (taken out: a second call finds nothing).
  std::optional<T> try_receive() {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->value, std::nullopt);
  }

  // Completes with no error once the channel is ready or closed; with operation_aborted
  // when cancelled through the handler's cancellation slot.
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [shared = shared_](auto handler) {
          std::unique_lock lock(shared->mutex);
          if (shared->status() != Status::pending) {
            lock.unlock();
            runtime::detail::bind_to_executor(std::move(handler))(std::error_code{});
            return;
          }
          runtime::detail::park(shared, &detail::Shared<T>::waiters, std::move(handler));
        },
        token);
  }

  // Hands the value, or nothing when the sender went away without sending, to `next`: on
  // the thread that sends or drops the sender, or at once when that has happened already.
  // No thread of a runtime is woken for it. The receiver is spent afterwards.
  void then(UniqueFunction<void(std::optional<T>)> next) && {
    auto shared = std::move(shared_);
    std::optional<T> outcome;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->sender_done) {
        shared->continuation = std::move(next);
        return;
      }
      outcome = std::exchange(shared->value, std::nullopt);
    }
    next(std::move(outcome));
  }

  // Waits for the value; nothing when the sender went away without sending.
  asio::awaitable<std::optional<T>> receive() {
    co_await async_wait(asio::use_awaitable);
    co_return try_receive();
  }

  // For threads outside the runtime.
  Status wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout, [&] { return shared_->status() != Status::pending; });
    return shared_->status();
  }

 private:
  void release() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace oneshot
}  // namespace orvane::cortex::runtime
