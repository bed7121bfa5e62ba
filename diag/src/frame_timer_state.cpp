/*
 * Creates the process-wide recorder state on the first State() call and ends it at process exit.
 * It also reads the recorder clock, either straight from the steady clock or through the shared
 * clock pointer.
 */
#include "frame_timer_state.h"

#include <chrono>

#include "writer.h"

namespace orvane::diag::internal {

constinit std::atomic<FrameTimerMode> g_mode{FrameTimerMode::Off};
constinit thread_local uint64_t t_current_request = 0;

FrameTimerState::FrameTimerState() : clock(std::make_shared<SteadyPreviewMonotonicClock>()) {}

FrameTimerState::~FrameTimerState() {
  g_mode.store(FrameTimerMode::Off, std::memory_order_relaxed);
  try {
    StopWriter(*this);
  } catch (...) {
    // Unloading must not throw; a writer that cannot be joined is left to the process.
    if (writer.joinable()) {
      // Destroying a std::thread that is still joinable calls std::terminate.
      writer.detach();
    }
  }
}

FrameTimerState& State() {
  static FrameTimerState state;
  return state;
}

int64_t ReadNow(FrameTimerState& s) {
  if (s.clock_is_own_steady.load(std::memory_order_relaxed)) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::shared_ptr<IPreviewMonotonicClock> clock;
  {
    // The lock covers only the pointer copy. That copy keeps the clock alive through NowNs() even
    // if SetClock replaces it meanwhile.
    StateLock lock(s.mutex);
    clock = s.clock;
  }
  return clock ? clock->NowNs() : 0;
}

void InstallOwnSteadyClockLocked(FrameTimerState& s) {
  s.clock = std::make_shared<SteadyPreviewMonotonicClock>();
  s.clock_is_own_steady.store(true, std::memory_order_relaxed);
}

}  // namespace orvane::diag::internal
