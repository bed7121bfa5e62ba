#pragma once

// The writer thread: folds finished records into the open window, hands each to the record
// sink, and writes a window line once a second or more has passed, or at once on a flush or
// stop.

namespace orvane::diag::internal {

struct FrameTimerState;

// Creates the writer thread unless one exists, after any stop in progress has joined its
// writer; takes the lock. A failed creation throws std::system_error and leaves the writer not
// started.
void StartWriter(FrameTimerState& s);

// Asks the writer to drain, write the open window and end, then joins it. From the writer
// thread itself (the record sink) it throws std::system_error (resource deadlock) and changes
// nothing.
void StopWriter(FrameTimerState& s);

// Returns once every record queued before the call is folded and its window written. From the
// writer thread itself it throws std::system_error (resource deadlock).
void FlushWriter(FrameTimerState& s);

}  // namespace orvane::diag::internal
