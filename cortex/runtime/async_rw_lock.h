#pragma once

// A reader-writer lock that a task awaits instead of blocking a thread on it: a call that must
// wait behind a long holder (a model load) parks its completion here and costs no thread until
// the lock is its own. The hold it receives is an object that may move to another thread (the
// blocking pool) and releases the lock wherever it goes.
//
// Writers go first: once a writer waits, readers that arrive after it queue behind it, so a
// stream of readers cannot keep a writer out; a writer waits only for the readers already
// inside. Waiters are served in arrival order; when the lock passes to readers, every reader
// at the front of the queue enters together, up to the next writer.
//
// A writer that fails may mark the lock poisoned; the mark stays, and every later holder can
// see it (what to do about it is the owner's business).
//
// Completions always run on the waiter's own executor, posted, never inline, so a release
// never runs another task's code on the releasing thread. A waiter cancelled through its
// cancellation slot leaves the queue and completes with operation_aborted; a granted hold
// whose completion is destroyed before it runs (its io_context went away) is released.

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

namespace detail {
struct RwLockState;
}  // namespace detail

class AsyncRwLock {
 public:
  // The lock held for reading or for writing; empty when default-made or moved from.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    explicit operator bool() const { return state_ != nullptr; }
    bool exclusive() const { return exclusive_; }
    // Whether a writer left the lock poisoned.
    bool poisoned() const;
    // Marks the lock poisoned for good. Only a writer's failure poisons: on a hold for
    // reading it does nothing.
    void poison();
    // Lets the lock go now instead of at destruction.
    void release();

   private:
    friend struct detail::RwLockState;
    friend class AsyncRwLock;
    Hold(std::shared_ptr<detail::RwLockState> state, bool exclusive)
        : state_(std::move(state)), exclusive_(exclusive) {}

    std::shared_ptr<detail::RwLockState> state_;
    bool exclusive_ = false;
  };

  // Receives (error, hold): an empty hold with operation_aborted when the wait was cancelled
  // or the lock destroyed first.
  using Completion = UniqueFunction<void(std::error_code, Hold)>;

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  // Waiters still queued complete with operation_aborted; holds may outlive the lock.
  ~AsyncRwLock();

  template <typename Token>
  auto async_lock_shared(Token&& token) {
    return async_acquire(false, std::forward<Token>(token));
  }
  template <typename Token>
  auto async_lock(Token&& token) {
    return async_acquire(true, std::forward<Token>(token));
  }

  // Awaitable forms; a cancelled wait throws operation_aborted in the awaiting task.
  asio::awaitable<Hold> read();
  asio::awaitable<Hold> write();

  // The lock for writing at once when nobody holds it or waits for it, else an empty hold.
  Hold try_lock();
  // The lock for writing, waited for on the calling thread: only for code already on a thread
  // of its own (a pool job that was handed no hold), never for a task.
  Hold lock_blocking();
  // Whether `hold` is a hold of this lock.
  bool held_by(const Hold& hold) const { return hold.state_ == state_; }

  // What the lock looks like now, for tests and reports.
  std::size_t reader_count() const;
  bool writer_inside() const;
  std::size_t waiting_count() const;

 private:
  template <typename Token>
  auto async_acquire(bool exclusive, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Hold)>(
        [state = state_, exclusive](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          const std::uint64_t id = new_waiter_id(*state);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<detail::RwLockState>(state),
                         id](asio::cancellation_type) { cancel_waiter(weak, id); });
          }
          enqueue(state, id, exclusive, bind_completion(std::move(handler)));
        },
        token);
  }

  // The handler, posted to its own executor, which counts as busy while the handler waits.
  template <typename Handler>
  static Completion bind_completion(Handler handler) {
    return detail::posted_to_executor<std::error_code, Hold>(std::move(handler));
  }

  static std::uint64_t new_waiter_id(detail::RwLockState& state);
  static void enqueue(const std::shared_ptr<detail::RwLockState>& state, std::uint64_t id,
                      bool exclusive, Completion completion);
  static void cancel_waiter(const std::weak_ptr<detail::RwLockState>& state, std::uint64_t id);

  std::shared_ptr<detail::RwLockState> state_;
};

inline asio::awaitable<AsyncRwLock::Hold> AsyncRwLock::read() {
  return async_lock_shared(asio::use_awaitable);
}

inline asio::awaitable<AsyncRwLock::Hold> AsyncRwLock::write() {
  return async_lock(asio::use_awaitable);
}

}  // namespace orvane::cortex::runtime
