#include "conv_transpose2d_kernels.h"

#include "kernel_launch.h"

namespace orvane::cuda::nn {
namespace {

// Input index along one axis that tap k reaches output position `pos` from, or −1.
__host__ __device__ __forceinline__ int TransposedSource(int pos, int pad, int k, int dilation, int stride, int in) {
  const int t = pos + pad - k * dilation;
  if (t < 0 || t % stride != 0) return -1;
  const int source = t / stride;
  return source < in ? source : -1;
}

__global__ void ConvTranspose2dDirectKernel(const float* in, const float* weight, const float* bias, float* out, int n,
                                            int cin, int cout, int hin, int win, int ho, int wo, int kernel_h,
                                            int kernel_w, int stride_h, int stride_w, int pad_h, int pad_w,
                                            int dilation, int groups, bool has_bias) {
  const int cin_g = cin / groups, cout_g = cout / groups;
  const std::int64_t total = static_cast<std::int64_t>(n) * cout * ho * wo;
  for (std::int64_t index = GridStrideBegin(); index < total; index += GridStrideStep()) {
    const int x = static_cast<int>(index % wo);
    const int y = static_cast<int>((index / wo) % ho);
    const int o = static_cast<int>((index / (static_cast<std::int64_t>(wo) * ho)) % cout);
    const std::int64_t b = index / (static_cast<std::int64_t>(wo) * ho * cout);
    const int g = o / cout_g;
    const int o_in_group = o - g * cout_g;
    float acc = 0.0f;
    for (int i = g * cin_g; i < (g + 1) * cin_g; ++i)
      for (int ky = 0; ky < kernel_h; ++ky) {
        const int iy = TransposedSource(y, pad_h, ky, dilation, stride_h, hin);
        if (iy < 0) continue;
        for (int kx = 0; kx < kernel_w; ++kx) {
          const int ix = TransposedSource(x, pad_w, kx, dilation, stride_w, win);
          if (ix < 0) continue;
          acc =
              fmaf(in[((b * cin + i) * hin + iy) * win + ix],
                   weight[((static_cast<std::int64_t>(i) * cout_g + o_in_group) * kernel_h + ky) * kernel_w + kx], acc);
        }
      }
    out[index] = has_bias ? acc + bias[o] : acc;
  }
}
ORVANE_CUDA_KERNEL(ConvTranspose2dDirectKernel);

// 12 packed channels, 3 groups of 4, 2×2 stride 2: each output colour combines its group's four
// channels with the kernel tap of the pixel's place in its 2×2 cell.
__global__ void ConvTransposeUnpackMosaickKernel(const float* in, const float* weight, const float* bias, float* out,
                                                 int n, int hin, int win, int ho, int wo, bool has_bias) {
  const std::int64_t total = static_cast<std::int64_t>(n) * 3 * ho * wo;
  for (std::int64_t index = GridStrideBegin(); index < total; index += GridStrideStep()) {
    const int x = static_cast<int>(index % wo);
    const int y = static_cast<int>((index / wo) % ho);
    const int o = static_cast<int>((index / (static_cast<std::int64_t>(wo) * ho)) % 3);
    const std::int64_t b = index / (static_cast<std::int64_t>(wo) * ho * 3);
    float acc = 0.0f;
    if (y / 2 < hin && x / 2 < win) {
      const int tap = (y % 2) * 2 + x % 2;
      for (int j = 0; j < 4; ++j) {
        const int c = 4 * o + j;
        acc = fmaf(in[((b * 12 + c) * hin + y / 2) * win + x / 2], weight[c * 4 + tap], acc);
      }
    }
    out[index] = has_bias ? acc + bias[o] : acc;
  }
}
ORVANE_CUDA_KERNEL(ConvTransposeUnpackMosaickKernel);

}  // namespace

void LaunchConvTranspose2dDirect(const ConvTranspose2dArgs& a, cudaStream_t stream) {
  LaunchOverElements("ConvTranspose2dDirectKernel launch", ConvTranspose2dDirectKernel,
                     static_cast<std::int64_t>(a.n) * a.cout * a.ho * a.wo, stream, a.in, a.weight, a.bias, a.out, a.n,
                     a.cin, a.cout, a.hin, a.win, a.ho, a.wo, a.kernel_h, a.kernel_w, a.stride_h, a.stride_w, a.pad_h,
                     a.pad_w, a.dilation, a.groups, a.bias != nullptr);
}

void LaunchConvTransposeUnpackMosaic(const ConvTranspose2dArgs& a, cudaStream_t stream) {
  LaunchOverElements("ConvTransposeUnpackMosaickKernel launch", ConvTransposeUnpackMosaickKernel,
                     static_cast<std::int64_t>(a.n) * a.cout * a.ho * a.wo, stream, a.in, a.weight, a.bias, a.out, a.n,
                     a.hin, a.win, a.ho, a.wo, a.bias != nullptr);
}

}  // namespace orvane::cuda::nn
