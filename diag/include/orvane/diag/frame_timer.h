/*
 * Records the life of preview frame requests through static calls on one shared state. NoteSubmit
 * opens a request under a non-zero id, the stamp calls fill it in, and NoteFrameSwapped,
 * NoteDisplayed or NoteTerminal ends it and queues its record for the writer. Work inside a
 * request is timed through the calling thread's binding, with paired Begin and End calls. GPU
 * times arrive later by id, addressed with the target from CurrentGpuSampleTarget, and must come
 * before the ending to be part of the record.
 */
#pragma once

// The preview timing recorder: one process-wide state behind one lock, fed by the editor's
// threads, drained by one writer thread that writes windowed summary lines.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvane/diag/frame_timer_export.h"
#include "orvane/diag/preview_clock.h"
#include "orvane/diag/preview_format.h"
#include "orvane/diag/preview_types.h"

namespace orvane::diag {

using PreviewRecordSink = std::function<void(const PreviewRequestRecord&)>;

class ORVANE_FRAMETIMER_API FrameTimer {
 public:
  FrameTimer() = delete;

  // Set-up and clock.
  static void Initialize();
  static void SetMode(FrameTimerMode mode);
  static void SetOutputPath(std::string path);
  static void SetClock(std::shared_ptr<IPreviewMonotonicClock> clock);
  static void InstallRecordSink(PreviewRecordSink sink);
  static int64_t NowNs();
  static FrameTimerMode Mode();

  // Request-scoped stamps.
  static void NoteSubmit(uint64_t id, PreviewFrameRole role, PreviewQuality quality,
                         std::string_view label, bool input_driven);
  static void NoteInputTimes(uint64_t id, uint64_t input_serial, int64_t input_aux_ns,
                             int64_t input_start_ns, int64_t qml_aux_ns, int64_t qml_start_ns);
  // Takes a point on the recorder's time line, not a length. It has to follow NoteSubmit, because
  // the extra scheduling delay is worked out at once from the submit time.
  static void NoteScheduleWait(uint64_t id, int64_t t);
  static void NoteScheduled(uint64_t id);
  static void NoteWorkerStart(uint64_t id);
  static void NoteSinkSubmit(uint64_t id);
  static void NoteProducerReady(uint64_t id);
  static void NotePresentWake(uint64_t id);
  static void NoteConsumeBegin(uint64_t id);
  static void NoteImported(uint64_t id);
  static void NoteGpuRequestDuration(uint64_t id, int64_t ns, PreviewGpuTimeStatus status);
  static void AddCpuDuration(uint64_t id, PreviewCpuStage stage, int64_t ns);

  // Calls without an id.
  static void NoteRenderEnter();
  static void NoteGuiUpdate();
  static void NoteFrameEnd();

  // Endings.
  static void NoteFrameSwapped();
  static void NoteDisplayed(uint64_t id);
  static void NoteTerminal(uint64_t id, PreviewTerminalOutcome outcome, std::string_view reason);

  // The request bound to the calling thread.
  static void BindCurrentRequest(uint64_t id);
  // Forgets the binding of this thread only. Open intervals are kept in the request, not in the
  // thread, so they can still be ended once the request is bound again, even on another thread.
  static void ClearCurrentRequest();
  static uint64_t CurrentRequestId();

  static void BeginCpu(PreviewCpuStage stage);
  static void EndCpu(PreviewCpuStage stage);
  static void BeginPass(std::string_view label, PreviewPassKind kind, unsigned int pass_value,
                        std::string_view sub_label);
  static void EndPass();
  static void SetPassState(PreviewExecutionState state);
  static void BeginSubStage(PreviewSubStageKind kind);
  static void EndSubStage();
  static void SetSubStageState(PreviewExecutionState state);

  // Must be called while a pass or sub-stage is open on the bound request. The result is kept by
  // the caller and handed back piece by piece to NoteGpuDuration when the GPU time is known.
  static PreviewGpuSampleTarget CurrentGpuSampleTarget();
  static void NoteGpuDuration(uint64_t id, uint8_t pass_index, bool is_sub_stage,
                              uint8_t sub_stage_index, int64_t ns, PreviewGpuTimeStatus status);

  static void NoteDevelopDecode(const PreviewDevelopDecodeParams& params);
  // Changes one field of the decode data, so it has an effect only after NoteDevelopDecode for the
  // same request.
  static void NoteDevelopLayout(PreviewDevelopLayout layout);
  static void NoteRenderExtent(unsigned int width, unsigned int height);
  static void NoteResourceSnapshot(const PreviewResourceSnapshot& snapshot);

  // Queries.
  static uint64_t EventsQueued();
  static uint64_t EventsLost();
  static uint64_t PendingSampleCount();
  static uint64_t InternCount();
  static std::string WrittenLog();

  // Writer control.
  static void FlushWriter();
  static void Shutdown();

  // Test hooks.
  static void SetQueueCapacityForTesting(uint64_t capacity);
  static void PauseWriterForTesting(bool paused);
  static void ResetForTesting();
};

ORVANE_FRAMETIMER_API bool FrameTimerEnabled();

namespace detail {
// The recorder mode, for callers that test it inline.
ORVANE_FRAMETIMER_API std::atomic<FrameTimerMode>& FrameTimerModeAtomic();
}  // namespace detail

}  // namespace orvane::diag
