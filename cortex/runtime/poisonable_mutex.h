#pragma once

// A lock around a value that remembers a holder who left by an exception: the value may be
// half-changed then, so every later user fails with "<name> mutex poisoned" instead of
// touching it. The process keeps running; only users of this lock fail.

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::cortex::runtime {

class LockPoisoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_on_entry_) owner_.poisoned_ = true;
    }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_on_entry_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) throw LockPoisoned(owner_.name_ + " mutex poisoned");
    }

    PoisonableMutex& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  // `name` is how failures name the lock: "credential vault" gives
  // "credential vault mutex poisoned".
  template <typename... Args>
  explicit PoisonableMutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  // Throws LockPoisoned when an earlier holder left by an exception.
  Guard lock() { return Guard(*this); }

  bool is_poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace orvane::cortex::runtime
