/*
 * Declares the launchers that start the demosaic tail's GPU work on a given stream. Callers check
 * the arguments first and hand over derived values: a pixel count, crop offsets and a row pitch in
 * floats.
 */
#pragma once

#include <orvane/cuda/nn/tail_ops.h>

#include <cstdint>

namespace orvane::cuda::nn {

// Launchers of the demosaic tail kernels (validated arguments).
void LaunchResidual1x1Nhwc(const float* in, float* out, const float* weight_io, const float* bias, int c,
                           std::int64_t pixels, cudaStream_t stream);
// The offsets are margins in mosaic pixels, not in residual pixels.
void LaunchUnpackCropConcatNhwc(const float* mosaic, int mosaic_h, int mosaic_w, const float* residual, int res_h,
                                int res_w, float* out, int n, int offset_y, int offset_x, cudaStream_t stream);
void LaunchFusedPostOutput(const float* in, int h, int w, float* out, std::size_t out_pitch_floats, int out_h,
                           int out_w, int offset_y, int offset_x, const FusedPostOutputParams& params,
                           cudaStream_t stream);

}  // namespace orvane::cuda::nn
