#pragma once

// Uploads of host weight records to device buffers.
#include <orvane/cuda/nn/device_buffer.h>
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>
#include <orvane/nn/safetensors_tensor.h>

#include <cuda_runtime.h>

namespace orvane::cuda::nn {

// A new buffer holding the record's values (F32 only); empty, without allocating, for an empty
// record.
ORVANE_GPUKERNELKIT_API DeviceBuffer<float> UploadToDevice(const orvane::nn::SafetensorsTensor& t, cudaStream_t stream);

// Fills `dst`, which must already hold exactly the record's number of values.
ORVANE_GPUKERNELKIT_API void UploadTo(DeviceBuffer<float>& dst, const orvane::nn::SafetensorsTensor& t,
                                      cudaStream_t stream);

}  // namespace orvane::cuda::nn
