#pragma once

// The engine's locks. Each has a name; a holder that leaves by an exception may have left the
// value half-changed, so the lock stays poisoned for the life of the process and every later
// user fails with "segmentation {name} lock poisoned" instead of touching the value.

#include "service/segmentation/segmentation_error.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace orvane::cortex::service::segmentation {

namespace detail {

// Marks `poisoned` when the scope it guards is left by an exception.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(bool* poisoned)
      : poisoned_(poisoned), exceptions_on_entry_(std::uncaught_exceptions()) {}
  PoisonOnThrow(PoisonOnThrow&& other) noexcept
      : poisoned_(std::exchange(other.poisoned_, nullptr)),
        exceptions_on_entry_(other.exceptions_on_entry_) {}
  PoisonOnThrow& operator=(PoisonOnThrow&&) = delete;
  ~PoisonOnThrow() {
    if (poisoned_ != nullptr && std::uncaught_exceptions() > exceptions_on_entry_) {
      *poisoned_ = true;
    }
  }

 private:
  bool* poisoned_;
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
    detail::PoisonOnThrow poison_;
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

// A reader-writer lock; only a writer that fails poisons it.
template <typename T>
class NamedSharedLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class NamedSharedLock;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value)
        : lock_(std::move(lock)), value_(value) {}

    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class NamedSharedLock;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, bool* poisoned, T* value)
        : lock_(std::move(lock)), poison_(poisoned), value_(value) {}

    std::unique_lock<std::shared_mutex> lock_;
    detail::PoisonOnThrow poison_;
    T* value_;
  };

  template <typename... Args>
  explicit NamedSharedLock(std::string_view name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  SegResult<ReadGuard> read() {
    std::shared_lock lock(mutex_);
    if (poisoned_) return lock_poisoned(name_);
    return ReadGuard(std::move(lock), &value_);
  }

  SegResult<WriteGuard> write() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return lock_poisoned(name_);
    return WriteGuard(std::move(lock), &poisoned_, &value_);
  }

 private:
  std::string_view name_;
  std::shared_mutex mutex_;
  bool poisoned_ = false;  // written only under the exclusive lock
  T value_;
};

}  // namespace orvane::cortex::service::segmentation
