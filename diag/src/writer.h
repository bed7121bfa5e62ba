#pragma once

// The writer thread: folds finished records into the open window, hands each to the record
// sink, and writes a window line once a second or more has passed, or at once on a flush or
// stop.

#include <functional>

#include "orvane/diag/frame_timer.h"

namespace orvane::diag::internal {

struct FrameTimerState;

// Stores `mode` and creates the writer thread unless one exists, after any stop in progress
// has joined its writer and reset the recorder: a start that waited for a stop records from
// after it. Takes the lock. A failed creation throws std::system_error and leaves the writer
// not started.
void StartWriter(FrameTimerState& s, FrameTimerMode mode);

// Asks the writer to drain, write the open window and end, then joins it. Then, before any new
// writer may start, `while_stopped` runs (without the lock): the only moment when nothing else
// touches the window and the log file, and when a reset cannot be overtaken by a new run. A
// stop already in progress serves the caller instead, with its own `while_stopped`. From the
// writer thread itself (the record sink) it throws std::system_error (resource deadlock) and
// changes nothing.
void StopWriter(FrameTimerState& s, const std::function<void()>& while_stopped = {});

// Returns once every record queued before the call is folded and its window written. From the
// writer thread itself it throws std::system_error (resource deadlock).
void FlushWriter(FrameTimerState& s);

}  // namespace orvane::diag::internal
