#pragma once

// Vocabulary shared by the editor and the FrameTimer library: enumerations, the records the
// editor passes in, the finished-request record handed to the record sink, and the window
// accumulator the writer folds records into.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/diag/frame_timer_export.h"

namespace orvane::diag {

// Every enumeration is one byte; values outside the named ones are accepted everywhere and
// print as the default text of their name function.

enum class FrameTimerMode : uint8_t {
  Off = 0,
  Recording = 2,  // what Initialize stores; every other non-zero value records the same way
};

enum class PreviewFrameRole : uint8_t {
  InteractivePrimary = 0,
  QualityBase = 1,
  DetailPatch = 2,
};

// Carried unchanged for the editor; the library gives it no meaning.
enum class PreviewQuality : uint8_t {
  Default = 0,
};

enum class PreviewPassKind : uint8_t {
  UploadRaw = 0,
  UploadRgb = 1,
  Linearize = 2,
  CfaClamp = 3,
  Demosaic = 4,
  HighlightRecover = 5,
  InverseCamMulPack = 6,
  Lens = 7,
  GeometryResample = 8,
  CameraToAp1 = 9,
  MaskEvaluate = 10,
  // 11 is deliberately unused.
  PrimaryColorGrade = 12,
  Drt = 13,
  MaskUnion = 14,
  DiffusionFilter = 15,
  DisplayToAp1 = 16,
};

enum class PreviewSubStageKind : uint8_t {
  Upload = 0,
  Linearize = 1,
  CfaClamp = 2,
  Demosaic = 3,
  HighlightRecover = 4,
  InverseCamMulPack = 5,
  Lens = 6,
  Pointwise = 7,
  Neighborhood = 8,
  LlfExtract = 9,
  LlfPyramid = 10,
  LlfRemap = 11,
  LlfSelect = 12,
  LlfCollapse = 13,
  LlfApply = 14,
  LlfSampleCanonical = 15,
  Mix = 16,
  DngWarp = 17,
};

// Selects one of the nine CPU duration slots of a request; values above 8 select slot 6.
enum class PreviewCpuStage : uint8_t {
  Apply = 0,
  Slot1 = 1,
  Slot2 = 2,
  Slot3 = 3,
  Slot4 = 4,
  Slot5 = 5,
  Encode = 6,
  Slot7 = 7,
  Wait = 8,
};

enum class PreviewTerminalOutcome : uint8_t {
  Presented = 0,
  Coalesced = 1,
  Cancelled = 2,
  Failed = 3,
  Stale = 4,
  Dropped = 5,
};

enum class PreviewGpuTimeStatus : uint8_t {
  None = 0,     // no GPU sample
  Valid = 1,    // the only status whose duration is printed or summed
  Invalid = 2,  // a sample without a usable duration
};

// Any non-zero state makes the recorder ignore later GPU durations for the pass or sub-stage.
enum class PreviewExecutionState : uint8_t {
  Normal = 0,
  Skipped = 1,
};

enum class PreviewDecodeRes : uint8_t {
  Full = 0,
  Half = 1,
  Quarter = 2,
  Eighth = 3,
};

enum class PreviewCfaKind : uint8_t {
  Bayer = 0,
  XTrans = 1,
  DirectRgb = 2,
};

enum class PreviewDemosaicMethod : uint8_t {
  Legacy = 0,
  NeuralEngine = 1,
};

// Carried unchanged for the editor; the library gives it no meaning.
enum class PreviewDevelopLayout : uint8_t {
  Default = 0,
};

ORVANE_FRAMETIMER_API const char* PreviewPassKindName(PreviewPassKind kind);
ORVANE_FRAMETIMER_API const char* PreviewSubStageKindName(PreviewSubStageKind kind);
ORVANE_FRAMETIMER_API const char* PreviewFrameRoleName(PreviewFrameRole role);
ORVANE_FRAMETIMER_API const char* PreviewDecodeResName(PreviewDecodeRes res);
ORVANE_FRAMETIMER_API const char* PreviewCfaKindName(PreviewCfaKind kind);
ORVANE_FRAMETIMER_API const char* PreviewDemosaicMethodName(PreviewDemosaicMethod method);

struct PreviewSubStageRecord {
  PreviewSubStageKind kind = PreviewSubStageKind::Pointwise;
  PreviewExecutionState state = PreviewExecutionState::Normal;
  int64_t cpu_ns = 0;
  int64_t gpu_ns = 0;
  PreviewGpuTimeStatus gpu_status = PreviewGpuTimeStatus::None;
};

struct ORVANE_FRAMETIMER_API PreviewPassRecord {
  std::string label;
  std::string sub_label;
  PreviewPassKind kind = PreviewPassKind::UploadRaw;
  uint32_t pass_value = 0;
  PreviewExecutionState state = PreviewExecutionState::Normal;
  int64_t cpu_ns = 0;
  int64_t gpu_ns = 0;
  PreviewGpuTimeStatus gpu_status = PreviewGpuTimeStatus::None;
  std::vector<PreviewSubStageRecord> sub_stages;

  PreviewPassRecord();
  PreviewPassRecord(const PreviewPassRecord& other);
  PreviewPassRecord(PreviewPassRecord&& other) noexcept;
  PreviewPassRecord& operator=(const PreviewPassRecord& other);
  PreviewPassRecord& operator=(PreviewPassRecord&& other) noexcept;
  ~PreviewPassRecord();
};

// Twenty words of GPU resource figures; the library reads five and carries the rest.
struct PreviewResourceSnapshot {
  uint64_t texture_bytes = 0;           // word 0
  uint64_t opaque_1_3[3] = {};          // words 1-3
  uint64_t allocations = 0;             // word 4
  uint64_t peak_bytes = 0;              // word 5
  uint64_t opaque_6_12[7] = {};         // words 6-12
  uint64_t scene_work_bytes = 0;        // word 13
  uint64_t opaque_14 = 0;               // word 14
  uint64_t scene_work_allocations = 0;  // word 15
  uint64_t opaque_16_19[4] = {};        // words 16-19
};
static_assert(sizeof(PreviewResourceSnapshot) == 20 * sizeof(uint64_t));

// Nine 32-bit words describing how the raw image of a request was decoded.
struct PreviewDevelopDecodeParams {
  PreviewDecodeRes decode_res = PreviewDecodeRes::Full;                   // word 0, byte 0
  PreviewCfaKind cfa_kind = PreviewCfaKind::Bayer;                        // word 0, byte 1
  PreviewDemosaicMethod demosaic_method = PreviewDemosaicMethod::Legacy;  // word 0, byte 2
  uint8_t opaque_0_3 = 0;                                                 // word 0, byte 3
  uint32_t opaque_1_3[3] = {};                                            // words 1-3
  uint32_t width = 0;                                                     // word 4
  uint32_t height = 0;                                                    // word 5
  uint32_t opaque_6_7[2] = {};                                            // words 6-7
  uint8_t opaque_8_0 = 0;                                                 // word 8, byte 0
  PreviewDevelopLayout layout = PreviewDevelopLayout::Default;            // word 8, byte 1
  uint8_t opaque_8_2[2] = {};                                             // word 8, bytes 2-3
};
static_assert(sizeof(PreviewDevelopDecodeParams) == 9 * sizeof(uint32_t));

// Where a GPU duration measured later belongs; request_id 0 means no target.
struct PreviewGpuSampleTarget {
  uint64_t request_id = 0;
  uint8_t pass_index = 0;
  uint8_t sub_stage_index = 0;
  bool is_sub_stage = false;
  bool valid = false;
};

// One finished request. Stamps are recorder-clock nanoseconds; 0 means never stamped.
struct ORVANE_FRAMETIMER_API PreviewRequestRecord {
  static constexpr std::size_t kCpuStageSlots = 9;

  uint64_t request_id = 0;
  uint64_t input_serial = 0;
  PreviewFrameRole role = PreviewFrameRole::InteractivePrimary;
  PreviewQuality quality = PreviewQuality::Default;
  std::string label;
  bool input_driven = false;
  bool dropped = false;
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
  std::vector<PreviewPassRecord> passes;
  bool has_develop = false;
  PreviewDevelopDecodeParams develop;
  bool has_resources = false;
  PreviewResourceSnapshot resources;
  PreviewTerminalOutcome outcome = PreviewTerminalOutcome::Presented;
  std::string reason;
  int64_t gpu_request_ns = 0;
  PreviewGpuTimeStatus gpu_request_status = PreviewGpuTimeStatus::None;

  PreviewRequestRecord();
  PreviewRequestRecord(const PreviewRequestRecord& other);
  PreviewRequestRecord(PreviewRequestRecord&& other) noexcept;
  PreviewRequestRecord& operator=(const PreviewRequestRecord& other);
  PreviewRequestRecord& operator=(PreviewRequestRecord&& other) noexcept;
  ~PreviewRequestRecord();
};

// The open summary window. Its start is on the system's steady clock, never the recorder clock.
struct ORVANE_FRAMETIMER_API PreviewWindowAccum {
  std::vector<int64_t> e2e_ns;
  std::vector<int64_t> input_ns;
  std::vector<int64_t> qml_ns;
  std::vector<int64_t> apply_ns;
  std::vector<int64_t> encode_ns;
  std::vector<int64_t> wait_ns;
  std::vector<int64_t> extra_sched_ns;
  std::vector<int64_t> ready_to_gui_ns;
  std::vector<int64_t> gui_to_import_ns;
  std::vector<int64_t> import_to_swap_ns;
  uint64_t presented = 0;
  uint64_t dropped = 0;
  uint64_t cancelled = 0;
  uint64_t failed = 0;
  uint64_t coalesced = 0;
  uint64_t stale = 0;
  std::optional<PreviewRequestRecord> slowest;
  int64_t slowest_e2e_ns = -1;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  bool has_records = false;

  PreviewWindowAccum();
  PreviewWindowAccum(const PreviewWindowAccum& other);
  PreviewWindowAccum(PreviewWindowAccum&& other) noexcept;
  PreviewWindowAccum& operator=(const PreviewWindowAccum& other);
  PreviewWindowAccum& operator=(PreviewWindowAccum&& other) noexcept;
  ~PreviewWindowAccum();

  // Adds the samples of a presented record (see the window line's keys).
  void AddPresentedIntervals(const PreviewRequestRecord& record);
  // Back to a fresh window starting now.
  void Reset();
};

}  // namespace orvane::diag
