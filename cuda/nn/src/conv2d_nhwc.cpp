// The 24-channel NHWC 3×3 convolution and its weight re-layout.
#include <orvane/cuda/nn/conv2d.h>

#include "conv2d_nhwc_kernels.h"
#include "tensor_checks.h"

namespace orvane::cuda::nn {
namespace {
constexpr int kTrunkChannels = 24;
}

// Takes raw pointers, so the buffer sizes are the caller's responsibility. Height and width above
// 2 leave room for at least one whole 3×3 window.
void Conv2d3x3NhwcBiasRelu(const float* in, float* out, const float* weight, const float* bias, int n, int h, int w,
                           int c, cudaStream_t stream) {
  Require(in != nullptr && out != nullptr && weight != nullptr && bias != nullptr && n > 0 && h > 2 && w > 2 &&
              c == kTrunkChannels,
          "Conv2d3x3NhwcBiasRelu: expected valid C=24 NHWC tensors");
  LaunchConv2d3x3Nhwc24(in, out, weight, bias, n, h, w, stream);
}

// Turns [out, in, 9] into [in, 9, out], so the 24 output weights of one input channel and tap lie
// side by side. For o = 2, i = 1, k = 4 the value moves from index 445 to 314. Both arrays hold
// 24·24·9 = 5184 floats and must not overlap.
void TransformConv2d3x3WeightsNhwc(const float* src, int in_channels, int out_channels, float* dst) {
  Require(src != nullptr && dst != nullptr && in_channels == out_channels && in_channels == kTrunkChannels,
          "TransformConv2d3x3WeightsNhwc: expected a C=24 square trunk");
  for (int o = 0; o < kTrunkChannels; ++o)
    for (int i = 0; i < kTrunkChannels; ++i)
      for (int k = 0; k < 9; ++k) dst[(i * 9 + k) * kTrunkChannels + o] = src[(o * kTrunkChannels + i) * 9 + k];
}

}  // namespace orvane::cuda::nn
