#pragma once

// Preparing a raw mosaic for the demosaic networks (phase-aligned crop, then the gamma encoding
// they were trained on) and decoding their encoded RGB output back to linear values.

#include "orvane/neural_cfa_launcher/neural_cfa_launcher_export.h"
#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include <opencv2/core/cuda.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace orvane {

struct NeuralEngineCfaPrep {
  bool ok = false;
  int32_t dy = 0;
  int32_t dx = 0;
  RawCfaPattern pattern;  // on success the training layout of the input's kind
  int32_t width = 0;      // the prepared mosaic
  int32_t height = 0;
  std::string error;

  NeuralEngineCfaPrep() = default;
  NeuralEngineCfaPrep(const NeuralEngineCfaPrep&) = default;
  NeuralEngineCfaPrep& operator=(const NeuralEngineCfaPrep&) = default;
  NeuralEngineCfaPrep(NeuralEngineCfaPrep&& other) noexcept
      : ok(other.ok),
        dy(other.dy),
        dx(other.dx),
        pattern(other.pattern),
        width(other.width),
        height(other.height),
        error(std::exchange(other.error, std::string())) {}
  NeuralEngineCfaPrep& operator=(NeuralEngineCfaPrep&& other) noexcept {
    if (this != &other) {
      ok = other.ok;
      dy = other.dy;
      dx = other.dx;
      pattern = other.pattern;
      width = other.width;
      height = other.height;
      error = std::exchange(other.error, std::string());
    }
    return *this;
  }
};

// Crops `cfa` (CV_32FC1) to the aligned geometry into `out` and gamma-encodes it there, on
// `stream` (null: the legacy default stream, with a blocking copy). Never throws.
ORVANE_NEURALCFALAUNCHER_API NeuralEngineCfaPrep PrepareNeuralEngineCfa(const cv::cuda::GpuMat& cfa,
                                                                        const RawCfaPattern& pattern,
                                                                        cv::cuda::GpuMat& out,
                                                                        cv::cuda::Stream* stream);

// In-place sign(v)·|v|^p on CV_32FC1 or CV_32FC3: p = 1/2.2 to encode, 2.2 to decode.
// FinishNeuralEngineRgb is the decode under the name the whole-image path's callers use.
ORVANE_NEURALCFALAUNCHER_API void GammaEncodeGpuMat(cv::cuda::GpuMat& mat, cv::cuda::Stream* stream);
ORVANE_NEURALCFALAUNCHER_API void GammaDecodeGpuMat(cv::cuda::GpuMat& mat, cv::cuda::Stream* stream);
ORVANE_NEURALCFALAUNCHER_API void FinishNeuralEngineRgb(cv::cuda::GpuMat& mat, cv::cuda::Stream* stream);

}  // namespace orvane
