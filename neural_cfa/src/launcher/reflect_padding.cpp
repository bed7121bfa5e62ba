/*
 * Sets the tile geometry of the two networks and launches the kernels that read a CFA window with
 * mirrored edges. The policies fix window size, step and padding so that each tile starts at the
 * same phase of the mosaic. The two launch functions check their matrices, tensor and coordinates
 * first, because the kernels get only raw pointers and sizes.
 */
#include "orvane/neural_cfa_launcher/neural_tile_policy.h"

#include "launcher/cfa_cells.h"
#include "launcher/gpu_mat_views.h"

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/cuda/nn/cuda_check.h>

#include <stdexcept>

namespace orvane {
namespace detail {
namespace {

// A square tile of `output_edge` output pixels for a network that eats `border` input pixels on
// each side of a mosaic with period `period`.
NeuralTilePolicy SquareStudentPolicy(int output_edge, int border, int period) {
  // With 1024, 31 and 2 the input edge is 1024 + 62 = 1086; with 1024, 12 and 6 it is 1024 + 24 =
  // 1048.
  const int input_edge = output_edge + 2 * border;
  const int step = StudentPeriodSafeStep(output_edge, period);
  // The border rounded up to whole periods, so that padding keeps the phase: 31 with period 2
  // gives 32, while 12 with period 6 stays 12.
  const int pad = (border + period - 1) / period * period;
  NeuralTilePolicy policy;
  policy.input_size = cv::Size(input_edge, input_edge);
  policy.output_size = cv::Size(output_edge, output_edge);
  policy.step = cv::Size(step, step);
  policy.pad = cv::Size(pad, pad);
  policy.border = border;
  policy.cfa_period = period;
  policy.policy_flag = false;
  return policy;
}

}  // namespace

NeuralTilePolicy MakeBayerStudentTilePolicy() { return SquareStudentPolicy(1024, 31, 2); }
NeuralTilePolicy MakeXTransStudentTilePolicy() { return SquareStudentPolicy(1024, 12, 6); }

// The largest multiple of the period that fits in the owned edge. It never exceeds that edge, so
// neighbouring tiles leave no gap: 1024 with period 6 gives 1020, an overlap of 4 pixels, and with
// period 2 it stays 1024.
int StudentPeriodSafeStep(int owned_edge, int period) {
  if (owned_edge <= 0 || period <= 0) throw std::runtime_error("StudentPeriodSafeStep: invalid owned edge or period");
  const int step = owned_edge - owned_edge % period;
  // Reached when the edge is shorter than a period: 4 with period 6 gives 0, and a tile loop with
  // that step would not advance.
  if (step <= 0) throw std::runtime_error("StudentPeriodSafeStep: owned edge smaller than CFA period");
  return step;
}

}  // namespace detail

namespace CUDA {

// Only the corner of `window` is used; the size of the copied area is that of `dst`.
void CopyReflectPaddedCfa(const cv::cuda::GpuMat& src, const cv::Rect& window, cv::cuda::GpuMat& dst,
                          cv::cuda::Stream* stream) {
  if (!launcher_kernels::IsNonEmptyGray(src) || !launcher_kernels::IsNonEmptyGray(dst))
    throw std::runtime_error("CopyReflectPaddedCfa requires non-empty CV_32FC1 matrices");
  cuda::RequireGpuMatFits(src, "CopyReflectPaddedCfa: source width, height and step do not fit its buffer");
  cuda::RequireGpuMatFits(dst, "CopyReflectPaddedCfa: destination width, height and step do not fit its buffer");
  // Origin plus size has to stay within int: 2147483000 + 1086 would pass 2147483647.
  if (!cfa_cells::SpanFitsInt(window.x, dst.cols) || !cfa_cells::SpanFitsInt(window.y, dst.rows))
    throw std::runtime_error("CopyReflectPaddedCfa: window exceeds the 32-bit coordinate range");
  cuda::nn::CheckCuda(
      launcher_kernels::LaunchCopyReflectPaddedCfa(launcher_kernels::FloatView(src), launcher_kernels::FloatView(dst),
                                                   window.x, window.y, cuda::RawCudaStream(stream)),
      "CopyReflectPaddedCfaKernel launch");
}

void PackReflectPaddedCfaTile(const cv::cuda::GpuMat& cfa, cv::Point origin, const RawCfaPattern& pattern,
                              cuda::nn::DeviceTensor& input_tensor, int height, int width, cv::cuda::Stream* stream) {
  if (!launcher_kernels::IsNonEmptyGray(cfa))
    throw std::runtime_error("PackReflectPaddedCfaTile requires non-empty CV_32FC1 CFA");
  cuda::RequireGpuMatFits(cfa, "PackReflectPaddedCfaTile: CFA width, height and step do not fit its buffer");
  if (height < 1 || width < 1) throw std::runtime_error("PackReflectPaddedCfaTile: invalid tile size");
  // The kernel gets the bare data pointer without strides, so the planes must lie one after
  // another without gaps.
  if (input_tensor.rank != 4 || input_tensor.data == nullptr || !input_tensor.IsContiguous())
    throw std::runtime_error("PackReflectPaddedCfaTile: input_tensor must be contiguous NCHW");
  // The kernel writes 3 × height × width floats, so a smaller tensor would be overrun.
  if (input_tensor.shape[0] != 1 || input_tensor.shape[1] != 3 || input_tensor.shape[2] != height ||
      input_tensor.shape[3] != width)
    throw std::runtime_error("PackReflectPaddedCfaTile: input_tensor shape must be [1,3,H,W]");
  if (!cfa_cells::SpanFitsInt(origin.x, width) || !cfa_cells::SpanFitsInt(origin.y, height))
    throw std::runtime_error("PackReflectPaddedCfaTile: tile exceeds the 32-bit coordinate range");
  cuda::nn::CheckCuda(
      launcher_kernels::LaunchPackReflectPaddedCfaTile(launcher_kernels::FloatView(cfa), input_tensor.data, origin.x,
                                                       origin.y, height, width, pattern, cuda::RawCudaStream(stream)),
      "PackReflectPaddedCfaTileKernel launch");
}

}  // namespace CUDA
}  // namespace orvane
