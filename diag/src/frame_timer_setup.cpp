// Set-up, clock, queries, writer control and test hooks of the recorder.

#include <cstdlib>
#include <deque>
#include <mutex>

#include "frame_timer_state.h"
#include "orvane/diag/frame_timer.h"
#include "writer.h"

namespace orvane::diag {

using internal::FrameTimerState;
using internal::State;

namespace {

constexpr const char* kLogPathVariable = "ORVANE_FRAMETIMER_LOG";
constexpr uint64_t kDefaultQueueCapacity = 32;

// A running writer closes the file itself before its next line; without one, nobody else
// can be using it.
void CloseLogFileLocked(FrameTimerState& s) {
  ++s.output_generation;
  if (!s.started) {
    s.log_file.Close();
  }
}

void StartRecording(FrameTimerMode mode) {
  FrameTimerState& s = State();
  internal::g_mode.store(mode, std::memory_order_relaxed);
  internal::StartWriter(s, mode);
}

}  // namespace

void FrameTimer::Initialize() {
  StartRecording(FrameTimerMode::Recording);
  const char* path = std::getenv(kLogPathVariable);
  if (path != nullptr && *path != '\0') {
    SetOutputPath(path);
  }
}

void FrameTimer::SetMode(FrameTimerMode mode) {
  if (mode == FrameTimerMode::Off) {
    internal::g_mode.store(mode, std::memory_order_relaxed);
    return;
  }
  StartRecording(mode);
}

void FrameTimer::SetOutputPath(std::string path) {
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  CloseLogFileLocked(s);
  s.output_path = std::move(path);
}

void FrameTimer::SetClock(std::shared_ptr<IPreviewMonotonicClock> clock) {
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  if (!clock) {
    internal::InstallOwnSteadyClockLocked(s);
    return;
  }
  s.clock_is_own_steady.store(false, std::memory_order_relaxed);
  s.clock = std::move(clock);
}

void FrameTimer::InstallRecordSink(PreviewRecordSink sink) {
  FrameTimerState& s = State();
  std::lock_guard lock(s.sink_mutex);
  s.sink = std::move(sink);
}

int64_t FrameTimer::NowNs() { return internal::ReadNow(State()); }

FrameTimerMode FrameTimer::Mode() { return internal::g_mode.load(std::memory_order_relaxed); }

bool FrameTimerEnabled() { return internal::Recording(); }

std::atomic<FrameTimerMode>& detail::FrameTimerModeAtomic() { return internal::g_mode; }

uint64_t FrameTimer::EventsQueued() {
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  return s.queued;
}

uint64_t FrameTimer::EventsLost() {
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  return s.lost;
}

uint64_t FrameTimer::PendingSampleCount() {
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  return s.in_flight.size();
}

uint64_t FrameTimer::InternCount() {
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  return s.labels.size() - 1;
}

std::string FrameTimer::WrittenLog() { return State().written_log.Copy(); }

void FrameTimer::FlushWriter() { internal::FlushWriter(State()); }

void FrameTimer::Shutdown() {
  FrameTimerState& s = State();
  std::deque<std::string> old_log;  // freed after the stop, outside every lock
  // The reset runs while the stop still holds off every start: a writer started by another
  // thread's Initialize never sees the window or the log file half reset, and recording calls
  // meet the shared state only under the lock, before or after the reset.
  internal::StopWriter(s, [&] {
    old_log = s.written_log.Clear();
    s.window.Reset();
    s.log_file.Close();
    internal::StateLock lock(s.mutex);
    s.in_flight.Clear();
    s.queue.Clear();
    s.labels.Reset();
    s.queued = 0;
    s.lost = 0;
    s.flush = false;
    s.flushes_served = s.flush_requests;
    ++s.output_generation;
    internal::g_mode.store(FrameTimerMode::Off, std::memory_order_relaxed);
  });
  internal::t_current_request = 0;
}

void FrameTimer::SetQueueCapacityForTesting(uint64_t capacity) {
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  s.capacity = capacity == 0 ? 1 : capacity;
}

void FrameTimer::PauseWriterForTesting(bool paused) {
  FrameTimerState& s = State();
  {
    internal::StateLock lock(s.mutex);
    s.paused = paused;
  }
  s.writer_wake.notify_all();
  s.cycle_done.notify_all();
}

void FrameTimer::ResetForTesting() {
  Shutdown();
  InstallRecordSink(nullptr);
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  s.capacity = kDefaultQueueCapacity;
  s.paused = false;
  s.output_path.clear();
  s.render_counter = 0;
  s.imported.clear();
  internal::InstallOwnSteadyClockLocked(s);
}

}  // namespace orvane::diag
