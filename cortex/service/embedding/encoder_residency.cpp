/*
 * Carries the parts of an encoder slot that don't depend on its session type. A slot's
 * `with_session` looks for a hold already entered on its thread, runs the load and the work under
 * the lock, then writes the outcome to a snapshot through `record`. The residency report reads
 * that snapshot under its own short mutex, so it can answer while a load or a long encode keeps
 * the slot's lock. Idle time is measured from the last recorded use and compared with the policy's
 * limit when a sweep asks.
 */
#include "service/embedding/encoder_residency.h"

#include "logging/logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace orvane::cortex::service::embedding {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// Values below -1 reach the error: -2 is refused, while 30 becomes an idle limit of 30 seconds.
base::Result<IdleUnload> IdleUnload::from_seconds(std::int64_t value) {
  if (value == -1) return never();
  if (value == 0) return after_each_request();
  if (value > 0) return after_idle(value);
  return base::make_error(
      fmt::format("idle unload time must be -1, 0, or positive, got {}", value));
}

// Compares in whole seconds because a huge limit turned into nanoseconds would overflow. With a
// limit of 5, an idle time of 5 s exactly gives false and 5 s plus 1 ns gives true through the
// remainder. Check the kind first: `never()` also stores limit 0, which any positive idle time
// exceeds.
bool IdleUnload::exceeded_by(nanoseconds idle) const {
  const auto whole = duration_cast<seconds>(idle);
  if (whole.count() != limit_seconds_) return whole.count() > limit_seconds_;
  return idle - whole > nanoseconds::zero();
}

namespace {
// The holds entered on this thread, innermost last.
thread_local std::vector<runtime::AsyncRwLock::Hold*> entered_holds;
}  // namespace

EnteredEncoderHold::EnteredEncoderHold(runtime::AsyncRwLock::Hold& hold) : hold_(&hold) {
  entered_holds.push_back(hold_);
}

// Must run on the thread that entered the hold, since the list is per thread.
EnteredEncoderHold::~EnteredEncoderHold() { std::erase(entered_holds, hold_); }

runtime::AsyncRwLock::Hold* EnteredEncoderHold::of(const runtime::AsyncRwLock& lock) {
  for (auto* hold : entered_holds) {
    // An empty hold owns no lock and is passed over, so the caller goes on to wait for the lock
    // itself.
    if (*hold && lock.held_by(*hold)) return hold;
  }
  return nullptr;
}

namespace detail {

// The state sits on the heap because its mutex can't move, while the slot around it can.
SlotCore::SlotCore(std::string_view name, std::string device_label, IdleUnload policy,
                   std::shared_ptr<const Clock> clock)
    : name_(name),
      device_label_(std::move(device_label)),
      policy_(policy),
      clock_(std::move(clock)),
      state_(std::make_unique<State>()) {}

base::Error SlotCore::poisoned_error() const {
  return base::make_error(name_ +
                          " encoder lock poisoned: poisoned lock: another task failed inside");
}

void SlotCore::record(bool loaded, std::optional<MonotonicInstant> last_use) const {
  std::lock_guard lock(state_->snapshot_mutex);
  state_->loaded = loaded;
  // An idle unload passes no instant, so the idle time keeps counting from the last real use.
  if (last_use) state_->last_use = last_use;
}

void SlotCore::record_poisoned() const {
  std::lock_guard lock(state_->snapshot_mutex);
  state_->poisoned = true;
}

// Called with `snapshot_mutex` held, or by the holder of the slot's lock (the only writer of
// the last use besides itself).
nanoseconds SlotCore::idle_since_last_use() const {
  if (!state_->last_use) return nanoseconds::zero();
  const auto idle = now() - *state_->last_use;
  // A clock reading earlier than the last use counts as zero, which also keeps the unsigned
  // conversion in `status` from wrapping.
  return idle > nanoseconds::zero() ? duration_cast<nanoseconds>(idle) : nanoseconds::zero();
}

void SlotCore::log_loaded(nanoseconds load_time) const {
  logging::info(
      kEncoderResidencyTarget,
      fmt::format("loaded {} encoder on {} in {} ms", name_, device_label_,
                  duration_cast<milliseconds>(std::max(load_time, nanoseconds::zero())).count()));
}

void SlotCore::log_unloaded_after_request() const {
  logging::info(kEncoderResidencyTarget,
                fmt::format("unloaded {} encoder after the request", name_));
}

void SlotCore::log_unloaded_after_idle(nanoseconds idle) const {
  logging::info(kEncoderResidencyTarget, fmt::format("unloaded {} encoder after {} s idle", name_,
                                                     duration_cast<seconds>(idle).count()));
}

EncoderResidencyStatus SlotCore::status() const {
  std::lock_guard lock(state_->snapshot_mutex);
  const bool loaded = !state_->poisoned && state_->loaded;
  const auto idle_ms =
      state_->poisoned ? 0 : duration_cast<milliseconds>(idle_since_last_use()).count();
  return EncoderResidencyStatus{name_, loaded, device_label_, static_cast<std::uint64_t>(idle_ms)};
}

}  // namespace detail
}  // namespace orvane::cortex::service::embedding
