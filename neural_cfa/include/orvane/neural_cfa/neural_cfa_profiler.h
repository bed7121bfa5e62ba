#pragma once

// Measures one demosaic frame: GPU time of named phases and of each trunk layer (CUDA events
// on the work's stream), GPU time of the whole frame, host wall time until the host waited for
// the stream, figures the caller supplies, and GPU telemetry before and after. The networks and
// the launcher report into the profiler active on the calling thread; with none they only pay
// a null test.

#include "orvane/neural_cfa/gpu_telemetry.h"
#include "orvane/neural_cfa/neural_cfa_export.h"
#include "orvane/neural_cfa/profile_range.h"

#include <cuda_runtime.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvane {

class ORVANE_NEURALCFA_API NeuralCfaProfiler {
 public:
  struct Interval {
    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;
    uint8_t range = 9;  // 9: none
    int trunk_layer = -1;
    bool closed = false;
  };

  NeuralCfaProfiler();
  ~NeuralCfaProfiler();
  NeuralCfaProfiler(const NeuralCfaProfiler&) = delete;
  NeuralCfaProfiler& operator=(const NeuralCfaProfiler&) = delete;

  // Reporting, from the networks and the launcher.
  void BeginRange(NeuralCfaProfileRange range, cudaStream_t stream);
  void EndRange(NeuralCfaProfileRange range, cudaStream_t stream);
  void BeginTrunkLayer(int layer, cudaStream_t stream);
  void EndTrunkLayer(int layer, cudaStream_t stream);
  void NoteTile();

  // The frame, driven by the caller of the demosaic.
  void BeginFrame(cudaStream_t stream);
  void EndFrame(cudaStream_t stream);
  void BeginHostStreamWait();
  void EndHostStreamWait();
  void CaptureTelemetryBefore();
  void CaptureTelemetryAfter();
  void SetKernelLaunchCounts(int per_tile, int per_frame);
  void SetWorkspaceBytes(size_t activation_workspace_bytes, size_t owned_device_bytes);
  void Finalize();
  void Reset();

  double range_sum_ms(NeuralCfaProfileRange range) const;
  double sum_of_cuda_ranges_ms() const;
  // The JSON members of the current figures, without the enclosing braces.
  std::string ToJsonObjectBody();

  double wall_ms() const { return wall_ms_; }
  double batch_cuda_ms() const { return batch_cuda_ms_; }
  const std::vector<double>& trunk_layers_ms() const { return trunk_layers_ms_; }
  int tile_count() const { return tile_count_; }
  bool finalized() const { return finalized_; }
  const NeuralCfaGpuTelemetry& telemetry_before() const { return telemetry_before_; }
  const NeuralCfaGpuTelemetry& telemetry_after() const { return telemetry_after_; }

 private:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();
  using Clock = std::chrono::steady_clock;

  size_t StartInterval(NeuralCfaProfileRange range, int layer, cudaStream_t stream);
  void StopInterval(size_t index, cudaStream_t stream);
  static void EnsureEvent(cudaEvent_t& event);
  void DestroyIntervals();

  std::vector<Interval> intervals_;
  std::array<size_t, kNeuralCfaProfileRangeCount> open_range_;
  size_t open_trunk_interval_ = kNone;
  int open_trunk_layer_ = -1;
  cudaEvent_t frame_start_ = nullptr;
  cudaEvent_t frame_stop_ = nullptr;
  bool frame_begun_ = false;
  bool frame_ended_ = false;
  Clock::time_point wall_start_{};
  bool wall_running_ = false;
  double wall_ms_ = 0.0;
  double batch_cuda_ms_ = 0.0;
  Clock::time_point host_wait_start_{};
  bool host_wait_open_ = false;
  double host_wait_total_ms_ = 0.0;
  std::array<double, kNeuralCfaProfileRangeCount> range_ms_{};
  std::vector<double> trunk_layers_ms_;
  int tile_count_ = 0;
  int kernel_launches_per_tile_ = 0;
  int kernel_launches_per_frame_ = 0;
  size_t activation_workspace_bytes_ = 0;
  size_t owned_device_bytes_ = 0;
  NeuralCfaGpuTelemetry telemetry_before_;
  NeuralCfaGpuTelemetry telemetry_after_;
  bool finalized_ = false;
};

// The calling thread's active profiler, or null.
ORVANE_NEURALCFA_API NeuralCfaProfiler* ActiveNeuralCfaProfiler();

// Makes a profiler (null allowed) active on this thread until the scope ends; scopes nest.
class ORVANE_NEURALCFA_API NeuralCfaProfilerScope {
 public:
  explicit NeuralCfaProfilerScope(NeuralCfaProfiler* profiler);
  ~NeuralCfaProfilerScope();
  NeuralCfaProfilerScope(const NeuralCfaProfilerScope&) = delete;
  NeuralCfaProfilerScope& operator=(const NeuralCfaProfilerScope&) = delete;

 private:
  NeuralCfaProfiler* previous_;
};

}  // namespace orvane
