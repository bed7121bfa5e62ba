/*
 * Gives convolution tests a slow but simple host result to compare kernels against. ConvShape
 * derives the output extents, and ReferenceConv2d walks an NCHW input and an o, i, ky, kx weight
 * to fill an NCHW output of that size. For kernels that work on NHWC data, the two converters
 * reorder the input before the reference runs and the result after it; they undo each other when
 * given the same extents.
 */
#pragma once

// Convolution references computed on the host from the textbook formula, in double precision.
#include <cstdint>
#include <vector>

namespace gpukernelkit_test {

struct ConvShape {
  int n, cin, h, w, cout, kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, dilation;
  // The division truncates, so a last partial stride yields no output row. With kernel 3, stride
  // 2, padding 1 and dilation 1, h = 5 gives 4 / 2 + 1 = 3, and h = 6 gives 5 / 2 + 1 = 3 as well.
  int Ho() const { return (h + 2 * pad_h - dilation * (kernel_h - 1) - 1) / stride_h + 1; }
  int Wo() const { return (w + 2 * pad_w - dilation * (kernel_w - 1) - 1) / stride_w + 1; }
};

// out[n, o, y, x] = Σ in[n, i, y·s − p + k·d, ...] · weight[o, i, ky, kx] (+ bias[o]) (then ReLU);
// outside the image contributes 0.
inline std::vector<float> ReferenceConv2d(const ConvShape& s, const std::vector<float>& in,
                                          const std::vector<float>& weight, const std::vector<float>* bias, bool relu) {
  const int ho = s.Ho(), wo = s.Wo();
  std::vector<float> out(static_cast<std::size_t>(s.n) * s.cout * ho * wo);
  std::size_t index = 0;
  for (int b = 0; b < s.n; ++b)
    for (int o = 0; o < s.cout; ++o)
      for (int y = 0; y < ho; ++y)
        for (int x = 0; x < wo; ++x) {
          double acc = bias ? (*bias)[o] : 0.0;
          for (int i = 0; i < s.cin; ++i)
            for (int ky = 0; ky < s.kernel_h; ++ky)
              for (int kx = 0; kx < s.kernel_w; ++kx) {
                const int iy = y * s.stride_h - s.pad_h + ky * s.dilation;
                const int ix = x * s.stride_w - s.pad_w + kx * s.dilation;
                if (iy < 0 || iy >= s.h || ix < 0 || ix >= s.w) continue;
                acc += double(in[((static_cast<std::size_t>(b) * s.cin + i) * s.h + iy) * s.w + ix]) *
                       weight[((static_cast<std::size_t>(o) * s.cin + i) * s.kernel_h + ky) * s.kernel_w + kx];
              }
          // The running index matches the output layout only while the loops stay in the order b,
          // o, y, x.
          out[index++] = static_cast<float>(relu && acc < 0.0 ? 0.0 : acc);
        }
  return out;
}

// NHWC ↔ NCHW for references of the NHWC kernels.
inline std::vector<float> NhwcToNchw(const std::vector<float>& nhwc, int n, int h, int w, int c) {
  std::vector<float> out(nhwc.size());
  for (int b = 0; b < n; ++b)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < c; ++ch)
          out[((static_cast<std::size_t>(b) * c + ch) * h + y) * w + x] =
              nhwc[((static_cast<std::size_t>(b) * h + y) * w + x) * c + ch];
  return out;
}

inline std::vector<float> NchwToNhwc(const std::vector<float>& nchw, int n, int c, int h, int w) {
  std::vector<float> out(nchw.size());
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < c; ++ch)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          out[((static_cast<std::size_t>(b) * h + y) * w + x) * c + ch] =
              nchw[((static_cast<std::size_t>(b) * c + ch) * h + y) * w + x];
  return out;
}

}  // namespace gpukernelkit_test
