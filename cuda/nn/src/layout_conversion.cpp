// Conversion between interleaved (HWC / NHWC) and planar (NCHW) layouts, for tensors and for
// OpenCV GPU matrices.
#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/cuda/nn/cuda_check.h>
#include <orvane/cuda/nn/layout_ops.h>

#include "layout_kernels.h"
#include "tensor_checks.h"

namespace orvane::cuda::nn {
namespace {

// OpenCV's own limit on channels per matrix element; the type code has no room for a larger count.
constexpr int kMaxGpuMatChannels = 512;

// A rank-3 or rank-4 tensor read as four 32-bit extents with their strides; rank 3 reads as one
// image (first extent 1, first stride 0).
struct Layout4 {
  int d0, d1, d2, d3;
  Strides4 strides;
  float* data;
};

// The rank is checked first because it becomes the index offset o: 1 for rank 4, 0 for rank 3. A
// [3,4,5] tensor thus reads as extents 1, 3, 4, 5 with strides 0, s0, s1, s2. The data pointer
// must be set even when an extent is zero.
Layout4 ParseRank3Or4(const DeviceTensor& t, const char* rank_text, const char* null_text) {
  Require(t.rank == 3 || t.rank == 4, rank_text);
  Require(t.data != nullptr, null_text);
  const int o = t.rank - 3;
  return Layout4{o ? static_cast<int>(t.shape[0]) : 1,
                 static_cast<int>(t.shape[o]),
                 static_cast<int>(t.shape[o + 1]),
                 static_cast<int>(t.shape[o + 2]),
                 Strides4{o ? t.strides[0] : 0, t.strides[o], t.strides[o + 1], t.strides[o + 2]},
                 t.data};
}

// n, h, w, c
struct HwcLayout {
  // Same positions as Layout4 with the axes named; the parser copies by position, so the order
  // here must stay that of the tensor's dimensions. NchwLayout follows the same rule.
  int n, h, w, c;
  Strides4 strides;
  float* data;
};

// n, c, h, w
struct NchwLayout {
  int n, c, h, w;
  Strides4 strides;
  float* data;
};

HwcLayout ParseHwc(const DeviceTensor& t) {
  const Layout4 l = ParseRank3Or4(t, "PackHwcToNchw: HWC tensor must be rank-3 [H,W,C] or rank-4 [N,H,W,C]",
                                  "PackHwcToNchw: null HWC data");
  return HwcLayout{l.d0, l.d1, l.d2, l.d3, l.strides, l.data};
}

NchwLayout ParseNchw(const DeviceTensor& t) {
  const Layout4 l =
      ParseRank3Or4(t, "layout: NCHW tensor must be rank-3 [C,H,W] or rank-4 [N,C,H,W]", "layout: null NCHW data");
  return NchwLayout{l.d0, l.d1, l.d2, l.d3, l.strides, l.data};
}

// Compares by axis name since the two orders differ. Ranks may differ too: an HWC [4,5,3] matches
// an NCHW [1,3,4,5], both having n = 1.
bool SameSizes(const HwcLayout& hwc, const NchwLayout& nchw) {
  return hwc.n == nchw.n && hwc.c == nchw.c && hwc.h == nchw.h && hwc.w == nchw.w;
}

std::int64_t Count(const NchwLayout& l) { return std::int64_t{l.n} * l.c * l.h * l.w; }

}  // namespace

// The source may have any strides and they go to the kernel. The launcher takes no strides for the
// output, which is why that one must be contiguous.
void PackHwcToNchw(const DeviceTensor& hwc, DeviceTensor& nchw, cudaStream_t stream) {
  const HwcLayout src = ParseHwc(hwc);
  Require(nchw.IsContiguous(), "PackHwcToNchw: NCHW output must be contiguous");
  const NchwLayout dst = ParseNchw(nchw);
  Require(SameSizes(src, dst), "PackHwcToNchw: NCHW shape must be [N,C,H,W] matching HWC");
  // Tested after all the checks, so a wrong shape is reported even when there is nothing to
  // convert.
  if (Count(dst) == 0) return;
  LaunchPackHwcToNchw(src.data, dst.data, dst.n, dst.c, dst.h, dst.w, src.strides, stream);
}

// The mirror of the packing: here the NCHW side may be strided and the HWC side must be
// contiguous.
void UnpackNchwToHwc(const DeviceTensor& nchw, DeviceTensor& hwc, cudaStream_t stream) {
  const NchwLayout src = ParseNchw(nchw);
  Require(hwc.IsContiguous(), "UnpackNchwToHwc: HWC output must be contiguous");
  const HwcLayout dst = ParseHwc(hwc);
  Require(SameSizes(dst, src), "UnpackNchwToHwc: HWC shape must match NCHW spatial/channels");
  if (Count(src) == 0) return;
  LaunchUnpackNchwToHwc(src.data, dst.data, src.n, src.c, src.h, src.w, src.strides, stream);
}

// An empty matrix is settled before its type or the tensor's rank is looked at: it is accepted if
// the tensor holds no elements, and then nothing is launched.
void PackHwcToNchw(const cv::cuda::GpuMat& hwc, DeviceTensor& nchw, cudaStream_t stream) {
  if (hwc.empty()) {
    Require(nchw.Numel() == 0, "PackHwcToNchw(GpuMat): empty input but non-empty NCHW");
    return;
  }
  Require(hwc.depth() == CV_32F, "PackHwcToNchw(GpuMat): only CV_32F is supported");
  RequireGpuMatFits(hwc, "PackHwcToNchw(GpuMat): width, height and step do not fit its buffer");
  Require(nchw.data != nullptr && nchw.IsContiguous(),
          "PackHwcToNchw(GpuMat): NCHW must be contiguous with valid data");
  const int channels = hwc.channels();
  // Index of the channel extent, skipping the leading 1 of a rank-4 tensor. It is used as an index
  // only once the next check has limited the rank to 3 or 4.
  const int o = nchw.rank - 3;
  Require((nchw.rank == 4 && nchw.shape[0] == 1) || nchw.rank == 3,
          "PackHwcToNchw(GpuMat): NCHW shape must be [1,C,H,W] or [C,H,W]");
  Require(nchw.shape[o] == channels && nchw.shape[o + 1] == hwc.rows && nchw.shape[o + 2] == hwc.cols,
          "PackHwcToNchw(GpuMat): NCHW shape must be [1,C,H,W] or [C,H,W]");
  if (std::int64_t{hwc.rows} * hwc.cols * channels == 0) return;
  // The matrix step is the distance between rows in bytes, so padded rows are read correctly; the
  // tensor side is dense.
  LaunchPackGpuMatHwcToNchw(hwc.data, nchw.data, channels, hwc.rows, hwc.cols, hwc.step, stream);
}

void PackHwcToNchw(const cv::cuda::GpuMat& hwc, DeviceTensor& nchw, cv::cuda::Stream* stream) {
  PackHwcToNchw(hwc, nchw, GetCudaStream(stream));
}

// Creates the matrix to fit the tensor, so the caller need not size it. The matrix is set up
// before the test for zero elements, and contiguity is required only when there is something to
// copy.
void UnpackNchwToHwc(const DeviceTensor& nchw, cv::cuda::GpuMat& hwc, cudaStream_t stream) {
  const NchwLayout src = ParseNchw(nchw);
  Require(src.n == 1, "UnpackNchwToHwc(GpuMat): only N=1 is supported");
  // Has to precede CV_32FC, which packs the channel count into the bits of the matrix type.
  Require(src.c >= 1 && src.c <= kMaxGpuMatChannels, "UnpackNchwToHwc(GpuMat): invalid channel count");
  // A reused matrix whose header does not fit its buffer is replaced, never written through.
  CreateGpuMat(hwc, src.h, src.w, CV_32FC(src.c), stream, "UnpackNchwToHwc(GpuMat)");
  if (Count(src) == 0) return;
  Require(nchw.IsContiguous(), "UnpackNchwToHwc(GpuMat): NCHW input must be contiguous");
  LaunchUnpackNchwToGpuMatHwc(src.data, hwc.data, src.c, src.h, src.w, hwc.step, stream);
}

void UnpackNchwToHwc(const DeviceTensor& nchw, cv::cuda::GpuMat& hwc, cv::cuda::Stream* stream) {
  UnpackNchwToHwc(nchw, hwc, GetCudaStream(stream));
}

}  // namespace orvane::cuda::nn
