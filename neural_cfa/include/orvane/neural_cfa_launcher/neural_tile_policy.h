#pragma once

// Tiles of a large mosaic for the student networks: the fixed tile geometry of each CFA kind,
// the period-safe tile step, and the reflect-padded (mirror without repeating the edge) reads
// that let a tile's origin lie outside the image.

#include "orvane/neural_cfa_launcher/neural_cfa_launcher_export.h"
#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include <orvane/cuda/nn/device_tensor.h>

#include <opencv2/core/cuda.hpp>

#include <cstdint>

namespace orvane {
namespace detail {

// Sizes are width, height in pixels. Output pixel (0, 0) of a tile is input pixel
// (border, border); input_size = output_size + 2 × border.
struct NeuralTilePolicy {
  cv::Size input_size{0, 0};
  cv::Size output_size{0, 0};
  cv::Size step{0, 0};  // the output edge rounded down to a multiple of the CFA period
  cv::Size pad{0, 0};   // border rounded up to a multiple of the CFA period
  int32_t border = 0;
  int32_t cfa_period = 1;
  bool policy_flag = false;
};

ORVANE_NEURALCFALAUNCHER_API NeuralTilePolicy MakeBayerStudentTilePolicy();
ORVANE_NEURALCFALAUNCHER_API NeuralTilePolicy MakeXTransStudentTilePolicy();

// owned_edge rounded down to a multiple of period; throws when that leaves nothing or either
// argument is not positive.
ORVANE_NEURALCFALAUNCHER_API int StudentPeriodSafeStep(int owned_edge, int period);

}  // namespace detail

namespace CUDA {

// Fills the allocated CV_32FC1 `dst` with the window of `src` starting at (window.x, window.y),
// mirrored outside `src`; the window's width and height are not read (dst's size is the window).
ORVANE_NEURALCFALAUNCHER_API void CopyReflectPaddedCfa(const cv::cuda::GpuMat& src, const cv::Rect& window,
                                                       cv::cuda::GpuMat& dst, cv::cuda::Stream* stream);

// Unpacks the height × width tile whose top-left input pixel is `origin` (mirrored where it lies
// outside `cfa`) into the contiguous [1, 3, height, width] tensor as three masked colour planes;
// each value goes to the plane of the source pixel it was read from.
ORVANE_NEURALCFALAUNCHER_API void PackReflectPaddedCfaTile(const cv::cuda::GpuMat& cfa, cv::Point origin,
                                                           const RawCfaPattern& pattern,
                                                           cuda::nn::DeviceTensor& input_tensor, int height, int width,
                                                           cv::cuda::Stream* stream);

}  // namespace CUDA
}  // namespace orvane
