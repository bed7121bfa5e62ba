/*
 * Ends a request: its nested times are made exclusive, its fields are copied into a queue slot for
 * the writer, and it is taken out of the in-flight map. The caller holds the state lock
 * throughout, since queue, label table, map and counters are all shared. When the queue is full
 * the request is only counted as lost and removed. The times are adjusted inside the request
 * before the copy, so the record carries the exclusive values.
 */
#include "finalize.h"

#include <algorithm>
#include <iterator>

#include "frame_timer_state.h"

namespace orvane::diag::internal {
namespace {

// Shrinks `whole` by its nested `part`, to 0 when the part is larger.
void SubtractNested(int64_t& whole, int64_t part) {
  // A whole of 10 with a part of 4 leaves 6, and with a part of 12 leaves 0. When the part is 0
  // and the whole is not above it, the whole stays as it is.
  if (whole > part) {
    whole -= part;
  } else if (part > 0) {
    whole = 0;
  }
}

// Overwrites every field of `record`, which may hold an earlier record: assigning into its
// strings and vectors reuses their storage.
void FillRecord(PreviewRequestRecord& record, const LabelTable& labels, const InFlightRequest& r,
                PreviewTerminalOutcome outcome, std::string_view reason, int64_t now) {
  record.request_id = r.request_id;
  record.input_serial = r.input_serial;
  record.role = r.role;
  record.quality = r.quality;
  record.label = r.label;
  record.input_driven = r.input_driven;
  // Set explicitly because the slot may still hold the flag of an earlier record.
  record.dropped = false;
  record.input_aux_ns = r.input_aux_ns;
  record.input_start_ns = r.input_start_ns;
  record.qml_aux_ns = r.qml_aux_ns;
  record.qml_start_ns = r.qml_start_ns;
  record.submit_ns = r.submit_ns;
  record.schedule_wait_ns = r.schedule_wait_ns;
  record.extra_sched_ns = r.extra_sched_ns;
  record.scheduled_ns = r.scheduled_ns;
  record.worker_start_ns = r.worker_start_ns;
  record.sink_submit_ns = r.sink_submit_ns;
  record.producer_ready_ns = r.producer_ready_ns;
  record.present_wake_ns = r.present_wake_ns;
  record.gui_update_ns = r.gui_update_ns;
  record.consume_begin_ns = r.consume_begin_ns;
  // A request that ends without being presented, such as a cancelled one, takes the time of its
  // ending here. The import time falls back to this result, so this line has to come first.
  record.presented_ns = r.presented_ns != 0 ? r.presented_ns : now;
  record.imported_ns = r.imported_ns != 0 ? r.imported_ns : record.presented_ns;
  record.swapped_ns = r.swapped_ns;
  record.frame_end_ns = r.frame_end_ns;
  record.render_serial = r.render_serial;
  record.render_width = r.render_width;
  record.render_height = r.render_height;
  std::copy(std::begin(r.cpu_stage_ns), std::end(r.cpu_stage_ns), record.cpu_stage_ns);

  // Resizing keeps the surviving elements with their old contents. The loop must therefore assign
  // each field of a pass; one left out would show a value from an earlier record.
  record.passes.resize(r.pass_count);
  for (uint8_t p = 0; p < r.pass_count; ++p) {
    const PassSlot& slot = r.passes[p];
    PreviewPassRecord& pass = record.passes[p];
    pass.label = labels.Text(slot.label);
    pass.sub_label = labels.Text(slot.sub_label);
    pass.kind = slot.kind;
    pass.pass_value = slot.pass_value;
    pass.state = slot.state;
    pass.cpu_ns = slot.cpu_ns;
    pass.gpu_ns = slot.gpu_ns;
    pass.gpu_status = slot.gpu_status;
    pass.sub_stages.resize(slot.sub_stage_count);
    for (uint8_t i = 0; i < slot.sub_stage_count; ++i) {
      const SubStageSlot& sub = slot.sub_stages[i];
      pass.sub_stages[i] =
          PreviewSubStageRecord{sub.kind, sub.state, sub.cpu_ns, sub.gpu_ns, sub.gpu_status};
    }
  }

  record.has_develop = r.has_develop;
  record.develop = r.develop;
  record.has_resources = r.has_resources;
  record.resources = r.resources;
  record.outcome = outcome;
  record.reason.assign(reason);
  record.gpu_request_ns = r.gpu_request_ns;
  record.gpu_request_status = r.gpu_request_status;
}

}  // namespace

// Changes the request in place and must run once per request: a pass of 10 with sub-stages of 4
// becomes 6, and a second run would make it 2.
void SubtractNestedTimes(InFlightRequest& r) {
  int64_t total_cpu = 0;
  int64_t total_gpu = 0;
  bool saw_valid = false;
  bool saw_invalid = false;

  for (uint8_t p = 0; p < r.pass_count; ++p) {
    PassSlot& pass = r.passes[p];
    int64_t sub_cpu = 0;
    int64_t sub_gpu = 0;
    for (uint8_t i = 0; i < pass.sub_stage_count; ++i) {
      const SubStageSlot& sub = pass.sub_stages[i];
      sub_cpu += sub.cpu_ns;
      if (sub.gpu_status == PreviewGpuTimeStatus::Valid) {
        sub_gpu += sub.gpu_ns;
        saw_valid = true;
      } else if (sub.gpu_status == PreviewGpuTimeStatus::Invalid) {
        saw_invalid = true;
      }
    }

    SubtractNested(pass.cpu_ns, sub_cpu);
    // Adding the sub-stages back gives the larger of the two times: 10 with 4 nested counts 10,
    // while 3 with 4 nested counts 4.
    total_cpu += pass.cpu_ns + sub_cpu;

    if (pass.gpu_status == PreviewGpuTimeStatus::Valid) {
      saw_valid = true;
      SubtractNested(pass.gpu_ns, sub_gpu);
      total_gpu += pass.gpu_ns + sub_gpu;
    } else if (pass.gpu_status == PreviewGpuTimeStatus::Invalid) {
      saw_invalid = true;
    } else {
      // The pass has no sample of its own, so its valid sub-stages stand for it in the total.
      total_gpu += sub_gpu;
    }
  }

  // The pass work is taken out of this slot: 15 with passes totalling 10 leaves 5, and 8 leaves 0.
  int64_t& encode = r.cpu_stage_ns[static_cast<std::size_t>(PreviewCpuStage::Encode)];
  if (encode > total_cpu) {
    encode -= total_cpu;
  } else if (total_cpu > 0 && encode > 0) {
    encode = 0;
  }

  // With no status reported for the whole request, one valid sample is enough to make it valid,
  // even beside invalid ones. A non-zero duration is kept rather than replaced by the sum.
  if (r.gpu_request_status == PreviewGpuTimeStatus::None) {
    if (saw_valid) {
      r.gpu_request_status = PreviewGpuTimeStatus::Valid;
      if (r.gpu_request_ns == 0) {
        r.gpu_request_ns = total_gpu;
      }
    } else if (saw_invalid) {
      r.gpu_request_status = PreviewGpuTimeStatus::Invalid;
    }
  } else if (r.gpu_request_ns == 0 && total_gpu > 0) {
    // The reported status is left alone; only the missing duration is filled in.
    r.gpu_request_ns = total_gpu;
  }
}

bool FinalizeRequestLocked(FrameTimerState& s, InFlightRequest& request,
                           PreviewTerminalOutcome outcome, std::string_view reason, int64_t now) {
  // Copied out first, because the request belongs to the map that the erase changes. Callers must
  // not touch the request after this function returns.
  const uint64_t id = request.request_id;
  if (s.queue.size() >= s.capacity) {
    // The record would be discarded unseen, so it is not built at all.
    ++s.lost;
    s.in_flight.Erase(id);
    return false;
  }
  SubtractNestedTimes(request);
  // Has to be read before Append makes the queue non-empty.
  const bool was_empty = s.queue.empty();
  FillRecord(s.queue.Append(), s.labels, request, outcome, reason, now);
  s.in_flight.Erase(id);
  ++s.queued;
  // The writer only waits on a non-empty queue while paused, and unpausing wakes it.
  return was_empty;
}

}  // namespace orvane::diag::internal
