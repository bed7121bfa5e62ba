#pragma once

// The recorder's one mutex. Its critical sections last tens of nanoseconds, so a caller that
// finds it taken spins briefly before it sleeps: putting the editor's thread to sleep and
// waking it again would cost far more than the wait.

#include <mutex>

namespace orvane::diag::internal {

class SpinningMutex {
 public:
  void lock() {
    for (int attempt = 0; attempt < kSpinAttempts; ++attempt) {
      if (mutex_.try_lock()) {
        return;
      }
      Relax();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

  // For condition-variable waits, which take the plain mutex.
  std::mutex& underlying() { return mutex_; }

 private:
  static constexpr int kSpinAttempts = 64;

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mutex_;
};

}  // namespace orvane::diag::internal
