/*
 * Lets code count its OpenCL use and read the result. Whoever makes an OpenCL call reports it
 * through a Note function, which has an effect only while counting is on. To measure a span,
 * switch counting on, for instance with an OpenClApiCounterScope, take a snapshot at each end and
 * pass both to DeltaOpenClApiCounters.
 */
#pragma once

#include <cstdint>
#include <string>

#include "orvane/opencl/compute_hub_export.h"

namespace orvane {

// Process-wide counts of OpenCL API use. Counting is off by default; callers report each
// counted OpenCL call right after making it.
struct OpenClApiCounters {
  // These are plain integers, so a snapshot does not change while counting goes on.
  std::uint64_t create_buffer = 0;
  std::uint64_t create_buffer_final_output = 0;
  std::uint64_t create_sub_buffer = 0;
  std::uint64_t create_image = 0;
  std::uint64_t create_kernel = 0;
  std::uint64_t create_event = 0;
  std::uint64_t release_mem = 0;
  std::uint64_t release_image = 0;
  std::uint64_t release_kernel = 0;
  std::uint64_t release_event = 0;
  // A sum of reported bytes, not a number of calls; the same holds for d2h_bytes.
  std::uint64_t h2d_bytes = 0;
  std::uint64_t d2h_bytes = 0;
  std::uint64_t program_builds = 0;
  std::uint64_t final_waits = 0;
  std::uint64_t queue_finish = 0;
  std::uint64_t flush = 0;
  std::uint64_t enqueue_ndrange = 0;
};

ORVANE_COMPUTEHUB_API void NoteOpenClCreateBuffer();
ORVANE_COMPUTEHUB_API void NoteOpenClCreateBufferFinalOutput();
ORVANE_COMPUTEHUB_API void NoteOpenClCreateSubBuffer();
ORVANE_COMPUTEHUB_API void NoteOpenClCreateImage();
ORVANE_COMPUTEHUB_API void NoteOpenClCreateKernel();
ORVANE_COMPUTEHUB_API void NoteOpenClCreateEvent();
ORVANE_COMPUTEHUB_API void NoteOpenClReleaseMemObject();
ORVANE_COMPUTEHUB_API void NoteOpenClReleaseImage();
ORVANE_COMPUTEHUB_API void NoteOpenClReleaseKernel();
ORVANE_COMPUTEHUB_API void NoteOpenClReleaseEvent();
ORVANE_COMPUTEHUB_API void NoteOpenClH2DBytes(std::uint64_t bytes);
ORVANE_COMPUTEHUB_API void NoteOpenClD2HBytes(std::uint64_t bytes);
ORVANE_COMPUTEHUB_API void NoteOpenClProgramBuild();
ORVANE_COMPUTEHUB_API void NoteOpenClFinalWait();
ORVANE_COMPUTEHUB_API void NoteOpenClQueueFinish();
ORVANE_COMPUTEHUB_API void NoteOpenClFlush();
ORVANE_COMPUTEHUB_API void NoteOpenClEnqueueNdRange();

// Switching does not clear the totals, so counting resumes from the old numbers. The flag is
// shared by all threads.
ORVANE_COMPUTEHUB_API void EnableOpenClApiCounters(bool enabled);
ORVANE_COMPUTEHUB_API bool OpenClApiCountersEnabled();

// Sets the enabled flag for its lifetime and restores the previous value when it ends.
class ORVANE_COMPUTEHUB_API OpenClApiCounterScope {
 public:
  // Passing false pauses counting for the lifetime of the scope.
  explicit OpenClApiCounterScope(bool enabled);
  // A copy would write the saved flag back a second time, possibly long after the first scope
  // ended, so copying is ruled out.
  OpenClApiCounterScope(const OpenClApiCounterScope&) = delete;
  OpenClApiCounterScope& operator=(const OpenClApiCounterScope&) = delete;
  ~OpenClApiCounterScope();

 private:
  bool previous_enabled_;
};

// Works with counting on or off, since the totals outlast the flag.
ORVANE_COMPUTEHUB_API OpenClApiCounters SnapshotOpenClApiCounters();
ORVANE_COMPUTEHUB_API OpenClApiCounters GetOpenClApiCounters();
// Take a fresh starting snapshot after a reset, because an older one no longer fits the new
// totals.
ORVANE_COMPUTEHUB_API void ResetOpenClApiCounters();
// Field-wise `later - earlier`, wrapping modulo 2^64.
ORVANE_COMPUTEHUB_API OpenClApiCounters DeltaOpenClApiCounters(const OpenClApiCounters& earlier,
                                                               const OpenClApiCounters& later);
// "create_buffer=0 ... enqueue_ndrange=0"
ORVANE_COMPUTEHUB_API std::string FormatOpenClApiCounters(const OpenClApiCounters& counters);
// "\"create_buffer\":0,...,\"enqueue_ndrange\":0" without the braces.
ORVANE_COMPUTEHUB_API std::string OpenClApiCountersToJsonObjectBody(
    const OpenClApiCounters& counters);

}  // namespace orvane
