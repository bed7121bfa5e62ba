#include <orvane/cuda/nn/upload.h>

#include <stdexcept>
#include <string>

namespace orvane::cuda::nn {
namespace {

// The checks both uploads make, under their own name; returns the number of values.
std::size_t CheckedValueCount(const orvane::nn::SafetensorsTensor& t, const char* name) {
  if (t.dtype != orvane::nn::SafetensorsTensor::kF32)
    throw std::runtime_error(std::string(name) + ": only F32 supported");
  const std::uint64_t numel = t.numel();
  if (t.data.size() != numel)
    throw std::runtime_error(std::string(name) + ": tensor '" + t.name + "' data length does not match shape product");
  return t.data.size();
}

}  // namespace

DeviceBuffer<float> UploadToDevice(const orvane::nn::SafetensorsTensor& t, cudaStream_t stream) {
  const std::size_t count = CheckedValueCount(t, "UploadToDevice");
  DeviceBuffer<float> buffer(count);
  if (count != 0) buffer.Upload(t.data, stream);  // a throw frees the new buffer on the way out
  return buffer;
}

void UploadTo(DeviceBuffer<float>& dst, const orvane::nn::SafetensorsTensor& t, cudaStream_t stream) {
  const std::size_t count = CheckedValueCount(t, "UploadTo");
  if (dst.size() != count)
    throw std::runtime_error("UploadTo: DeviceBuffer size " + std::to_string(dst.size()) +
                             " does not match tensor numel " + std::to_string(count) + " for '" + t.name + "'");
  if (count != 0) dst.Upload(t.data, stream);
}

}  // namespace orvane::cuda::nn
