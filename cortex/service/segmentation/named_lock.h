#pragma once

// The engine's locks. Each has a name; a holder that leaves by an exception may have left the
// value half-changed, so the lock stays poisoned for the life of the process and every later
// user fails with "segmentation {name} lock poisoned" instead of touching the value.

#include "service/segmentation/segmentation_error.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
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

// A reader-writer mutex that lets no new reader in while a writer waits. The engine's readers
// (starts, decodes, tasks) arrive continuously under load; with a lock that admits readers
// ahead of a waiting writer, a load or unload would wait as long as they keep overlapping.
// A writer waits only for the readers already inside. Meets the SharedMutex requirements, so
// std::unique_lock and std::shared_lock hold it.
class WriterFirstMutex {
 public:
  void lock() {
    std::unique_lock hold(state_);
    ++writers_waiting_;
    writer_turn_.wait(hold, [&] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
  }

  void unlock() {
    {
      std::lock_guard hold(state_);
      writing_ = false;
    }
    // Another waiting writer goes next; readers recheck and wait again if so.
    writer_turn_.notify_one();
    reader_turn_.notify_all();
  }

  void lock_shared() {
    std::unique_lock hold(state_);
    reader_turn_.wait(hold, [&] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
  }

  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard hold(state_);
      last = --readers_ == 0;
    }
    if (last) writer_turn_.notify_one();
  }

 private:
  std::mutex state_;
  std::condition_variable writer_turn_;
  std::condition_variable reader_turn_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writing_ = false;
};

// A reader-writer lock; only a writer that fails poisons it. Writers go first (above).
template <typename T>
class NamedSharedLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class NamedSharedLock;
    ReadGuard(std::shared_lock<WriterFirstMutex> lock, const T* value)
        : lock_(std::move(lock)), value_(value) {}

    std::shared_lock<WriterFirstMutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class NamedSharedLock;
    WriteGuard(std::unique_lock<WriterFirstMutex> lock, bool* poisoned, T* value)
        : lock_(std::move(lock)), poison_(poisoned), value_(value) {}

    std::unique_lock<WriterFirstMutex> lock_;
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
  WriterFirstMutex mutex_;
  bool poisoned_ = false;  // written only under the exclusive lock
  T value_;
};

}  // namespace orvane::cortex::service::segmentation
