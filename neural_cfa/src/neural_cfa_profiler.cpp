/*
 * Times GPU work with pairs of CUDA events recorded on the caller's stream, and host work with a
 * steady clock. A NeuralCfaProfilerScope makes a profiler active for its thread, and the network's
 * forward pass reports ranges and trunk layers to it. Recording only stores events; Finalize later
 * waits for them and adds up the times. Every range, layer, frame and host wait must be closed
 * before Finalize, and Reset prepares the object for another frame. Wrong call order throws.
 */
#include "orvane/neural_cfa/neural_cfa_profiler.h"

#include "profiler_json.h"

#include <orvane/cuda/nn/cuda_check.h>

#include <stdexcept>

namespace orvane {
namespace {

using cuda::nn::CheckCuda;

// One pointer per thread: work on another thread sees null and goes unreported unless that thread
// opens its own scope.
thread_local NeuralCfaProfiler* g_active_profiler = nullptr;

[[noreturn]] void Misuse(const std::string& text) { throw std::runtime_error("NeuralCfaProfiler: " + text); }

void ThrowCuda(const char* what, cudaError_t err) {
  throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(err));
}

// Goes through nanoseconds to keep the fraction: 1,500,000 ns gives 1.5 ms.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
         1e6;
}

// Range values serve as array indexes below, so one at or past the count has to be refused first.
bool IsValidRange(NeuralCfaProfileRange range) { return static_cast<int>(range) < kNeuralCfaProfileRangeCount; }

}  // namespace

NeuralCfaProfiler* ActiveNeuralCfaProfiler() { return g_active_profiler; }

// Scopes nest by remembering the previous profiler, so they must end in reverse order on the same
// thread. Passing null suspends reporting for the scope.
NeuralCfaProfilerScope::NeuralCfaProfilerScope(NeuralCfaProfiler* profiler) : previous_(g_active_profiler) {
  g_active_profiler = profiler;
}
NeuralCfaProfilerScope::~NeuralCfaProfilerScope() { g_active_profiler = previous_; }

// Zero is a valid interval index, so closed ranges need the distinct kNone marker.
NeuralCfaProfiler::NeuralCfaProfiler() { open_range_.fill(kNone); }

// The frame events survive Reset for reuse and are destroyed only here. Results are ignored
// because a destructor must not throw.
NeuralCfaProfiler::~NeuralCfaProfiler() {
  DestroyIntervals();
  if (frame_start_) (void)cudaEventDestroy(frame_start_);
  if (frame_stop_) (void)cudaEventDestroy(frame_stop_);
}

void NeuralCfaProfiler::DestroyIntervals() {
  for (Interval& interval : intervals_) {
    if (interval.start) (void)cudaEventDestroy(interval.start);
    if (interval.stop) (void)cudaEventDestroy(interval.stop);
  }
  intervals_.clear();
}

void NeuralCfaProfiler::EnsureEvent(cudaEvent_t& event) {
  if (event == nullptr) CheckCuda(cudaEventCreateWithFlags(&event, cudaEventDefault), "NeuralCfaProfiler event create");
}

// Returns an index rather than a pointer, since intervals_ may move its elements as it grows. The
// stop event is created up front, which leaves only a record call for the end of the timed span.
size_t NeuralCfaProfiler::StartInterval(NeuralCfaProfileRange range, int layer, cudaStream_t stream) {
  Interval interval;
  interval.range = static_cast<uint8_t>(range);
  interval.trunk_layer = layer;
  // Events made here are destroyed again when a later step fails, so a failure changes nothing.
  try {
    EnsureEvent(interval.start);
    EnsureEvent(interval.stop);
    const cudaError_t err = cudaEventRecord(interval.start, stream);
    if (err != cudaSuccess) ThrowCuda("NeuralCfaProfiler start record", err);
    // Kept as the last step inside the try: once the vector holds the events, nothing after it can
    // fail and destroy them.
    intervals_.push_back(interval);
  } catch (...) {
    if (interval.start) (void)cudaEventDestroy(interval.start);
    if (interval.stop) (void)cudaEventDestroy(interval.stop);
    throw;
  }
  return intervals_.size() - 1;
}

void NeuralCfaProfiler::StopInterval(size_t index, cudaStream_t stream) {
  if (index >= intervals_.size()) Misuse("stop on invalid interval");
  Interval& interval = intervals_[index];
  if (interval.closed) Misuse("interval already closed");
  // The interval is marked closed only after the record succeeds.
  CheckCuda(cudaEventRecord(interval.stop, stream), "NeuralCfaProfiler stop record");
  interval.closed = true;
}

// The same range may be opened again after it is closed, once per tile for example, and Finalize
// adds the intervals up. Different ranges may overlap. The slot is set only after StartInterval
// returns, so a throw leaves the range closed.
void NeuralCfaProfiler::BeginRange(NeuralCfaProfileRange range, cudaStream_t stream) {
  if (!IsValidRange(range)) Misuse("invalid range");
  size_t& open = open_range_[static_cast<size_t>(range)];
  if (open != kNone) Misuse(std::string("nested range ") + NeuralCfaProfileRangeName(range));
  // Layer -1 marks an interval that belongs to no trunk layer; Finalize sorts by that sign.
  open = StartInterval(range, -1, stream);
}

void NeuralCfaProfiler::EndRange(NeuralCfaProfileRange range, cudaStream_t stream) {
  // The validity test comes first so that the array is never indexed with a bad range.
  if (!IsValidRange(range) || open_range_[static_cast<size_t>(range)] == kNone)
    Misuse(std::string("EndRange without Begin for ") + NeuralCfaProfileRangeName(range));
  size_t& open = open_range_[static_cast<size_t>(range)];
  StopInterval(open, stream);
  open = kNone;
}

// Only one trunk layer may be open at a time, whatever its index.
void NeuralCfaProfiler::BeginTrunkLayer(int layer, cudaStream_t stream) {
  if (layer < 0) Misuse("negative trunk layer");
  if (open_trunk_interval_ != kNone) Misuse("nested trunk layer");
  open_trunk_interval_ = StartInterval(NeuralCfaProfileRange::trunk, layer, stream);
  open_trunk_layer_ = layer;
}

void NeuralCfaProfiler::EndTrunkLayer(int layer, cudaStream_t stream) {
  if (open_trunk_interval_ == kNone || open_trunk_layer_ != layer) Misuse("EndTrunkLayer mismatch");
  StopInterval(open_trunk_interval_, stream);
  open_trunk_interval_ = kNone;
  open_trunk_layer_ = -1;
}

void NeuralCfaProfiler::NoteTile() { tile_count_ += 1; }

// frame_begun_ stays set after EndFrame, so a second frame needs Reset first.
void NeuralCfaProfiler::BeginFrame(cudaStream_t stream) {
  if (frame_begun_) Misuse("nested BeginFrame");
  EnsureEvent(frame_start_);
  EnsureEvent(frame_stop_);
  CheckCuda(cudaEventRecord(frame_start_, stream), "NeuralCfaProfiler frame start");
  frame_begun_ = true;
  frame_ended_ = false;
  wall_start_ = Clock::now();
  wall_running_ = true;
  finalized_ = false;
}

void NeuralCfaProfiler::EndFrame(cudaStream_t stream) {
  if (!frame_begun_ || frame_ended_) Misuse("EndFrame without open frame");
  CheckCuda(cudaEventRecord(frame_stop_, stream), "NeuralCfaProfiler frame stop");
  frame_ended_ = true;
}

void NeuralCfaProfiler::BeginHostStreamWait() {
  if (host_wait_open_) Misuse("nested BeginHostStreamWait");
  host_wait_start_ = Clock::now();
  host_wait_open_ = true;
}

// Waits add up over the frame, but the first one to end also stops the wall clock. Later waits
// leave wall_ms_ as it is.
void NeuralCfaProfiler::EndHostStreamWait() {
  if (!host_wait_open_) Misuse("EndHostStreamWait without Begin");
  host_wait_total_ms_ += MillisecondsSince(host_wait_start_);
  host_wait_open_ = false;
  if (wall_running_) {
    wall_ms_ = MillisecondsSince(wall_start_);
    wall_running_ = false;
  }
}

void NeuralCfaProfiler::CaptureTelemetryBefore() { telemetry_before_ = QueryNeuralCfaGpuTelemetry(); }
void NeuralCfaProfiler::CaptureTelemetryAfter() { telemetry_after_ = QueryNeuralCfaGpuTelemetry(); }

void NeuralCfaProfiler::SetKernelLaunchCounts(int per_tile, int per_frame) {
  kernel_launches_per_tile_ = per_tile;
  kernel_launches_per_frame_ = per_frame;
}

void NeuralCfaProfiler::SetWorkspaceBytes(size_t activation_workspace_bytes, size_t owned_device_bytes) {
  activation_workspace_bytes_ = activation_workspace_bytes;
  owned_device_bytes_ = owned_device_bytes;
}

// Refuses anything still open before touching the results. The sums are rebuilt from zero, so
// calling again after a throw does not count an interval twice; after a success the call returns
// at once.
void NeuralCfaProfiler::Finalize() {
  if (finalized_) return;
  for (int i = 0; i < kNeuralCfaProfileRangeCount; ++i) {
    if (open_range_[i] != kNone)
      Misuse(std::string("unclosed range ") + NeuralCfaProfileRangeName(static_cast<NeuralCfaProfileRange>(i)));
  }
  if (open_trunk_interval_ != kNone) Misuse("unclosed trunk layer");
  if (frame_begun_ && !frame_ended_) Misuse("frame not ended before Finalize");

  range_ms_.fill(0.0);
  trunk_layers_ms_.clear();
  for (const Interval& interval : intervals_) {
    if (!interval.closed) Misuse("unclosed interval at Finalize");
    // Elapsed time can be read only when both events have completed. Waiting for the stop event
    // covers the start as well when both were recorded on one stream.
    cudaError_t err = cudaEventSynchronize(interval.stop);
    if (err != cudaSuccess) ThrowCuda("NeuralCfaProfiler interval sync", err);
    float ms = 0.0f;
    err = cudaEventElapsedTime(&ms, interval.start, interval.stop);
    if (err != cudaSuccess) ThrowCuda("NeuralCfaProfiler interval elapsed", err);
    if (interval.trunk_layer >= 0) {
      const auto layer = static_cast<size_t>(interval.trunk_layer);
      // Layers may arrive in any order: if layer 3 comes first, the list grows to four entries
      // with zeros for 0 to 2.
      if (trunk_layers_ms_.size() <= layer) trunk_layers_ms_.resize(layer + 1, 0.0);
      trunk_layers_ms_[layer] += ms;
      range_ms_[static_cast<size_t>(NeuralCfaProfileRange::trunk)] += ms;
    } else {
      range_ms_[interval.range] += ms;
    }
  }
  // This span runs from the first frame event to the last, so it includes gaps between ranges that
  // their sum leaves out.
  if (frame_ended_ && frame_start_ && frame_stop_) {
    CheckCuda(cudaEventSynchronize(frame_stop_), "NeuralCfaProfiler frame sync");
    float ms = 0.0f;
    CheckCuda(cudaEventElapsedTime(&ms, frame_start_, frame_stop_), "NeuralCfaProfiler frame elapsed");
    batch_cuda_ms_ = ms;
  }
  // Reached with the clock running only when no host wait has ended; the wall time then includes
  // the event waits above.
  if (wall_running_) {
    wall_ms_ = MillisecondsSince(wall_start_);
    wall_running_ = false;
  }
  if (host_wait_open_) Misuse("unclosed host stream wait");
  // Host time, not GPU time, goes into this slot on top of any intervals recorded for it.
  range_ms_[static_cast<size_t>(NeuralCfaProfileRange::stream_wait)] += host_wait_total_ms_;
  finalized_ = true;
}

void NeuralCfaProfiler::Reset() {
  DestroyIntervals();
  open_range_.fill(kNone);
  open_trunk_interval_ = kNone;
  open_trunk_layer_ = -1;
  host_wait_open_ = false;
  frame_begun_ = false;
  frame_ended_ = false;
  wall_running_ = false;
  wall_ms_ = 0.0;
  batch_cuda_ms_ = 0.0;
  host_wait_total_ms_ = 0.0;
  range_ms_.fill(0.0);
  trunk_layers_ms_.clear();
  tile_count_ = 0;
  kernel_launches_per_tile_ = 0;
  kernel_launches_per_frame_ = 0;
  activation_workspace_bytes_ = 0;
  owned_device_bytes_ = 0;
  finalized_ = false;
}

// Reads zero until Finalize has filled the sums, and also for an invalid range.
double NeuralCfaProfiler::range_sum_ms(NeuralCfaProfileRange range) const {
  return IsValidRange(range) ? range_ms_[static_cast<size_t>(range)] : 0.0;
}

double NeuralCfaProfiler::sum_of_cuda_ranges_ms() const { return neural_cfa::SumOfCudaRangesMs(range_ms_); }

// Does not call Finalize itself, so times are those the last Finalize left.
std::string NeuralCfaProfiler::ToJsonObjectBody() {
  neural_cfa::ProfilerFigures f;
  f.tile_count = tile_count_;
  f.kernel_launches_per_tile = kernel_launches_per_tile_;
  f.kernel_launches_per_frame = kernel_launches_per_frame_;
  f.activation_workspace_bytes = activation_workspace_bytes_;
  f.owned_device_bytes = owned_device_bytes_;
  f.wall_ms = wall_ms_;
  f.batch_cuda_ms = batch_cuda_ms_;
  f.range_ms = range_ms_;
  f.trunk_layers_ms = trunk_layers_ms_;
  f.telemetry_before = telemetry_before_;
  f.telemetry_after = telemetry_after_;
  return neural_cfa::ProfilerJsonBody(f);
}

}  // namespace orvane
