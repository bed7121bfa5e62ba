// Timing of the request bound to the calling thread: CPU stages, passes, sub-stages, GPU
// sample targets and the data attached to the request.

#include <mutex>

#include "frame_timer_state.h"
#include "orvane/diag/frame_timer.h"

namespace orvane::diag {

using internal::FrameTimerState;
using internal::InFlightRequest;
using internal::IntervalType;
using internal::kMaxOpenIntervals;
using internal::kMaxPasses;
using internal::kMaxSubStages;
using internal::OnBoundRequest;
using internal::OnBoundRequestAt;
using internal::OpenInterval;
using internal::PassSlot;

namespace {

// Index of the most recent open interval matching `match`, or -1.
template <typename Match>
int FindOpenInterval(const InFlightRequest& r, Match&& match) {
  // Searching from the end makes nested intervals close innermost first. The index is signed so
  // that an empty list starts at -1 and falls straight through.
  for (int i = r.interval_count - 1; i >= 0; --i) {
    if (match(r.intervals[i])) {
      return i;
    }
  }
  return -1;
}

bool IsOfType(const OpenInterval& interval, IntervalType type) { return interval.type == type; }

}  // namespace

// Stores the id without looking it up, and replaces an earlier binding of this thread; there is no
// stack of bindings to return to.
void FrameTimer::BindCurrentRequest(uint64_t id) { internal::t_current_request = id; }

void FrameTimer::ClearCurrentRequest() { internal::t_current_request = 0; }

uint64_t FrameTimer::CurrentRequestId() { return internal::t_current_request; }

void FrameTimer::BeginCpu(PreviewCpuStage stage) {
  OnBoundRequestAt([stage](FrameTimerState&, InFlightRequest& r, int64_t now) {
    // With the interval list full, the begin is dropped and nothing is timed for it.
    if (r.interval_count >= kMaxOpenIntervals) {
      return;
    }
    // The two trailing zeros are the pass and sub-stage indexes, which a CPU interval does not
    // use.
    r.intervals[r.interval_count++] = OpenInterval{now, IntervalType::Cpu, stage, 0, 0};
  });
}

void FrameTimer::EndCpu(PreviewCpuStage stage) {
  OnBoundRequestAt([stage](FrameTimerState&, InFlightRequest& r, int64_t now) {
    // Compares the stage as given, not its slot. A stage value of 12 and Encode both add to slot
    // 6, yet ending one does not close an interval opened for the other.
    const int index = FindOpenInterval(r, [stage](const OpenInterval& interval) {
      return interval.type == IntervalType::Cpu && interval.stage == stage;
    });
    if (index < 0) {
      return;
    }
    // Adds up over repeated intervals: a slot holding 30 becomes 80 after an interval from 100 to
    // 150. The start must be read before the interval is removed.
    r.cpu_stage_ns[internal::CpuSlotOf(stage)] += now - r.intervals[index].start;
    r.RemoveInterval(static_cast<uint8_t>(index));
  });
}

void FrameTimer::BeginPass(std::string_view label, PreviewPassKind kind, unsigned int pass_value,
                           std::string_view sub_label) {
  OnBoundRequestAt([&](FrameTimerState& s, InFlightRequest& r, int64_t now) {
    // Both limits are tested before anything is written, so a pass and its open interval are
    // created together or not at all.
    if (r.pass_count >= kMaxPasses || r.interval_count >= kMaxOpenIntervals) {
      return;
    }
    const uint8_t index = r.pass_count;
    PassSlot& pass = r.passes[index];
    // Clears the whole slot, its sub-stages included. BeginSubStage relies on this, since it sets
    // only the kind and state of a sub-stage.
    pass = PassSlot{};
    pass.label = s.labels.Intern(label);
    pass.sub_label = s.labels.Intern(sub_label);
    pass.kind = kind;
    pass.pass_value = pass_value;
    // The stage is a filler here. EndCpu tests the interval type first, so it cannot take this for
    // an open Encode interval.
    r.intervals[r.interval_count++] =
        OpenInterval{now, IntervalType::Pass, PreviewCpuStage::Encode, index, 0};
    ++r.pass_count;
  });
}

void FrameTimer::EndPass() {
  OnBoundRequestAt([](FrameTimerState&, InFlightRequest& r, int64_t now) {
    // Open CPU and sub-stage intervals are passed over and stay open.
    const int index = FindOpenInterval(
        r, [](const OpenInterval& interval) { return IsOfType(interval, IntervalType::Pass); });
    if (index < 0) {
      return;
    }
    const OpenInterval& interval = r.intervals[index];
    // Uses the pass index saved at the begin, not the last pass. With pass 1 begun inside pass 0,
    // the first end credits pass 1 and the second credits pass 0.
    r.passes[interval.pass_index].cpu_ns += now - interval.start;
    r.RemoveInterval(static_cast<uint8_t>(index));
  });
}

void FrameTimer::SetPassState(PreviewExecutionState state) {
  OnBoundRequest([state](FrameTimerState&, InFlightRequest& r) {
    // Acts on the pass begun last, whether or not it has ended. The state affects only GPU
    // durations that arrive afterwards; one already stored stays.
    if (PassSlot* pass = r.LastPass()) {
      pass->state = state;
    }
  });
}

void FrameTimer::BeginSubStage(PreviewSubStageKind kind) {
  OnBoundRequestAt([kind](FrameTimerState&, InFlightRequest& r, int64_t now) {
    PassSlot* pass = r.LastPass();
    // The null test must come before the count is read, as there is no pass to attach to until
    // BeginPass has succeeded. The sub-stage joins the pass begun last.
    if (pass == nullptr || r.interval_count >= kMaxOpenIntervals ||
        pass->sub_stage_count >= kMaxSubStages) {
      return;
    }
    const uint8_t sub_index = pass->sub_stage_count;
    pass->sub_stages[sub_index].kind = kind;
    pass->sub_stages[sub_index].state = PreviewExecutionState::Normal;
    r.intervals[r.interval_count++] =
        OpenInterval{now, IntervalType::SubStage, PreviewCpuStage::Encode,
                     static_cast<uint8_t>(r.pass_count - 1), sub_index};
    ++pass->sub_stage_count;
  });
}

void FrameTimer::EndSubStage() {
  OnBoundRequestAt([](FrameTimerState&, InFlightRequest& r, int64_t now) {
    const int index = FindOpenInterval(
        r, [](const OpenInterval& interval) { return IsOfType(interval, IntervalType::SubStage); });
    if (index < 0) {
      return;
    }
    const OpenInterval& interval = r.intervals[index];
    PassSlot& pass = r.passes[interval.pass_index];
    // Time goes to the pass's last sub-stage, so nested sub-stages add up in the innermost.
    if (pass.sub_stage_count > 0) {
      // If the outer sub-stage runs from 0 to 50 and the inner from 10 to 30, the inner one ends
      // with 20 + 50 = 70 and the outer with 0.
      pass.sub_stages[pass.sub_stage_count - 1].cpu_ns += now - interval.start;
    }
    r.RemoveInterval(static_cast<uint8_t>(index));
  });
}

void FrameTimer::SetSubStageState(PreviewExecutionState state) {
  OnBoundRequest([state](FrameTimerState&, InFlightRequest& r) {
    PassSlot* pass = r.LastPass();
    if (pass != nullptr && pass->sub_stage_count > 0) {
      pass->sub_stages[pass->sub_stage_count - 1].state = state;
    }
  });
}

// Returns the default target, with id 0 and valid false, unless the callback finds an open pass or
// sub-stage.
PreviewGpuSampleTarget FrameTimer::CurrentGpuSampleTarget() {
  PreviewGpuSampleTarget target;
  OnBoundRequest([&target](FrameTimerState&, InFlightRequest& r) {
    if (r.pass_count == 0) {
      return;
    }
    // Takes the innermost interval that is not a CPU one, so a sub-stage opened inside a pass is
    // preferred to the pass.
    const int index = FindOpenInterval(
        r, [](const OpenInterval& interval) { return !IsOfType(interval, IntervalType::Cpu); });
    if (index < 0) {
      return;
    }
    const OpenInterval& interval = r.intervals[index];
    // The id is saved in the target because the GPU time may be reported after this thread has
    // been unbound or bound to another request.
    target.request_id = internal::t_current_request;
    target.pass_index = interval.pass_index;
    if (interval.type == IntervalType::SubStage) {
      target.sub_stage_index = interval.sub_stage_index;
      target.is_sub_stage = true;
    }
    target.valid = true;
  });
  return target;
}

void FrameTimer::NoteGpuDuration(uint64_t id, uint8_t pass_index, bool is_sub_stage,
                                 uint8_t sub_stage_index, int64_t ns, PreviewGpuTimeStatus status) {
  internal::OnRequest(id, [&](FrameTimerState&, InFlightRequest& r) {
    if (pass_index >= r.pass_count) {
      return;
    }
    PassSlot& pass = r.passes[pass_index];
    // Tested before the sub-stage case, so a pass that is not Normal also shuts out durations for
    // its sub-stages.
    if (pass.state != PreviewExecutionState::Normal) {
      return;
    }
    if (!is_sub_stage) {
      // Replaces where CPU time adds: reports of 40 and then 55 leave 55.
      pass.gpu_ns = ns;
      pass.gpu_status = status;
      return;
    }
    // The bound is tested first, which keeps the state lookup inside the sub-stages in use.
    if (sub_stage_index >= pass.sub_stage_count ||
        pass.sub_stages[sub_stage_index].state != PreviewExecutionState::Normal) {
      return;
    }
    pass.sub_stages[sub_stage_index].gpu_ns = ns;
    pass.sub_stages[sub_stage_index].gpu_status = status;
  });
}

void FrameTimer::NoteDevelopDecode(const PreviewDevelopDecodeParams& params) {
  OnBoundRequest([&params](FrameTimerState&, InFlightRequest& r) {
    r.has_develop = true;
    // Copies the whole block, layout included, so it overwrites a layout noted earlier.
    r.develop = params;
  });
}

void FrameTimer::NoteDevelopLayout(PreviewDevelopLayout layout) {
  OnBoundRequest([layout](FrameTimerState&, InFlightRequest& r) {
    // Without decode data the layout is dropped, not kept for later.
    if (r.has_develop) {
      r.develop.layout = layout;
    }
  });
}

void FrameTimer::NoteRenderExtent(unsigned int width, unsigned int height) {
  OnBoundRequest([width, height](FrameTimerState&, InFlightRequest& r) {
    r.render_width = width;
    r.render_height = height;
  });
}

void FrameTimer::NoteResourceSnapshot(const PreviewResourceSnapshot& snapshot) {
  OnBoundRequest([&snapshot](FrameTimerState&, InFlightRequest& r) {
    // The flag tells a snapshot full of zeros from no snapshot at all. A later snapshot replaces
    // this one.
    r.has_resources = true;
    r.resources = snapshot;
  });
}

}  // namespace orvane::diag
