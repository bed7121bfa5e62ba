/*
 * Counts OpenCL calls and byte amounts for the whole process and turns the totals into text or
 * JSON. Each Note function goes through Add, which raises one atomic slot of g_counts while
 * counting is on. The kFields table ties a slot to its struct field and output keys, so snapshot,
 * delta and both formatters are loops over that one table.
 */
#include "orvane/opencl/opencl_api_counters.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>

namespace orvane {
namespace {

// One entry per counter, in field order: the field, its text key and its JSON key.
struct CounterField {
  // A pointer to member lets one loop read or write the same field in whichever OpenClApiCounters
  // object it is given.
  std::uint64_t OpenClApiCounters::*member;
  std::string_view text_key;
  // Equals the text key except for release_mem, which becomes release_mem_object in JSON.
  std::string_view json_key;
};

// The order must match the Counter enum, because a snapshot pairs kFields[i] with g_counts[i]. A
// new counter needs a struct field, an entry here, an enumerator at the same position and a larger
// array size. If the size grows without an entry, the spare element holds a null member pointer
// that the loops would then use.
constexpr std::array<CounterField, 17> kFields{{
    {&OpenClApiCounters::create_buffer, "create_buffer", "create_buffer"},
    {&OpenClApiCounters::create_buffer_final_output, "create_buffer_final_output",
     "create_buffer_final_output"},
    {&OpenClApiCounters::create_sub_buffer, "create_sub_buffer", "create_sub_buffer"},
    {&OpenClApiCounters::create_image, "create_image", "create_image"},
    {&OpenClApiCounters::create_kernel, "create_kernel", "create_kernel"},
    {&OpenClApiCounters::create_event, "create_event", "create_event"},
    {&OpenClApiCounters::release_mem, "release_mem", "release_mem_object"},
    {&OpenClApiCounters::release_image, "release_image", "release_image"},
    {&OpenClApiCounters::release_kernel, "release_kernel", "release_kernel"},
    {&OpenClApiCounters::release_event, "release_event", "release_event"},
    {&OpenClApiCounters::h2d_bytes, "h2d_bytes", "h2d_bytes"},
    {&OpenClApiCounters::d2h_bytes, "d2h_bytes", "d2h_bytes"},
    {&OpenClApiCounters::program_builds, "program_builds", "program_builds"},
    {&OpenClApiCounters::final_waits, "final_waits", "final_waits"},
    {&OpenClApiCounters::queue_finish, "queue_finish", "queue_finish"},
    {&OpenClApiCounters::flush, "flush", "flush"},
    {&OpenClApiCounters::enqueue_ndrange, "enqueue_ndrange", "enqueue_ndrange"},
}};

// Indexes g_counts. For example, kH2DBytes is 10, and kFields[10] is the h2d_bytes entry; the
// compiler does not check this match.
enum Counter : std::size_t {
  kCreateBuffer,
  kCreateBufferFinalOutput,
  kCreateSubBuffer,
  kCreateImage,
  kCreateKernel,
  kCreateEvent,
  kReleaseMem,
  kReleaseImage,
  kReleaseKernel,
  kReleaseEvent,
  kH2DBytes,
  kD2HBytes,
  kProgramBuilds,
  kFinalWaits,
  kQueueFinish,
  kFlush,
  kEnqueueNdRange,
};

// Read with relaxed ordering: a thread may add or miss a count shortly after another thread
// switched counting, which is acceptable for a measuring aid and keeps the disabled path cheap.
std::atomic<bool> g_enabled{false};
// Switching counting off leaves these totals as they are; ResetOpenClApiCounters is what clears
// them.
std::array<std::atomic<std::uint64_t>, kFields.size()> g_counts{};

void Add(Counter counter, std::uint64_t amount) {
  if (!g_enabled.load(std::memory_order_relaxed)) {
    return;
  }
  // The atomic add lets threads count at the same time without a lock and without losing
  // increments.
  g_counts[counter].fetch_add(amount);
}

}  // namespace

void NoteOpenClCreateBuffer() { Add(kCreateBuffer, 1); }
// Raises only its own slot; create_buffer does not go up with it.
void NoteOpenClCreateBufferFinalOutput() { Add(kCreateBufferFinalOutput, 1); }
void NoteOpenClCreateSubBuffer() { Add(kCreateSubBuffer, 1); }
void NoteOpenClCreateImage() { Add(kCreateImage, 1); }
void NoteOpenClCreateKernel() { Add(kCreateKernel, 1); }
void NoteOpenClCreateEvent() { Add(kCreateEvent, 1); }
void NoteOpenClReleaseMemObject() { Add(kReleaseMem, 1); }
void NoteOpenClReleaseImage() { Add(kReleaseImage, 1); }
void NoteOpenClReleaseKernel() { Add(kReleaseKernel, 1); }
void NoteOpenClReleaseEvent() { Add(kReleaseEvent, 1); }
// Adds the amount instead of 1, so calls with 100 and 28 raise the total by 128.
void NoteOpenClH2DBytes(std::uint64_t bytes) { Add(kH2DBytes, bytes); }
void NoteOpenClD2HBytes(std::uint64_t bytes) { Add(kD2HBytes, bytes); }
void NoteOpenClProgramBuild() { Add(kProgramBuilds, 1); }
void NoteOpenClFinalWait() { Add(kFinalWaits, 1); }
void NoteOpenClQueueFinish() { Add(kQueueFinish, 1); }
void NoteOpenClFlush() { Add(kFlush, 1); }
void NoteOpenClEnqueueNdRange() { Add(kEnqueueNdRange, 1); }

void EnableOpenClApiCounters(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

bool OpenClApiCountersEnabled() { return g_enabled.load(std::memory_order_relaxed); }

// The old flag is saved in the initializer, before the body overwrites it. The flag is
// process-wide, so a scope also affects other threads, and nested scopes must end in reverse
// order.
OpenClApiCounterScope::OpenClApiCounterScope(bool enabled)
    : previous_enabled_(OpenClApiCountersEnabled()) {
  EnableOpenClApiCounters(enabled);
}

OpenClApiCounterScope::~OpenClApiCounterScope() { EnableOpenClApiCounters(previous_enabled_); }

// Each slot is loaded on its own, so while other threads are counting, the fields may stem from
// slightly different moments.
OpenClApiCounters SnapshotOpenClApiCounters() {
  OpenClApiCounters snapshot;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    snapshot.*kFields[i].member = g_counts[i].load();
  }
  return snapshot;
}

OpenClApiCounters GetOpenClApiCounters() { return SnapshotOpenClApiCounters(); }

void ResetOpenClApiCounters() {
  for (auto& count : g_counts) {
    count.store(0);
  }
}

OpenClApiCounters DeltaOpenClApiCounters(const OpenClApiCounters& earlier,
                                         const OpenClApiCounters& later) {
  OpenClApiCounters delta;
  for (const auto& field : kFields) {
    // Snapshots of 7 and then 10 give 3. If a reset lies between them, as with 10 and then 2, the
    // unsigned result wraps to 2^64 - 8.
    delta.*field.member = later.*field.member - earlier.*field.member;
  }
  return delta;
}

std::string FormatOpenClApiCounters(const OpenClApiCounters& counters) {
  std::string text;
  for (const auto& field : kFields) {
    if (!text.empty()) {
      text += ' ';
    }
    text.append(field.text_key).append("=").append(std::to_string(counters.*field.member));
  }
  return text;
}

std::string OpenClApiCountersToJsonObjectBody(const OpenClApiCounters& counters) {
  std::string body;
  for (const auto& field : kFields) {
    if (!body.empty()) {
      body += ',';
    }
    // Keys go out unescaped, which works because the table holds only lowercase letters, digits
    // and underscores.
    body.append("\"")
        .append(field.json_key)
        .append("\":")
        .append(std::to_string(counters.*field.member));
  }
  return body;
}

}  // namespace orvane
