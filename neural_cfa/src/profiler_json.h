#pragma once

// The profiler's JSON members, written from a plain record of its figures.

#include "orvane/neural_cfa/gpu_telemetry.h"
#include "orvane/neural_cfa/profile_range.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::neural_cfa {

struct ProfilerFigures {
  int tile_count = 0;
  int kernel_launches_per_tile = 0;
  int kernel_launches_per_frame = 0;
  size_t activation_workspace_bytes = 0;
  size_t owned_device_bytes = 0;
  double wall_ms = 0.0;
  double batch_cuda_ms = 0.0;
  std::array<double, kNeuralCfaProfileRangeCount> range_ms{};
  std::vector<double> trunk_layers_ms;
  NeuralCfaGpuTelemetry telemetry_before;
  NeuralCfaGpuTelemetry telemetry_after;
};

// Ranges 0 to 7; the host wait is not a GPU range.
double SumOfCudaRangesMs(const std::array<double, kNeuralCfaProfileRangeCount>& range_ms);

// Six significant digits, plain or exponent notation as printf's %g chooses, "null" when not finite.
void WriteJsonNumber(std::string& out, double value);
// Only a newline, a double quote and a backslash are escaped.
void WriteJsonEscaped(std::string& out, std::string_view text);

// The members of one JSON object, without the braces.
std::string ProfilerJsonBody(const ProfilerFigures& figures);

}  // namespace orvane::neural_cfa
