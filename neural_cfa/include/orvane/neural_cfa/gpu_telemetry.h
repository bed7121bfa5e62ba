#pragma once

// GPU temperature, power, clocks and performance state, read from the driver's nvidia-smi
// tool. A missing, failing or hung tool gives the unknown record; the query never fails.

#include "orvane/neural_cfa/neural_cfa_export.h"

#include <string>

namespace orvane {

struct NeuralCfaGpuTelemetry {
  int temperature_c = -1;
  double power_w = -1.0;
  int sm_clock_mhz = -1;
  int mem_clock_mhz = -1;
  std::string pstate;
  bool available = false;
};

// Runs the tool once (without a shell, by absolute path, bounded in time) and reads its first line.
ORVANE_NEURALCFA_API NeuralCfaGpuTelemetry QueryNeuralCfaGpuTelemetry();

}  // namespace orvane
