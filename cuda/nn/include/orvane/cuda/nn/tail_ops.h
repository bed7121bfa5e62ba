#pragma once

// The fixed-shape steps that end both demosaic networks, all NHWC and single-image: the 1×1
// residual convolution, the unpack-crop-concatenate step and the fused post / output
// convolution writing interleaved RGB rows; with the host re-layouts of their weights.
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>

#include <cuda_runtime.h>

#include <cstddef>

namespace orvane::cuda::nn {

struct FusedPostOutputParams {
  int post_channels = 0;                 // 24 or 32
  const float* post_weight = nullptr;    // [post_channels, 6, 3, 3]
  const float* post_bias = nullptr;      // [post_channels]
  const float* output_weight = nullptr;  // [post_channels, 3], as PrepackOutputWeightsCio lays it out
  const float* output_bias = nullptr;    // [3]
  bool decode_output = false;            // apply the signed power 2.2 to the RGB result
};

// out[p, k] = bias[k] + Σ_i in[p, i] · weight_io[i·12 + k] for every pixel p of [n, h, w, c]
// (c = 24 or 32) and k < 12.
ORVANE_GPUKERNELKIT_API void NeuralCfaResidual1x1Nhwc(const float* in, float* out, const float* weight_io,
                                                      const float* bias, int n, int h, int w, int c,
                                                      cudaStream_t stream);
// Host re-layout of trained [12, c] residual weights into [c, 12].
ORVANE_GPUKERNELKIT_API void TransformNeuralCfaResidualWeightsNhwc(const float* src, int c, float* dst);

// Interleaves the centred crop of the NCHW [n, 3, mosaic_h, mosaic_w] mosaic with the 12-channel
// residual unpacked to twice its size: out is NHWC [n, 2·res_h, 2·res_w, 6].
ORVANE_GPUKERNELKIT_API void NeuralCfaUnpackCropConcatNhwc(const float* mosaic, int mosaic_h, int mosaic_w,
                                                           const float* residual, int res_h, int res_w, float* out,
                                                           int n, cudaStream_t stream);

// 3×3 convolution with bias and ReLU to post_channels, 1×1 convolution to RGB, optional signed
// power, written as out_h rows of out_w interleaved RGB pixels, out_pitch_bytes apart; `in` is
// the 6-channel NHWC [n, h, w, 6] concatenation (n = 1).
ORVANE_GPUKERNELKIT_API void FusedPostOutputNhwcToHwc(const float* in, int n, int h, int w, float* out,
                                                      std::size_t out_pitch_bytes, int out_h, int out_w,
                                                      const FusedPostOutputParams& params, cudaStream_t stream);
// Host re-layout of trained [3, c] output weights into [c, 3].
ORVANE_GPUKERNELKIT_API void PrepackOutputWeightsCio(const float* src, int c, float* dst);

}  // namespace orvane::cuda::nn
