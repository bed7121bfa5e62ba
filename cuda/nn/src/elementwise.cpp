/*
 * Applies ReLU and element-wise multiplication on the GPU, checking the arguments on the host
 * before a kernel is launched. Tensor overloads use a flat kernel when all operands are
 * contiguous, and otherwise pack shape and strides into a struct for a strided kernel. The ReLU
 * for matrices chooses in the same way between a flat and a row-pitched kernel. In-place forms
 * pass one operand as both input and output, so they go through the same checks.
 */
#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/cuda/nn/elementwise.h>

#include "elementwise_kernels.h"

#include <stdexcept>

namespace orvane::cuda::nn {
namespace {

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

// Loops over the rank of `a` alone, so callers must compare the ranks first.
bool SameExtents(const DeviceTensor& a, const DeviceTensor& b) {
  for (int i = 0; i < a.rank; ++i)
    if (a.shape[i] != b.shape[i]) return false;
  return true;
}

void CheckMulShapes(const DeviceTensor& first, const DeviceTensor& other) {
  if (first.rank != other.rank) Fail("Mul: rank mismatch");
  if (!SameExtents(first, other)) Fail("Mul: shape mismatch");
}

template <class Meta>
void FillShape(Meta& meta, const DeviceTensor& t) {
  meta.rank = t.rank;
  for (int i = 0; i < t.rank; ++i) meta.shape[i] = t.shape[i];
}

void CopyStrides(std::int64_t* dst, const DeviceTensor& t) {
  for (int i = 0; i < t.rank; ++i) dst[i] = t.strides[i];
}

}  // namespace

// The count is tested before the pointers, so null pointers are accepted when there is nothing to
// process.
void Relu(const float* in, float* out, std::int64_t n, cudaStream_t stream) {
  if (n < 0) Fail("Relu: negative element count");
  if (n == 0) return;
  if (in == nullptr || out == nullptr) Fail("Relu: null device pointer");
  LaunchReluContiguous(in, out, n, stream);
}

void ReluInplace(float* data, std::int64_t n, cudaStream_t stream) { Relu(data, data, n, stream); }

void Relu(const DeviceTensor& in, DeviceTensor& out, cudaStream_t stream) {
  // Unlike the raw-pointer overload, this one rejects null data even for a tensor with no
  // elements.
  if (in.data == nullptr || out.data == nullptr) Fail("Relu: null DeviceTensor data");
  if (in.rank != out.rank) Fail("Relu: input/output rank mismatch");
  if (!SameExtents(in, out)) Fail("Relu: input/output shape mismatch");
  const std::int64_t n = in.Numel();
  if (n == 0) return;
  if (in.IsContiguous() && out.IsContiguous()) {
    LaunchReluContiguous(in.data, out.data, n, stream);
    return;
  }
  // One shape serves both tensors, as their extents were found equal; only the strides differ.
  StridedReluMeta meta{};
  FillShape(meta, in);
  CopyStrides(meta.in_strides, in);
  CopyStrides(meta.out_strides, out);
  LaunchReluStrided(in.data, out.data, n, meta, stream);
}

void ReluInplace(DeviceTensor& data, cudaStream_t stream) {
  if (data.data == nullptr) Fail("Relu: null DeviceTensor data");
  Relu(data, data, stream);
}

void Relu(const cv::cuda::GpuMat& in, cv::cuda::GpuMat& out, cv::cuda::Stream* stream) {
  const cudaStream_t raw = RawCudaStream(stream);
  // An empty input leaves `out` released, not with its earlier contents.
  if (in.empty()) {
    ReleaseGpuMat(out, raw);
    return;
  }
  if (in.depth() != CV_32F) Fail("Relu(GpuMat): only CV_32F is supported");
  // Checked before `out` is made: in place, `out` is `in`.
  RequireGpuMatFits(in, "Relu(GpuMat): width, height and step do not fit its buffer");
  CreateGpuMat(out, in.rows, in.cols, in.type(), raw, "Relu(GpuMat)");
  // Counts floats, not pixels: 640 columns of 3 channels make 1920 values per row, so the kernels
  // need not know the channel count.
  const int width = in.channels() * in.cols;
  if (in.isContinuous() && out.isContinuous()) {
    LaunchReluContiguous(in.ptr<float>(), out.ptr<float>(), static_cast<std::int64_t>(in.rows) * width, raw);
    return;
  }
  // Rows may end in padding here, so each matrix is passed with its own step, which OpenCV gives
  // in bytes, unlike the strides of the tensor overloads.
  LaunchReluPitched(in.data, in.step, out.data, out.step, in.rows, width, raw);
}

void ReluInplace(cv::cuda::GpuMat& data, cv::cuda::Stream* stream) { Relu(data, data, stream); }

void Mul(const float* a, const float* b, float* out, std::int64_t n, cudaStream_t stream) {
  if (n < 0) Fail("Mul: negative element count");
  if (n == 0) return;
  if (a == nullptr || b == nullptr || out == nullptr) Fail("Mul: null device pointer");
  LaunchMulContiguous(a, b, out, n, stream);
}

void MulInplace(float* a, const float* b, std::int64_t n, cudaStream_t stream) { Mul(a, b, a, n, stream); }

void Mul(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out, cudaStream_t stream) {
  if (a.data == nullptr || b.data == nullptr || out.data == nullptr) Fail("Mul: null DeviceTensor data");
  CheckMulShapes(a, b);
  // Comparing both `b` and `out` with `a` makes all three shapes equal; nothing is broadcast.
  CheckMulShapes(a, out);
  const std::int64_t n = a.Numel();
  if (n == 0) return;
  if (a.IsContiguous() && b.IsContiguous() && out.IsContiguous()) {
    LaunchMulContiguous(a.data, b.data, out.data, n, stream);
    return;
  }
  StridedMulMeta meta{};
  FillShape(meta, a);
  CopyStrides(meta.a_strides, a);
  CopyStrides(meta.b_strides, b);
  CopyStrides(meta.out_strides, out);
  LaunchMulStrided(a.data, b.data, out.data, n, meta, stream);
}

void MulInplace(DeviceTensor& a, const DeviceTensor& b, cudaStream_t stream) { Mul(a, b, a, stream); }

}  // namespace orvane::cuda::nn
