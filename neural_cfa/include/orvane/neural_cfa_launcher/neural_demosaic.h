#pragma once

// The editor's entry points into the neural demosaic: the whole mosaic in one network run, or
// one fixed-size student tile of a larger mosaic. The enqueue forms return once the work is
// queued on the caller's stream (the caller's workspace keeps every buffer alive); the
// synchronous forms also wait for it. None throws: every failure comes back in the result.
//
// The mosaic must already be phase-aligned and gamma-encoded (PrepareNeuralEngineCfa). The
// whole-image output stays encoded (FinishNeuralEngineRgb decodes it); a tile's output is linear.

#include "orvane/neural_cfa_launcher/neural_cfa_launcher_export.h"
#include "orvane/neural_cfa_launcher/neural_demosaic_workspace.h"
#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include <orvane/neural_cfa/neural_cfa_model_cache.h>

#include <opencv2/core/cuda.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace orvane::CUDA {

struct NeuralDemosaicOptions {
  NeuralCfaModelCache* cache = nullptr;          // null: NeuralCfaModelCache::Instance()
  NeuralCfaLoadOptions load_options;             // its stream is replaced by the call's
  NeuralDemosaicWorkspace* workspace = nullptr;  // required by the enqueue forms
};

struct NeuralDemosaicResult {
  bool ok = false;
  // Rows and columns from the input's origin to the input pixel of output pixel (0, 0).
  int32_t border = 0;
  std::string error;

  NeuralDemosaicResult() = default;
  NeuralDemosaicResult(const NeuralDemosaicResult&) = default;
  NeuralDemosaicResult& operator=(const NeuralDemosaicResult&) = default;
  NeuralDemosaicResult(NeuralDemosaicResult&& other) noexcept
      : ok(other.ok), border(other.border), error(std::exchange(other.error, std::string())) {}
  NeuralDemosaicResult& operator=(NeuralDemosaicResult&& other) noexcept {
    if (this != &other) {
      ok = other.ok;
      border = other.border;
      error = std::exchange(other.error, std::string());
    }
    return *this;
  }
};

// rgb_out aliases options.workspace's RGB buffer (top-left out_h × out_w region) and must not be
// read before the stream has run the work.
ORVANE_NEURALCFALAUNCHER_API NeuralDemosaicResult EnqueueDemosaicWithNeuralEngine(const cv::cuda::GpuMat& cfa,
                                                                                  const RawCfaPattern& pattern,
                                                                                  cv::cuda::GpuMat& rgb_out,
                                                                                  cv::cuda::Stream* stream,
                                                                                  const NeuralDemosaicOptions& options);
ORVANE_NEURALCFALAUNCHER_API NeuralDemosaicResult DemosaicWithNeuralEngine(const cv::cuda::GpuMat& cfa,
                                                                           const RawCfaPattern& pattern,
                                                                           cv::cuda::GpuMat& rgb_out,
                                                                           cv::cuda::Stream* stream,
                                                                           const NeuralDemosaicOptions& options);

// `origin` is the tile's top-left input pixel (x, y), a multiple of the CFA period, possibly
// outside the image. Output pixel (0, 0) is image pixel origin + (border, border).
ORVANE_NEURALCFALAUNCHER_API NeuralDemosaicResult EnqueueDemosaicStudentTileWithNeuralEngine(
    const cv::cuda::GpuMat& cfa, cv::Point origin, const RawCfaPattern& pattern, cv::cuda::GpuMat& rgb_out,
    cv::cuda::Stream* stream, const NeuralDemosaicOptions& options);
ORVANE_NEURALCFALAUNCHER_API NeuralDemosaicResult DemosaicStudentTileWithNeuralEngine(
    const cv::cuda::GpuMat& cfa, cv::Point origin, const RawCfaPattern& pattern, cv::cuda::GpuMat& rgb_out,
    cv::cuda::Stream* stream, const NeuralDemosaicOptions& options);

// How often the synchronous forms waited for the GPU.
ORVANE_NEURALCFALAUNCHER_API uint64_t NeuralEngineHostSyncCountForTest();
ORVANE_NEURALCFALAUNCHER_API void ResetNeuralEngineHostSyncCountForTest();

}  // namespace orvane::CUDA
