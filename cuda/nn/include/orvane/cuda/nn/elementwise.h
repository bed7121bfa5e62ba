#pragma once

// ReLU and element-wise multiplication of float data in device memory.
#include <orvane/cuda/nn/device_tensor.h>
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>
#include <orvane/cuda/nn/opencv_cuda_fwd.h>

#include <cuda_runtime.h>

#include <cstdint>

namespace orvane::cuda::nn {

ORVANE_GPUKERNELKIT_API void Relu(const float* in, float* out, std::int64_t n, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void ReluInplace(float* data, std::int64_t n, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void Relu(const DeviceTensor& in, DeviceTensor& out, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void ReluInplace(DeviceTensor& data, cudaStream_t stream);
// An empty input releases `out`; `out` is (re)created to match the input when it differs.
ORVANE_GPUKERNELKIT_API void Relu(const cv::cuda::GpuMat& in, cv::cuda::GpuMat& out, cv::cuda::Stream* stream);
ORVANE_GPUKERNELKIT_API void ReluInplace(cv::cuda::GpuMat& data, cv::cuda::Stream* stream);

ORVANE_GPUKERNELKIT_API void Mul(const float* a, const float* b, float* out, std::int64_t n, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void MulInplace(float* a, const float* b, std::int64_t n, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void Mul(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out, cudaStream_t stream);
ORVANE_GPUKERNELKIT_API void MulInplace(DeviceTensor& a, const DeviceTensor& b, cudaStream_t stream);

}  // namespace orvane::cuda::nn
