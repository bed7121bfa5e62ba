// Submission, stamps and endings of requests named by id.

#include <algorithm>
#include <mutex>

#include "finalize.h"
#include "frame_timer_state.h"
#include "orvane/diag/frame_timer.h"

namespace orvane::diag {

using internal::FrameTimerState;
using internal::InFlightRequest;
using internal::OnRequest;
using internal::OnRequestAt;
using internal::Recording;
using internal::State;

namespace {

// Zero serves as the unset mark throughout the stamps, so the first non-zero time stays.
void SetIfUnset(int64_t& stamp, int64_t now) {
  if (stamp == 0) {
    stamp = now;
  }
}

// Stamps a step that implies the request was scheduled: the first call wins, and a request
// never marked scheduled counts as scheduled at its submission.
void StampOnceScheduled(InFlightRequest& r, int64_t& stamp, int64_t now) {
  if (stamp == 0) {
    // Submitted at 100 and started at 140 without NoteScheduled, a request counts as scheduled at
    // 100. A NoteScheduled arriving later no longer changes that.
    SetIfUnset(r.scheduled_ns, r.submit_ns);
    stamp = now;
  }
}

// Runs an ending under the lock and wakes the writer after unlocking when a record was queued.
template <typename Fn>
void EndRequests(Fn&& fn) {
  if (!Recording()) {
    return;
  }
  FrameTimerState& s = State();
  // Read before the lock is taken, so time spent waiting for the lock does not shift the stamp.
  const int64_t now = internal::ReadNow(s);
  bool wake = false;
  {
    internal::StateLock lock(s.mutex);
    wake = fn(s, now);
  }
  if (wake) {
    // Notifying after the unlock spares the writer from waking only to block on the mutex.
    s.writer_wake.notify_one();
  }
}

}  // namespace

void FrameTimer::NoteSubmit(uint64_t id, PreviewFrameRole role, PreviewQuality quality,
                            std::string_view label, bool input_driven) {
  // Id 0 stands for no request in the thread binding and in GPU targets, so it cannot name one
  // here.
  if (!Recording() || id == 0) {
    return;
  }
  FrameTimerState& s = State();
  const int64_t now = internal::ReadNow(s);
  internal::StateLock lock(s.mutex);
  bool inserted = false;
  InFlightRequest* request = s.in_flight.FindOrInsert(id, inserted);
  // A submission that gets no place counts as lost at once, and it leaves no request for later
  // stamps to fill.
  if (request == nullptr) {
    ++s.lost;
    return;
  }
  // Runs whether or not the id was newly inserted, so submitting an id still in flight goes
  // through Start again.
  request->Start(id, role, quality, label, input_driven, now);
}

void FrameTimer::NoteInputTimes(uint64_t id, uint64_t input_serial, int64_t input_aux_ns,
                                int64_t input_start_ns, int64_t qml_aux_ns, int64_t qml_start_ns) {
  OnRequest(id, [&](FrameTimerState&, InFlightRequest& r) {
    r.input_serial = input_serial;
    r.input_aux_ns = input_aux_ns;
    r.input_start_ns = input_start_ns;
    r.qml_aux_ns = qml_aux_ns;
    r.qml_start_ns = qml_start_ns;
  });
}

void FrameTimer::NoteScheduleWait(uint64_t id, int64_t t) {
  if (t <= 0) {
    return;
  }
  OnRequest(id, [&](FrameTimerState&, InFlightRequest& r) {
    r.schedule_wait_ns = t;
    // Submitted at 1000 with t at 400, the extra delay is 600; with t at 1200 it is 0 and not
    // negative.
    r.extra_sched_ns = r.submit_ns > t ? r.submit_ns - t : 0;
  });
}

void FrameTimer::NoteScheduled(uint64_t id) {
  OnRequestAt(id, [](FrameTimerState&, InFlightRequest& r, int64_t now) {
    SetIfUnset(r.scheduled_ns, now);
  });
}

void FrameTimer::NoteWorkerStart(uint64_t id) {
  OnRequestAt(id, [](FrameTimerState&, InFlightRequest& r, int64_t now) {
    StampOnceScheduled(r, r.worker_start_ns, now);
  });
}

void FrameTimer::NoteSinkSubmit(uint64_t id) {
  OnRequestAt(id, [](FrameTimerState&, InFlightRequest& r, int64_t now) {
    SetIfUnset(r.sink_submit_ns, now);
  });
}

void FrameTimer::NoteProducerReady(uint64_t id) {
  OnRequestAt(id, [](FrameTimerState&, InFlightRequest& r, int64_t now) {
    StampOnceScheduled(r, r.producer_ready_ns, now);
  });
}

void FrameTimer::NotePresentWake(uint64_t id) {
  OnRequestAt(id, [](FrameTimerState&, InFlightRequest& r, int64_t now) {
    if (r.present_wake_ns == 0) {
      // A wake implies that the producer was ready, so a missing ready stamp takes the time of the
      // wake.
      SetIfUnset(r.producer_ready_ns, now);
      r.present_wake_ns = now;
    }
  });
}

void FrameTimer::NoteConsumeBegin(uint64_t id) {
  OnRequestAt(id, [](FrameTimerState& s, InFlightRequest& r, int64_t now) {
    // Written on each call, unlike the first-wins stamps, so the last consumption before the
    // ending counts. The render serial is replaced with it.
    r.consume_begin_ns = now;
    r.render_serial = s.render_counter;
  });
}

void FrameTimer::NoteImported(uint64_t id) {
  OnRequestAt(id, [&](FrameTimerState& s, InFlightRequest& r, int64_t now) {
    // Besides keeping the first time, this stops the id from entering the imported list twice.
    if (r.imported_ns != 0) {
      return;
    }
    r.imported_ns = now;
    r.presented_ns = now;
    // A serial from NoteConsumeBegin is kept; the current counter is used only when there is none.
    if (r.render_serial == 0) {
      r.render_serial = s.render_counter;
    }
    // Puts the request on the list that the next NoteFrameSwapped ends as presented.
    s.imported.push_back(id);
  });
}

void FrameTimer::NoteGpuRequestDuration(uint64_t id, int64_t ns, PreviewGpuTimeStatus status) {
  OnRequest(id, [&](FrameTimerState&, InFlightRequest& r) {
    // A non-zero duration given here takes precedence over the sum of the pass times when the
    // request ends.
    r.gpu_request_ns = ns;
    r.gpu_request_status = status;
  });
}

void FrameTimer::AddCpuDuration(uint64_t id, PreviewCpuStage stage, int64_t ns) {
  if (ns <= 0) {
    return;
  }
  OnRequest(id, [&](FrameTimerState&, InFlightRequest& r) {
    r.cpu_stage_ns[internal::CpuSlotOf(stage)] += ns;
  });
}

void FrameTimer::NoteRenderEnter() {
  if (!Recording()) {
    return;
  }
  FrameTimerState& s = State();
  internal::StateLock lock(s.mutex);
  ++s.render_counter;
}

void FrameTimer::NoteGuiUpdate() {
  if (!Recording()) {
    return;
  }
  FrameTimerState& s = State();
  const int64_t now = internal::ReadNow(s);
  internal::StateLock lock(s.mutex);
  s.in_flight.ForEach([now](InFlightRequest& r) {
    // Carries no id, so it stamps each request that has been woken and has not seen an update
    // since. Requests not yet woken wait for a later update.
    if (r.present_wake_ns != 0 && r.gui_update_ns == 0) {
      r.gui_update_ns = now;
    }
  });
}

void FrameTimer::NoteFrameEnd() {
  if (!Recording()) {
    return;
  }
  FrameTimerState& s = State();
  const int64_t now = internal::ReadNow(s);
  internal::StateLock lock(s.mutex);
  for (uint64_t id : s.imported) {
    // Only imported requests belong to this frame. The first frame end is kept if several come
    // before the swap.
    if (InFlightRequest* r = s.in_flight.Find(id)) {
      SetIfUnset(r->frame_end_ns, now);
    }
  }
}

void FrameTimer::NoteFrameSwapped() {
  EndRequests([](FrameTimerState& s, int64_t now) {
    std::vector<uint64_t> swapped;
    // Empties the shared list in one step, so the loop works on a list of its own while requests
    // are finalized.
    swapped.swap(s.imported);
    bool wake = false;
    for (uint64_t id : swapped) {
      InFlightRequest* r = s.in_flight.Find(id);
      if (r == nullptr) {
        continue;
      }
      r->swapped_ns = now;
      // The import stamp must be settled first, because the presented stamp may be taken from it.
      SetIfUnset(r->imported_ns, now);
      SetIfUnset(r->presented_ns, r->imported_ns);
      // The compound assignment runs the call for each request; a short-circuiting test would
      // leave the rest in flight after the first true result. The pointer is dead after this call.
      wake |= internal::FinalizeRequestLocked(s, *r, PreviewTerminalOutcome::Presented, {}, now);
    }
    // Hand the buffer back so that the next frame's imports do not allocate.
    swapped.clear();
    s.imported.swap(swapped);
    return wake;
  });
}

void FrameTimer::NoteDisplayed(uint64_t id) {
  if (id == 0) {
    return;
  }
  EndRequests([id](FrameTimerState& s, int64_t now) {
    InFlightRequest* r = s.in_flight.Find(id);
    // An ending for an id not in flight does nothing, so the first ending of a request decides its
    // outcome.
    if (r == nullptr) {
      return false;
    }
    // Overwrites the time NoteImported set: imported at 200 and displayed at 230 gives 230 as
    // presented, while the import stays at 200.
    r->presented_ns = now;
    SetIfUnset(r->imported_ns, now);
    if (r->render_serial == 0) {
      r->render_serial = s.render_counter;
    }
    // If the id stayed listed and were submitted again before the next swap, that swap would end
    // the new request as presented.
    std::erase(s.imported, id);
    return internal::FinalizeRequestLocked(s, *r, PreviewTerminalOutcome::Presented, {}, now);
  });
}

void FrameTimer::NoteTerminal(uint64_t id, PreviewTerminalOutcome outcome,
                              std::string_view reason) {
  if (id == 0) {
    return;
  }
  EndRequests([&](FrameTimerState& s, int64_t now) {
    InFlightRequest* r = s.in_flight.Find(id);
    if (r == nullptr) {
      return false;
    }
    // Removed for the same reason as in NoteDisplayed: a later swap must not act on an id that has
    // already ended.
    std::erase(s.imported, id);
    return internal::FinalizeRequestLocked(s, *r, outcome, reason, now);
  });
}

}  // namespace orvane::diag
