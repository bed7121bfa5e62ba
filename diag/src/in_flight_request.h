#pragma once

// Pending state of one preview request. Fixed-size, so nothing between submit and
// finalisation allocates: passes, sub-stages and open intervals live in slots, pass labels as
// indices into the recorder's label table.

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/diag/preview_types.h"

namespace orvane::diag::internal {

inline constexpr uint8_t kMaxPasses = 32;
inline constexpr uint8_t kMaxSubStages = 12;
inline constexpr uint8_t kMaxOpenIntervals = 16;
inline constexpr std::size_t kCpuStageSlots = PreviewRequestRecord::kCpuStageSlots;

// Slot of the nine CPU duration slots that a stage adds to.
inline std::size_t CpuSlotOf(PreviewCpuStage stage) {
  const auto value = static_cast<std::size_t>(stage);
  return value < kCpuStageSlots ? value : static_cast<std::size_t>(PreviewCpuStage::Encode);
}

struct SubStageSlot {
  int64_t cpu_ns = 0;
  int64_t gpu_ns = 0;
  PreviewSubStageKind kind = PreviewSubStageKind::Pointwise;
  PreviewExecutionState state = PreviewExecutionState::Normal;
  PreviewGpuTimeStatus gpu_status = PreviewGpuTimeStatus::None;
};

struct PassSlot {
  int64_t cpu_ns = 0;
  int64_t gpu_ns = 0;
  uint32_t pass_value = 0;
  uint16_t label = 0;
  uint16_t sub_label = 0;
  PreviewPassKind kind = PreviewPassKind::UploadRaw;
  PreviewExecutionState state = PreviewExecutionState::Normal;
  PreviewGpuTimeStatus gpu_status = PreviewGpuTimeStatus::None;
  uint8_t sub_stage_count = 0;
  SubStageSlot sub_stages[kMaxSubStages];
};

enum class IntervalType : uint8_t { Cpu = 0, Pass = 1, SubStage = 2 };

struct OpenInterval {
  int64_t start = 0;
  IntervalType type = IntervalType::Cpu;
  PreviewCpuStage stage = PreviewCpuStage::Encode;
  uint8_t pass_index = 0;
  uint8_t sub_stage_index = 0;
};

struct InFlightRequest {
  uint64_t request_id = 0;
  uint64_t input_serial = 0;
  PreviewFrameRole role = PreviewFrameRole::InteractivePrimary;
  PreviewQuality quality = PreviewQuality::Default;
  std::string label;
  bool input_driven = false;
  int64_t input_aux_ns = 0;
  int64_t input_start_ns = 0;
  int64_t qml_aux_ns = 0;
  int64_t qml_start_ns = 0;
  int64_t submit_ns = 0;
  int64_t schedule_wait_ns = 0;
  int64_t extra_sched_ns = 0;
  int64_t scheduled_ns = 0;
  int64_t worker_start_ns = 0;
  int64_t sink_submit_ns = 0;
  int64_t producer_ready_ns = 0;
  int64_t present_wake_ns = 0;
  int64_t gui_update_ns = 0;
  int64_t consume_begin_ns = 0;
  int64_t presented_ns = 0;
  int64_t imported_ns = 0;
  int64_t swapped_ns = 0;
  int64_t frame_end_ns = 0;
  uint64_t render_serial = 0;
  uint32_t render_width = 0;
  uint32_t render_height = 0;
  int64_t cpu_stage_ns[kCpuStageSlots] = {};
  bool has_develop = false;
  bool has_resources = false;
  PreviewGpuTimeStatus gpu_request_status = PreviewGpuTimeStatus::None;
  int64_t gpu_request_ns = 0;
  PreviewDevelopDecodeParams develop;
  PreviewResourceSnapshot resources;

  uint8_t pass_count = 0;
  uint8_t interval_count = 0;
  // Slots at or above their count are stale; a slot is cleared when it is taken.
  PassSlot passes[kMaxPasses];
  OpenInterval intervals[kMaxOpenIntervals];

  // Makes this a fresh request for `id`. The pass and interval slots are not touched: the
  // counts say none is used, and each slot is cleared when it is taken.
  void Start(uint64_t id, PreviewFrameRole new_role, PreviewQuality new_quality,
             std::string_view new_label, bool new_input_driven, int64_t now);

  PassSlot* LastPass() { return pass_count == 0 ? nullptr : &passes[pass_count - 1]; }
  // Removes the open interval at `index`; those above move down one place.
  void RemoveInterval(uint8_t index);
};

}  // namespace orvane::diag::internal
