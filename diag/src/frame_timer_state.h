#pragma once

// The one process-wide recorder state behind one mutex, and the small helpers every
// FrameTimer call shares.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "in_flight_table.h"
#include "label_table.h"
#include "log_file.h"
#include "orvane/diag/frame_timer.h"
#include "record_queue.h"
#include "spinning_mutex.h"
#include "written_log.h"

namespace orvane::diag::internal {

// The mode sits outside the state so that testing it is one relaxed load, without the
// one-time initialisation check of the state.
extern constinit std::atomic<FrameTimerMode> g_mode;

// The request bound to the calling thread; 0 when none is.
extern constinit thread_local uint64_t t_current_request;

inline bool Recording() { return g_mode.load(std::memory_order_relaxed) != FrameTimerMode::Off; }

struct FrameTimerState {
  FrameTimerState();
  ~FrameTimerState();
  FrameTimerState(const FrameTimerState&) = delete;
  FrameTimerState& operator=(const FrameTimerState&) = delete;

  // True while `clock` is a steady clock the recorder made itself: stamps then read the
  // steady clock directly instead of copying the clock pointer under the lock.
  std::atomic<bool> clock_is_own_steady{true};

  SpinningMutex mutex;  // guards everything below, except where said otherwise
  std::shared_ptr<IPreviewMonotonicClock> clock;
  std::condition_variable writer_wake;  // work for the writer: records, flush, stop, unpause
  std::condition_variable cycle_done;   // the writer finished a cycle or ended; a stop finished

  InFlightTable in_flight;
  LabelTable labels;
  RecordQueue queue;
  uint64_t capacity = 32;
  uint64_t queued = 0;
  uint64_t lost = 0;
  uint64_t render_counter = 0;
  std::vector<uint64_t> imported;  // ids in the order NoteImported accepted them

  // Writer.
  bool paused = false;
  bool busy = false;
  bool stop = false;
  bool started = false;         // a writer thread was created and not yet joined
  bool flush = false;           // a flush is asked for and not yet served
  bool writer_ended = false;    // the writer thread left its loop
  bool stopping = false;        // a StopWriter is joining the writer
  uint64_t flush_requests = 0;  // flushes asked for, in order
  uint64_t flushes_served = 0;  // the last of them that a forced cycle served
  std::thread writer;
  std::string output_path;
  uint64_t output_generation = 0;  // changes whenever the path is set or the log is closed

  // Has a lock of its own: appending and copying never hold the recorder's.
  WrittenLog written_log;

  // The file belongs to the writer thread alone (and to Shutdown when no writer runs).
  LogFile log_file;

  // The open window belongs to the writer thread alone (and to Shutdown once the writer is
  // joined), so the writer folds and formats it without holding the recorder's lock.
  PreviewWindowAccum window;

  // The sink has a lock of its own, so that fetching it for every record does not compete
  // with the recording calls.
  std::mutex sink_mutex;
  PreviewRecordSink sink;
};

using StateLock = std::lock_guard<SpinningMutex>;

FrameTimerState& State();

// The recorder clock, read outside the lock.
int64_t ReadNow(FrameTimerState& s);

void InstallOwnSteadyClockLocked(FrameTimerState& s);

// Runs fn(state, request) under the lock on the in-flight request `id`, when recording.
template <typename Fn>
void OnRequest(uint64_t id, Fn&& fn) {
  if (!Recording() || id == 0) {
    return;
  }
  FrameTimerState& s = State();
  StateLock lock(s.mutex);
  if (InFlightRequest* request = s.in_flight.Find(id)) {
    fn(s, *request);
  }
}

// As OnRequest, with the recorder time read before the lock: fn(state, request, now).
template <typename Fn>
void OnRequestAt(uint64_t id, Fn&& fn) {
  if (!Recording() || id == 0) {
    return;
  }
  FrameTimerState& s = State();
  const int64_t now = ReadNow(s);
  StateLock lock(s.mutex);
  if (InFlightRequest* request = s.in_flight.Find(id)) {
    fn(s, *request, now);
  }
}

// The same on the request bound to the calling thread.
template <typename Fn>
void OnBoundRequest(Fn&& fn) {
  OnRequest(t_current_request, std::forward<Fn>(fn));
}

template <typename Fn>
void OnBoundRequestAt(Fn&& fn) {
  OnRequestAt(t_current_request, std::forward<Fn>(fn));
}

}  // namespace orvane::diag::internal
