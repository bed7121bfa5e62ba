/*
 * Most operations here fill an output passed by reference and take a stream. The View forms take
 * neither and return DeviceTensor descriptors, which own no memory, so whatever they point at must
 * outlive them.
 */
#pragma once

// Channel slicing, splitting and concatenation, centred spatial crops, and conversion between
// interleaved (HWC / NHWC) and planar (NCHW) layouts, on tensors or OpenCV GPU matrices.
// Operations enqueue on `stream` (null: the legacy default stream); failures throw
// std::runtime_error.
#include <orvane/cuda/nn/device_tensor.h>
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>
#include <orvane/cuda/nn/opencv_cuda_fwd.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <utility>

namespace orvane::cuda::nn {

// Placement of a centred crop along with the sizes it belongs to: a window 6 rows high centred in
// 10 rows starts at row 2. The fields are 32-bit, while DeviceTensor extents are 64-bit.
struct CenterCropOffsets {
  std::int32_t offset_y = 0;
  std::int32_t offset_x = 0;
  std::int32_t src_h = 0;
  std::int32_t src_w = 0;
  std::int32_t dst_h = 0;
  std::int32_t dst_w = 0;
};

// `out` is a non-owning descriptor, so the owner of its memory must keep it, and the inputs, alive
// until the work queued on `stream` has run.
ORVANE_GPUKERNELKIT_API void ConcatChannels(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out,
                                            cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void SliceChannels(const DeviceTensor& in, DeviceTensor& out, int begin, int count,
                                           cudaStream_t stream);
// A slice over the same memory keeps the input's strides, so it need not be contiguous. Three
// channels of a dense [2, 8, 4, 4] tensor keep a batch stride of 128 elements where a dense layout
// needs 48.
ORVANE_GPUKERNELKIT_API DeviceTensor SliceChannelsView(const DeviceTensor& in, int begin, int count);
ORVANE_GPUKERNELKIT_API void SplitChannels(const DeviceTensor& in, DeviceTensor& first, DeviceTensor& second,
                                           int first_channels, cudaStream_t stream, bool prefer_view);
ORVANE_GPUKERNELKIT_API std::pair<DeviceTensor, DeviceTensor> SplitChannelsView(const DeviceTensor& in,
                                                                                int first_channels);

ORVANE_GPUKERNELKIT_API CenterCropOffsets ComputeCenterCropOffsets(int src_h, int src_w, int dst_h, int dst_w);
ORVANE_GPUKERNELKIT_API void CenterCropSpatial(const DeviceTensor& in, DeviceTensor& out, int target_h, int target_w,
                                               cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void CenterCropLike(const DeviceTensor& in, const DeviceTensor& spatial_ref, DeviceTensor& out,
                                            cudaStream_t stream);
ORVANE_GPUKERNELKIT_API DeviceTensor CenterCropSpatialView(const DeviceTensor& in, int target_h, int target_w);

ORVANE_GPUKERNELKIT_API void PackHwcToNchw(const DeviceTensor& hwc, DeviceTensor& nchw, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void UnpackNchwToHwc(const DeviceTensor& nchw, DeviceTensor& hwc, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void PackHwcToNchw(const cv::cuda::GpuMat& hwc, DeviceTensor& nchw, cudaStream_t stream);
// Both stream parameters of the GpuMat overloads are pointers, so a bare `nullptr` is ambiguous; a
// caller wanting the default stream must pass a typed null.
ORVANE_GPUKERNELKIT_API void PackHwcToNchw(const cv::cuda::GpuMat& hwc, DeviceTensor& nchw, cv::cuda::Stream* stream);
ORVANE_GPUKERNELKIT_API void UnpackNchwToHwc(const DeviceTensor& nchw, cv::cuda::GpuMat& hwc, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void UnpackNchwToHwc(const DeviceTensor& nchw, cv::cuda::GpuMat& hwc, cv::cuda::Stream* stream);

}  // namespace orvane::cuda::nn
