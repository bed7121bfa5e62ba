#pragma once

// Encoder residency: each encoder session lives in a slot that loads it on first use,
// stamps its last use, and drops it again by the slot's idle-unload policy, so a large model
// does not stay in memory while nobody searches.

#include "base/result.h"
#include "service/embedding/embedding.h"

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

namespace detail {

// Everything about a slot that does not depend on its session type: identity, policy,
// clock, the lock with its poisoned mark and the last-use stamp.
class SlotCore {
 public:
  SlotCore(std::string_view name, std::string device_label, IdleUnload policy,
           std::shared_ptr<const Clock> clock);

  const std::string& name() const { return name_; }
  const std::string& device_label() const { return device_label_; }
  const IdleUnload& policy() const { return policy_; }

  // Guarded by `mutex`.
  struct State {
    std::mutex mutex;
    bool poisoned = false;
    std::optional<MonotonicInstant> last_use;
  };
  State& state() const { return *state_; }

  MonotonicInstant now() const { return clock_->now(); }
  base::Error poisoned_error() const;
  // Idle time since the last use, clamped at zero; zero without a last use.
  std::chrono::nanoseconds idle_since_last_use() const;
  void log_loaded(std::chrono::nanoseconds load_time) const;
  void log_unloaded_after_request() const;
  void log_unloaded_after_idle(std::chrono::nanoseconds idle) const;
  EncoderResidencyStatus status(bool loaded) const;

 private:
  std::string name_;
  std::string device_label_;
  IdleUnload policy_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<State> state_;
};

// Marks the slot poisoned when the holder leaves by an exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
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

  // Loads the session if needed, runs `work` on it under the slot's lock, stamps the last
  // use (also when the work failed) and applies the per-request unload. `work` takes
  // `Session&` and returns a Result. A loader error is returned unchanged and leaves the
  // slot as it was. An exception escaping the loader or the work poisons the slot for good
  // and propagates; work is expected to turn the failures it knows into error values.
  template <typename Work>
  std::invoke_result_t<Work, Session&> with_session(Work&& work) {
    auto& state = core_.state();
    std::lock_guard lock(state.mutex);
    if (state.poisoned) return core_.poisoned_error();
    detail::PoisonOnUnwind poison_guard(state.poisoned);
    auto& session = this->session();
    if (!session) {
      const MonotonicInstant started = core_.now();
      auto loaded = loader_();
      if (!loaded) return std::move(loaded).error();
      core_.log_loaded(core_.now() - started);
      session.emplace(std::move(loaded).value());
    }
    auto result = std::forward<Work>(work)(*session);
    state.last_use = core_.now();
    if (core_.policy().kind() == IdleUnload::Kind::AfterEachRequest) {
      session.reset();
      core_.log_unloaded_after_request();
    }
    return result;
  }

  // Drops an idle-limited session once it has been idle for longer than its limit.
  void unload_if_idle() {
    if (core_.policy().kind() != IdleUnload::Kind::AfterIdle) return;
    auto& state = core_.state();
    std::lock_guard lock(state.mutex);
    if (state.poisoned || !session()) return;
    const auto idle = core_.idle_since_last_use();
    if (core_.policy().exceeded_by(idle)) {
      session().reset();
      core_.log_unloaded_after_idle(idle);
    }
  }

  // A poisoned slot reports itself unloaded with idle_ms 0, whatever it still holds.
  EncoderResidencyStatus residency_status() const {
    auto& state = core_.state();
    std::lock_guard lock(state.mutex);
    return core_.status(!state.poisoned && session().has_value());
  }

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
