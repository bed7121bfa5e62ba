#pragma once

// The engine's locks. Each has a name; a holder that leaves by an exception may have left the
// value half-changed, so the lock stays poisoned for the life of the process and every later
// user fails with "segmentation {name} lock poisoned" instead of touching the value.

#include "runtime/async_rw_lock.h"
#include "service/segmentation/segmentation_error.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace orvane::cortex::service::segmentation {

namespace detail {

inline void mark_poisoned(bool& poisoned) { poisoned = true; }
inline void mark_poisoned(runtime::AsyncRwLock::Hold& hold) { hold.poison(); }

// Marks `target` poisoned when the scope it guards is left by an exception. Made on the thread
// that changes the guarded value, which need not be the one that took the lock.
template <typename Target>
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(Target* target)
      : target_(target), exceptions_on_entry_(std::uncaught_exceptions()) {}
  PoisonOnThrow(PoisonOnThrow&& other) noexcept
      : target_(std::exchange(other.target_, nullptr)),
        exceptions_on_entry_(other.exceptions_on_entry_) {}
  PoisonOnThrow& operator=(PoisonOnThrow&&) = delete;
  ~PoisonOnThrow() {
    if (target_ != nullptr && std::uncaught_exceptions() > exceptions_on_entry_) {
      mark_poisoned(*target_);
    }
  }

 private:
  Target* target_;
  int exceptions_on_entry_;
};

}  // namespace detail

template <typename T>
class NamedLock {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class NamedLock;
    Guard(std::unique_lock<std::mutex> lock, bool* poisoned, T* value)
        : lock_(std::move(lock)), poison_(poisoned), value_(value) {}

    // Declared after the lock so that the mark is set before the lock is released.
    std::unique_lock<std::mutex> lock_;
    detail::PoisonOnThrow<bool> poison_;
    T* value_;
  };

  template <typename... Args>
  explicit NamedLock(std::string_view name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  SegResult<Guard> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return lock_poisoned(name_);
    return Guard(std::move(lock), &poisoned_, &value_);
  }

  std::string_view name() const { return name_; }

 private:
  std::string_view name_;  // a literal: lock names are fixed
  std::mutex mutex_;
  bool poisoned_ = false;  // under mutex_
  T value_;
};

// A reader-writer lock awaited by tasks: a call that must wait for a load waits without a
// thread and takes one from the blocking pool only once it holds the lock; the guard goes to
// that thread with the job and lets go there. Writers go first: once a load or unload waits,
// readers that come later wait behind it, and it waits only for the readers already inside.
// Only a writer that fails poisons it. Taken only for writing, it is the awaitable lock of a
// model that one request at a time may run.
template <typename T>
class NamedSharedLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class NamedSharedLock;
    ReadGuard(runtime::AsyncRwLock::Hold hold, const T* value)
        : hold_(std::move(hold)), value_(value) {}

    runtime::AsyncRwLock::Hold hold_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    // Poisons the lock if the scope it guards is left by an exception.
    using PoisonOnThrow = detail::PoisonOnThrow<runtime::AsyncRwLock::Hold>;
    [[nodiscard]] PoisonOnThrow poison_on_throw() { return PoisonOnThrow(&hold_); }

   private:
    friend class NamedSharedLock;
    WriteGuard(runtime::AsyncRwLock::Hold hold, T* value) : hold_(std::move(hold)), value_(value) {}

    runtime::AsyncRwLock::Hold hold_;
    T* value_;
  };

  template <typename... Args>
  explicit NamedSharedLock(std::string_view name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  // "segmentation {name} lock poisoned" when a writer failed; the lock is let go at once.
  asio::awaitable<SegResult<ReadGuard>> read() {
    auto wait = lock_.read();
    auto hold = co_await std::move(wait);
    if (hold.poisoned()) co_return lock_poisoned(name_);
    co_return ReadGuard(std::move(hold), &value_);
  }

  asio::awaitable<SegResult<WriteGuard>> write() {
    auto wait = lock_.write();
    auto hold = co_await std::move(wait);
    if (hold.poisoned()) co_return lock_poisoned(name_);
    co_return WriteGuard(std::move(hold), &value_);
  }

  // Sets the value while nothing else can reach the lock yet, as its owner is being built.
  void set_unshared(T value) { value_ = std::move(value); }

  // Tests look at the queue through it.
  const runtime::AsyncRwLock& queue() const { return lock_; }

 private:
  std::string_view name_;
  runtime::AsyncRwLock lock_;
  T value_;  // reached only through a guard
};

}  // namespace orvane::cortex::service::segmentation
