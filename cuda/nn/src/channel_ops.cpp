// Channel concatenation, slicing and splitting of NCHW tensors.
#include <orvane/cuda/nn/cuda_check.h>
#include <orvane/cuda/nn/layout_ops.h>

#include "layout_kernels.h"
#include "tensor_checks.h"

namespace orvane::cuda::nn {
namespace {

Strides4 StridesOf(const DeviceTensor& t) { return Strides4{t.strides[0], t.strides[1], t.strides[2], t.strides[3]}; }

// `label` names the operand in the message, so a failure tells whether `a`, `b` or `out` was at
// fault.
void RequireConcatOperand(const DeviceTensor& t, const std::string& label) {
  Require(t.rank == 4, "ConcatChannels: " + label + " must be rank-4 NCHW");
  Require(t.data != nullptr, "ConcatChannels: " + label + " has null data");
}

// Rank, data and channel-range checks of the slicing functions, under their name.
void RequireSliceInput(const DeviceTensor& in, int begin, int count, const std::string& name) {
  Require(in.rank == 4, name + ": input must be rank-4 NCHW");
  Require(in.data != nullptr, name + ": null data");
  const int channels = static_cast<int>(in.shape[1]);
  // The sum is taken in 64 bits because begin + count could overflow an int and slip past the
  // comparison. A count of 0 is accepted, even with begin equal to the channel count.
  Require(begin >= 0 && count >= 0 && std::int64_t{begin} + count <= channels, name + ": channel range out of bounds");
}

void RequireSplitInput(const DeviceTensor& in, int first_channels, const std::string& name) {
  Require(in.rank == 4, name + ": input must be rank-4 NCHW");
  Require(in.data != nullptr, name + ": null data");
  // Both ends of the range are allowed; 0 or the full channel count leaves one half with no
  // channels.
  Require(first_channels >= 0 && first_channels <= static_cast<int>(in.shape[1]),
          name + ": first_channels out of range");
}

// A device-to-device copy: asynchronous on a stream, synchronous on the default stream.
void CopyFloats(float* dst, const float* src, std::int64_t count, cudaStream_t stream, const char* async_what,
                const char* sync_what) {
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(float);
  if (stream != nullptr)
    CheckCuda(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToDevice, stream), async_what);
  else
    CheckCuda(cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToDevice), sync_what);
}

}  // namespace

// Writes the channels of `a` followed by those of `b` for each image. The inputs may be strided,
// but `out` must be dense and already have Ca + Cb channels.
void ConcatChannels(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out, cudaStream_t stream) {
  RequireConcatOperand(a, "a");
  RequireConcatOperand(b, "b");
  RequireConcatOperand(out, "out");
  Require(out.IsContiguous(), "ConcatChannels: output must be contiguous NCHW");
  const Nchw sa = ReadNchw(a), sb = ReadNchw(b), so = ReadNchw(out);
  Require(sa.n == sb.n, "ConcatChannels: batch size mismatch");
  Require(sa.h == sb.h && sa.w == sb.w, "ConcatChannels: spatial size mismatch");
  Require(so.n == sa.n && so.c == sa.c + sb.c && so.h == sa.h && so.w == sa.w,
          "ConcatChannels: output shape must be [N, Ca+Cb, H, W]");
  Require(sa.c >= 0 && sb.c >= 0 && sa.h >= 0 && sa.w >= 0, "ConcatChannels: negative dimensions");
  if (out.Numel() == 0) return;
  // With both inputs dense, a plane is just H·W consecutive floats, so the kernel is given a plane
  // length and no strides. One strided input is enough to send both through the strided kernel.
  if (a.IsContiguous() && b.IsContiguous()) {
    LaunchConcatChannelsContiguous(a.data, b.data, out.data, sa.n, sa.c, sb.c, std::int64_t{sa.h} * sa.w, stream);
    return;
  }
  LaunchConcatChannelsStrided(a.data, b.data, out.data, sa.n, sa.c, sb.c, sa.h, sa.w, StridesOf(a), StridesOf(b),
                              stream);
}

// Copies channels [begin, begin + count) into a dense `out` that the caller has already shaped;
// SliceChannelsView is the variant that shares memory instead.
void SliceChannels(const DeviceTensor& in, DeviceTensor& out, int begin, int count, cudaStream_t stream) {
  RequireSliceInput(in, begin, count, "SliceChannels");
  Require(out.rank == 4 && out.data != nullptr, "SliceChannels: out must be rank-4 with valid data");
  Require(out.IsContiguous(), "SliceChannels: out must be contiguous");
  const Nchw si = ReadNchw(in), so = ReadNchw(out);
  Require(so.n == si.n && so.c == count && so.h == si.h && so.w == si.w,
          "SliceChannels: out shape must be [N, channel_count, H, W]");
  if (out.Numel() == 0) return;
  // The plain copies below assume that the selected channels lie back to back, which holds only
  // for a dense input.
  if (!in.IsContiguous()) {
    LaunchSliceChannels(in.data, out.data, si.n, count, si.h, si.w, begin, StridesOf(in), stream);
    return;
  }
  const std::int64_t hw = std::int64_t{si.h} * si.w;
  // In a single dense image the selected channels form one run. For 4×5 planes, begin 3 and count
  // 2, it copies 40 floats starting at float 60.
  if (si.n == 1) {
    CopyFloats(out.data, in.data + begin * hw, count * hw, stream, "SliceChannels D2D memcpyAsync",
               "SliceChannels D2D memcpy");
    return;
  }
  // In a batch the unselected channels separate the runs of successive images, so each image needs
  // its own copy. With 8 channels, 4×5 planes, begin 3 and count 2, image 1 is read from float (8
  // + 3)·20 = 220 and written at float 40.
  for (int n = 0; n < si.n; ++n)
    CopyFloats(out.data + n * count * hw, in.data + (std::int64_t{n} * si.c + begin) * hw, count * hw, stream,
               "SliceChannels batch D2D async", "SliceChannels batch D2D");
}

// Narrows the tensor without copying, so the result shares the memory of `in` and must not outlive
// it. Only the start and the channel count change: the batch stride still spans all the input's
// channels, which keeps later images reachable but leaves gaps in the view when N > 1 and channels
// were dropped.
DeviceTensor SliceChannelsView(const DeviceTensor& in, int begin, int count) {
  RequireSliceInput(in, begin, count, "SliceChannelsView");
  Require(in.IsContiguous(), "SliceChannelsView: input must be contiguous NCHW (use SliceChannels to copy)");
  DeviceTensor view = in;
  view.data = in.data + begin * in.shape[2] * in.shape[3];
  view.shape[1] = count;
  return view;
}

// Has two outcomes the caller must tell apart. For a dense input with `prefer_view` set, `first`
// and `second` are overwritten with views into `in`, and buffers they pointed to are neither
// written nor freed. Otherwise the channels are copied into the buffers they already describe.
void SplitChannels(const DeviceTensor& in, DeviceTensor& first, DeviceTensor& second, int first_channels,
                   cudaStream_t stream, bool prefer_view) {
  RequireSplitInput(in, first_channels, "SplitChannels");
  const int channels = static_cast<int>(in.shape[1]);
  if (prefer_view && in.IsContiguous()) {
    first = SliceChannelsView(in, 0, first_channels);
    second = SliceChannelsView(in, first_channels, channels - first_channels);
    return;
  }
  // Tested before either copy, so a missing second buffer is found while the first is still
  // untouched. Strided inputs come here even when a view was preferred.
  Require(first.data != nullptr && second.data != nullptr,
          "SplitChannels: first/second must be pre-allocated when prefer_view is false or input is non-contiguous");
  SliceChannels(in, first, 0, first_channels, stream);
  SliceChannels(in, second, first_channels, channels - first_channels, stream);
}

// Has no fallback to copying: a strided input throws in SliceChannelsView.
std::pair<DeviceTensor, DeviceTensor> SplitChannelsView(const DeviceTensor& in, int first_channels) {
  RequireSplitInput(in, first_channels, "SplitChannelsView");
  const int channels = static_cast<int>(in.shape[1]);
  return {SliceChannelsView(in, 0, first_channels), SliceChannelsView(in, first_channels, channels - first_channels)};
}

}  // namespace orvane::cuda::nn
