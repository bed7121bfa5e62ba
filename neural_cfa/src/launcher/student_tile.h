#pragma once

// The tile entry point's body over any tile geometry; the exported entry points run it with
// the fixed student policies, tests with small tiles of the same border.

#include "orvane/neural_cfa_launcher/neural_demosaic.h"
#include "orvane/neural_cfa_launcher/neural_tile_policy.h"

namespace orvane::CUDA::launcher_internal {

NeuralDemosaicResult EnqueueStudentTile(const cv::cuda::GpuMat& cfa, cv::Point origin, const RawCfaPattern& pattern,
                                        cv::cuda::GpuMat& rgb_out, cv::cuda::Stream* stream,
                                        const NeuralDemosaicOptions& options, const detail::NeuralTilePolicy& policy);

NeuralDemosaicResult DemosaicStudentTile(const cv::cuda::GpuMat& cfa, cv::Point origin, const RawCfaPattern& pattern,
                                         cv::cuda::GpuMat& rgb_out, cv::cuda::Stream* stream,
                                         const NeuralDemosaicOptions& options, const detail::NeuralTilePolicy& policy);

}  // namespace orvane::CUDA::launcher_internal
