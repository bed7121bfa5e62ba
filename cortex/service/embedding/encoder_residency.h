#pragma once

// Encoder residency: each encoder session lives in a slot that loads it on first use,
// stamps its last use, and drops it again by the slot's idle-unload policy, so a large model
// does not stay in memory while nobody searches.
//
// The slot's lock is awaitable: a call takes it as a task (no thread waits through another
// call's load) and hands the hold to its pool job, which enters it on its thread; the slot's
// work then runs under that hold. Code that was handed no hold waits for the lock on its own
// thread. The residency report is a snapshot kept beside the lock and never waits for it.

#include "base/result.h"
#include "runtime/async_rw_lock.h"
#include "service/embedding/embedding.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::cortex::service::embedding {

inline constexpr std::string_view kEncoderResidencyTarget =
    "orvane_cortex::service::encoder_residency";

using MonotonicInstant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicInstant now() const = 0;
};

// The operating system's monotonic counter.
class SystemClock final : public Clock {
 public:
  MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};

std::shared_ptr<const Clock> system_clock();

class IdleUnload {
 public:
  enum class Kind : std::uint8_t { Never, AfterEachRequest, AfterIdle };

  // -1 never, 0 after every request, N >= 1 after more than N seconds idle.
  static base::Result<IdleUnload> from_seconds(std::int64_t seconds);
  static IdleUnload never() { return IdleUnload(Kind::Never, 0); }
  static IdleUnload after_each_request() { return IdleUnload(Kind::AfterEachRequest, 0); }
  static IdleUnload after_idle(std::int64_t limit_seconds) {
    return IdleUnload(Kind::AfterIdle, limit_seconds);
  }

  Kind kind() const { return kind_; }
  std::int64_t limit_seconds() const { return limit_seconds_; }
  // Strictly longer than the limit, to the nanosecond; never overflows for huge limits.
  bool exceeded_by(std::chrono::nanoseconds idle) const;

  bool operator==(const IdleUnload&) const = default;

 private:
  IdleUnload(Kind kind, std::int64_t limit_seconds) : kind_(kind), limit_seconds_(limit_seconds) {}

  Kind kind_;
  std::int64_t limit_seconds_;
};

// Makes a hold handed to a pool job known to the encoder slots on the job's thread while it
// lives: a slot whose lock it holds runs its work under it instead of waiting again.
class EnteredEncoderHold {
 public:
  explicit EnteredEncoderHold(runtime::AsyncRwLock::Hold& hold);
  ~EnteredEncoderHold();
  EnteredEncoderHold(const EnteredEncoderHold&) = delete;
  EnteredEncoderHold& operator=(const EnteredEncoderHold&) = delete;

  // The hold entered on this thread that holds `lock`, or null.
  static runtime::AsyncRwLock::Hold* of(const runtime::AsyncRwLock& lock);

 private:
  runtime::AsyncRwLock::Hold* hold_;
};

namespace detail {

// Everything about a slot that does not depend on its session type: identity, policy,
// clock, the lock with its poisoned mark, and the snapshot the residency report reads.
class SlotCore {
 public:
  SlotCore(std::string_view name, std::string device_label, IdleUnload policy,
           std::shared_ptr<const Clock> clock);

  const std::string& name() const { return name_; }
  const std::string& device_label() const { return device_label_; }
  const IdleUnload& policy() const { return policy_; }

  // The lock serialises loads, work and unloads; `snapshot_mutex` guards the fields after it
  // and is held only to copy them, never across work.
  struct State {
    runtime::AsyncRwLock lock;
    mutable std::mutex snapshot_mutex;
    bool poisoned = false;
    bool loaded = false;
    std::optional<MonotonicInstant> last_use;
  };
  State& state() const { return *state_; }

  MonotonicInstant now() const { return clock_->now(); }
  base::Error poisoned_error() const;
  // Whether a session is loaded now, and its last use when there is a new one.
  void record(bool loaded, std::optional<MonotonicInstant> last_use) const;
  void record_poisoned() const;
  // Idle time since the last use, clamped at zero; zero without a last use.
  std::chrono::nanoseconds idle_since_last_use() const;
  void log_loaded(std::chrono::nanoseconds load_time) const;
  void log_unloaded_after_request() const;
  void log_unloaded_after_idle(std::chrono::nanoseconds idle) const;
  // From the snapshot; a poisoned slot reports itself unloaded with idle_ms 0.
  EncoderResidencyStatus status() const;

 private:
  std::string name_;
  std::string device_label_;
  IdleUnload policy_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<State> state_;
};

// Marks the slot's lock poisoned when the holder leaves by an exception.
class PoisonOnUnwind {
 public:
  PoisonOnUnwind(const SlotCore& core, runtime::AsyncRwLock::Hold& hold)
      : core_(core), hold_(hold), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) {
      hold_.poison();
      core_.record_poisoned();
    }
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  const SlotCore& core_;
  runtime::AsyncRwLock::Hold& hold_;
  int exceptions_;
};

}  // namespace detail

// One lazily loaded encoder session. `Session` is the loader's record (opaque to the slot).
template <typename Session>
class EncoderSlot {
 public:
  using Loader = std::function<base::Result<Session>()>;

  static EncoderSlot text(std::string device_label, IdleUnload policy, Loader loader,
                          std::shared_ptr<const Clock> clock = system_clock()) {
    return EncoderSlot("text", std::move(device_label), policy, std::move(loader),
                       std::move(clock));
  }
  static EncoderSlot image(std::string device_label, IdleUnload policy, Loader loader,
                           std::shared_ptr<const Clock> clock = system_clock()) {
    return EncoderSlot("image", std::move(device_label), policy, std::move(loader),
                       std::move(clock));
  }
  static EncoderSlot multimodal(std::string device_label, IdleUnload policy, Loader loader,
                                std::shared_ptr<const Clock> clock = system_clock()) {
    return EncoderSlot("multimodal", std::move(device_label), policy, std::move(loader),
                       std::move(clock));
  }

  const std::string& name() const { return core_.name(); }
  const std::string& device_label() const { return core_.device_label(); }

  // The slot's lock, awaited without a thread; hand it to the pool job that runs the work
  // and enter it there (EnteredEncoderHold). Cancelling the waiting task leaves the queue.
  asio::awaitable<runtime::AsyncRwLock::Hold> hold() const { return core_.state().lock.write(); }
  const runtime::AsyncRwLock& lock() const { return core_.state().lock; }

  // Loads the session if needed, runs `work` on it under the slot's lock (the hold entered on
  // this thread, else one waited for here), stamps the last use (also when the work failed)
  // and applies the per-request unload. `work` takes `Session&` and returns a Result. A
  // loader error is returned unchanged and leaves the slot as it was. An exception escaping
  // the loader or the work poisons the slot for good and propagates; work is expected to turn
  // the failures it knows into error values.
  template <typename Work>
  std::invoke_result_t<Work, Session&> with_session(Work&& work) {
    auto& state = core_.state();
    runtime::AsyncRwLock::Hold own;
    runtime::AsyncRwLock::Hold* hold = EnteredEncoderHold::of(state.lock);
    if (hold == nullptr) {
      own = state.lock.lock_blocking();
      hold = &own;
    }
    if (hold->poisoned()) return core_.poisoned_error();
    detail::PoisonOnUnwind poison_guard(core_, *hold);
    auto& session = this->session();
    if (!session) {
      const MonotonicInstant started = core_.now();
      auto loaded = loader_();
      if (!loaded) return std::move(loaded).error();
      core_.log_loaded(core_.now() - started);
      session.emplace(std::move(loaded).value());
    }
    auto result = std::forward<Work>(work)(*session);
    const MonotonicInstant used = core_.now();
    if (core_.policy().kind() == IdleUnload::Kind::AfterEachRequest) {
      session.reset();
      core_.log_unloaded_after_request();
    }
    core_.record(session.has_value(), used);
    return result;
  }

  // Drops an idle-limited session once it has been idle for longer than its limit. A slot
  // that is held or waited for is in use, not idle: the sweep passes it by without waiting.
  void unload_if_idle() {
    if (core_.policy().kind() != IdleUnload::Kind::AfterIdle) return;
    auto& state = core_.state();
    auto hold = state.lock.try_lock();
    if (!hold || hold.poisoned() || !session()) return;
    const auto idle = core_.idle_since_last_use();
    if (core_.policy().exceeded_by(idle)) {
      session().reset();
      core_.record(false, std::nullopt);
      core_.log_unloaded_after_idle(idle);
    }
  }

  // Read from the snapshot, without the slot's lock.
  EncoderResidencyStatus residency_status() const { return core_.status(); }

 private:
  EncoderSlot(std::string_view name, std::string device_label, IdleUnload policy, Loader loader,
              std::shared_ptr<const Clock> clock)
      : core_(name, std::move(device_label), policy, std::move(clock)),
        loader_(std::move(loader)) {}

  detail::SlotCore core_;
  Loader loader_;
  // Behind the core's lock; on the heap so the slot can move.
  std::unique_ptr<std::optional<Session>> session_holder_ =
      std::make_unique<std::optional<Session>>();
  std::optional<Session>& session() const { return *session_holder_; }
};

template <typename Session>
void unload_if_idle(EncoderSlot<Session>& slot) {
  slot.unload_if_idle();
}

template <typename Session>
EncoderResidencyStatus slot_residency_status(const EncoderSlot<Session>& slot) {
  return slot.residency_status();
}

}  // namespace orvane::cortex::service::embedding
