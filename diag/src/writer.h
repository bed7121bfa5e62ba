#pragma once

// The writer thread: folds finished records into the open window, hands each to the record
// sink, and writes a window line once a second or more has passed, or at once on a flush or
// stop.

namespace orvane::diag::internal {

struct FrameTimerState;

// Creates the writer thread unless one exists; the lock is held. A failed creation throws
// std::system_error and leaves the writer not started.
void StartWriterLocked(FrameTimerState& s);

// Asks the writer to drain, write the open window and end, then joins it.
void StopWriter(FrameTimerState& s);

// Returns once every record queued before the call is folded and its window written.
void FlushWriter(FrameTimerState& s);

}  // namespace orvane::diag::internal
