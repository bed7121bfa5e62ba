// Centred spatial crops of NCHW tensors.
#include <orvane/cuda/nn/cuda_check.h>
#include <orvane/cuda/nn/layout_ops.h>

#include "layout_kernels.h"
#include "tensor_checks.h"

namespace orvane::cuda::nn {

// An odd margin rounds down: cropping 7 rows to 4 gives offset (7 - 4) / 2 = 1, with 2 rows
// dropped at the bottom. Equal sizes give offset 0, and a target larger than the source throws, so
// offsets are never negative.
CenterCropOffsets ComputeCenterCropOffsets(int src_h, int src_w, int dst_h, int dst_w) {
  Require(src_h >= 0 && src_w >= 0 && dst_h >= 0 && dst_w >= 0, "ComputeCenterCropOffsets: negative size");
  Require(dst_h <= src_h && dst_w <= src_w, "ComputeCenterCropOffsets: target exceeds source spatial size");
  // The extra pixel of an odd difference stays on the far side.
  return CenterCropOffsets{(src_h - dst_h) / 2, (src_w - dst_w) / 2, src_h, src_w, dst_h, dst_w};
}

// Copies the crop into `out`, which the caller must have shaped to the target beforehand; a size
// of zero passes the checks and returns before any copy or launch.
void CenterCropSpatial(const DeviceTensor& in, DeviceTensor& out, int target_h, int target_w, cudaStream_t stream) {
  RequireRank4(in, "CenterCropSpatial");
  Require(out.rank == 4 && out.data != nullptr, "CenterCropSpatial: out must be rank-4 with valid data");
  Require(out.IsContiguous(), "CenterCropSpatial: out must be contiguous");
  const Nchw si = ReadNchw(in), so = ReadNchw(out);
  const CenterCropOffsets offsets = ComputeCenterCropOffsets(si.h, si.w, target_h, target_w);
  Require(so.n == si.n && so.c == si.c && so.h == target_h && so.w == target_w,
          "CenterCropSpatial: out shape must be [N, C, target_h, target_w]");
  if (out.Numel() == 0) return;
  // Equal sizes mean both offsets are 0, so for a dense input the crop is the whole buffer and one
  // copy does it. An input with gaps between rows or planes must still go through the kernel,
  // which is given its strides.
  if (target_h == si.h && target_w == si.w && in.IsContiguous()) {
    const std::size_t bytes = static_cast<std::size_t>(out.Numel()) * sizeof(float);
    if (stream != nullptr)
      CheckCuda(cudaMemcpyAsync(out.data, in.data, bytes, cudaMemcpyDeviceToDevice, stream),
                "CenterCropSpatial identity D2D async");
    else
      CheckCuda(cudaMemcpy(out.data, in.data, bytes, cudaMemcpyDeviceToDevice), "CenterCropSpatial identity D2D");
    return;
  }
  LaunchCenterCrop(in.data, out.data, si.n, si.c, target_h, target_w, offsets.offset_y, offsets.offset_x,
                   Strides4{in.strides[0], in.strides[1], in.strides[2], in.strides[3]}, stream);
}

void CenterCropLike(const DeviceTensor& in, const DeviceTensor& spatial_ref, DeviceTensor& out, cudaStream_t stream) {
  RequireRank4(spatial_ref, "CenterCropLike spatial_ref");
  CenterCropSpatial(in, out, static_cast<int>(spatial_ref.shape[2]), static_cast<int>(spatial_ref.shape[3]), stream);
}

// Makes the crop without copying: the result points into the memory of `in` and is usable only
// while that memory lives.
DeviceTensor CenterCropSpatialView(const DeviceTensor& in, int target_h, int target_w) {
  RequireRank4(in, "CenterCropSpatialView");
  const Nchw si = ReadNchw(in);
  const CenterCropOffsets offsets = ComputeCenterCropOffsets(si.h, si.w, target_h, target_w);
  DeviceTensor view = in;
  // Moves the start by whole rows and pixels using the source's own strides, which the view keeps.
  // For a dense [1, 3, 6, 8] input cropped to 4×4 the offsets are 1 and 2, so the view starts 1·8
  // + 2 = 10 floats in and still steps 8 floats per row.
  view.data = in.data + offsets.offset_y * in.strides[2] + offsets.offset_x * in.strides[3];
  view.shape[2] = target_h;
  view.shape[3] = target_w;
  return view;
}

}  // namespace orvane::cuda::nn
