// Validation and weight re-layouts of the demosaic tail operations.
#include <orvane/cuda/nn/tail_ops.h>

#include "tail_kernels.h"
#include "tensor_checks.h"

namespace orvane::cuda::nn {
namespace {

constexpr int kResidualChannels = 12;

// The channel widths that the residual and the fused output operations accept.
bool IsStudentWidth(int c) { return c == 24 || c == 32; }

}  // namespace

void NeuralCfaResidual1x1Nhwc(const float* in, float* out, const float* weight_io, const float* bias, int n, int h,
                              int w, int c, cudaStream_t stream) {
  Require(in != nullptr && out != nullptr && weight_io != nullptr && bias != nullptr && n > 0 && h > 0 && w > 0 &&
              IsStudentWidth(c),
          "NeuralCfaResidual1x1Nhwc: invalid student tensor");
  // A 1×1 convolution treats pixels independently, so n, h and w collapse into one count,
  // multiplied in 64 bits.
  LaunchResidual1x1Nhwc(in, out, weight_io, bias, c, std::int64_t{n} * h * w, stream);
}

// Transposes the host weights from [12][c] to [c][12], putting the 12 outputs of one input channel
// side by side. With c = 24, k = 2, i = 5 the value moves from index 53 to 62. The arrays must not
// overlap.
void TransformNeuralCfaResidualWeightsNhwc(const float* src, int c, float* dst) {
  Require(src != nullptr && dst != nullptr && IsStudentWidth(c),
          "TransformNeuralCfaResidualWeightsNhwc: invalid student width");
  for (int k = 0; k < kResidualChannels; ++k)
    for (int i = 0; i < c; ++i) dst[i * kResidualChannels + k] = src[k * c + i];
}

void NeuralCfaUnpackCropConcatNhwc(const float* mosaic, int mosaic_h, int mosaic_w, const float* residual, int res_h,
                                   int res_w, float* out, int n, cudaStream_t stream) {
  // One residual pixel stands for 2 by 2 mosaic pixels. The doubling is done in 64 bits so that a
  // large residual extent cannot overflow and pass the comparison.
  Require(mosaic != nullptr && residual != nullptr && out != nullptr && n > 0 && res_h > 0 && res_w > 0 &&
              std::int64_t{mosaic_h} >= 2 * std::int64_t{res_h} && std::int64_t{mosaic_w} >= 2 * std::int64_t{res_w} &&
              mosaic_h % 2 == 0 && mosaic_w % 2 == 0,
          "NeuralCfaUnpackCropConcatNhwc: invalid centered geometry");
  // Half of what is left over on each axis: a mosaic height of 12 with a residual height of 4
  // gives (12 - 8) / 2 = 2. The checks above make the difference even and not negative, and keep 2
  // * res_h within an int.
  LaunchUnpackCropConcatNhwc(mosaic, mosaic_h, mosaic_w, residual, res_h, res_w, out, n, (mosaic_h - 2 * res_h) / 2,
                             (mosaic_w - 2 * res_w) / 2, stream);
}

void FusedPostOutputNhwcToHwc(const float* in, int n, int h, int w, float* out, std::size_t out_pitch_bytes, int out_h,
                              int out_w, const FusedPostOutputParams& params, cudaStream_t stream) {
  Require(in != nullptr && out != nullptr && n == 1 && h > 2 && w > 2, "FusedPostOutputNhwcToHwc: invalid tensor");
  Require(IsStudentWidth(params.post_channels), "FusedPostOutputNhwcToHwc: post_channels must be 24 or 32");
  Require(params.post_weight != nullptr && params.post_bias != nullptr && params.output_weight != nullptr &&
              params.output_bias != nullptr,
          "FusedPostOutputNhwcToHwc: null weight/bias pointer");
  // A 3×3 step without padding takes one pixel from each side, hence the limit of h - 2. Equal
  // parity lets the rest be cropped evenly: h = 10 and out_h = 4 leave (10 - 4 - 2) / 2 = 2 on
  // each side.
  Require(out_h > 0 && out_w > 0 && out_h <= h - 2 && out_w <= w - 2 && (out_h - h) % 2 == 0 && (out_w - w) % 2 == 0,
          "FusedPostOutputNhwcToHwc: invalid centered output geometry");
  // A row holds three floats, 12 bytes, per pixel. The pitch must be a multiple of 4 because it is
  // passed on in floats: 1536 bytes become 384.
  Require(out_pitch_bytes >= 12 * static_cast<std::size_t>(out_w) && out_pitch_bytes % 4 == 0,
          "FusedPostOutputNhwcToHwc: invalid row pitch");
  LaunchFusedPostOutput(in, h, w, out, out_pitch_bytes / 4, out_h, out_w, (h - out_h - 2) / 2, (w - out_w - 2) / 2,
                        params, stream);
}

// Transposes [3][c] to [c][3] for any c from 1 up. With c = 4, k = 2, i = 1 the value moves from
// index 9 to 5. The arrays must not overlap.
void PrepackOutputWeightsCio(const float* src, int c, float* dst) {
  Require(src != nullptr && dst != nullptr && c >= 1, "PrepackOutputWeightsCio: invalid argument");
  for (int i = 0; i < c; ++i)
    for (int k = 0; k < 3; ++k) dst[i * 3 + k] = src[k * c + i];
}

}  // namespace orvane::cuda::nn
