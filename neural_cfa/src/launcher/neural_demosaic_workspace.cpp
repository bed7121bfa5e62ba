#include "orvane/neural_cfa_launcher/neural_demosaic_workspace.h"

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/neural_cfa/bayer_neural_cfa.h>
#include <orvane/neural_cfa/xtrans_neural_cfa.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::CUDA {
namespace {

struct RunSize {
  int out_height;
  int out_width;
  size_t arena_bytes;
};

template <typename Net>
RunSize SizeOfRun(int height, int width) {
  return RunSize{Net::OutputHeight(height, width), Net::OutputWidth(width, height),
                 Net::EstimateWorkspaceBytes(height, width, 1)};
}

// The network writes every row the header claims: a header that does not fit its buffer is
// no RGB buffer (an owned one is made anew, a borrowed one refused).
bool IsRgbBuffer(const cv::cuda::GpuMat& mat) { return mat.type() == CV_32FC3 && cuda::GpuMatFitsBuffer(mat); }

}  // namespace

NeuralDemosaicWorkspace::NeuralDemosaicWorkspace() = default;

NeuralDemosaicWorkspace::~NeuralDemosaicWorkspace() {
  // Owned RGB memory is freed once nobody else shares it; the input buffer and the arena free
  // their owned memory themselves. Borrowed memory is never freed.
  cuda::ReleaseGpuMat(rgb_buffer_, nullptr);
}

void NeuralDemosaicWorkspace::EnsureCapacity(NeuralCfaVariant variant, int height, int width, size_t input_elements) {
  const RunSize need = variant == NeuralCfaVariant::XTrans ? SizeOfRun<XTransNeuralCfa>(height, width)
                                                           : SizeOfRun<BayerNeuralCfa>(height, width);
  if (need.out_height < 1 || need.out_width < 1)
    throw std::runtime_error("NeuralDemosaicWorkspace::EnsureCapacity: input produces empty RGB output");

  if (borrowed_) {
    const bool fits = input_buffer_.size() >= input_elements &&
                      activation_workspace_.capacity_bytes() >= need.arena_bytes && IsRgbBuffer(rgb_buffer_) &&
                      rgb_buffer_.rows >= need.out_height && rgb_buffer_.cols >= need.out_width;
    if (!fits)
      throw std::runtime_error("NeuralDemosaicWorkspace::EnsureCapacity: borrowed develop scratch is too small");
    return;
  }

  bool reallocated = false;
  if (input_buffer_.size() < input_elements) {
    input_buffer_ = cuda::nn::DeviceBuffer<float>(input_elements);
    reallocated = true;
  }
  // Nothing enqueued earlier may still run while the workspace grows, so the last run's
  // activations are dead: rewind them, or the arena would refuse to grow.
  activation_workspace_.Reset();
  const size_t capacity_before = activation_workspace_.capacity_bytes();
  activation_workspace_.Reserve(need.arena_bytes);
  if (activation_workspace_.capacity_bytes() > capacity_before) reallocated = true;

  if (!IsRgbBuffer(rgb_buffer_) || rgb_buffer_.rows < need.out_height || rgb_buffer_.cols < need.out_width) {
    const bool usable = IsRgbBuffer(rgb_buffer_);
    const int rows = std::max(usable ? rgb_buffer_.rows : 0, need.out_height);
    const int cols = std::max(usable ? rgb_buffer_.cols : 0, need.out_width);
    cuda::ReleaseGpuMat(rgb_buffer_, nullptr);
    cuda::CreateGpuMat(rgb_buffer_, rows, cols, CV_32FC3, nullptr,
                       "NeuralDemosaicWorkspace::EnsureCapacity: rgb_buffer");
    ++generation_;
    return;
  }
  if (reallocated) ++generation_;
}

void NeuralDemosaicWorkspace::BindExternal(float* input, size_t input_elements, void* arena_memory, size_t arena_bytes,
                                           void* rgb, int rgb_rows, int rgb_cols) {
  if (input == nullptr || arena_memory == nullptr || rgb == nullptr || input_elements == 0 || arena_bytes == 0 ||
      rgb_rows <= 0 || rgb_cols <= 0)
    throw std::runtime_error("NeuralDemosaicWorkspace::BindExternal: null or empty region");
  // The arena's refusal comes before anything is rebound, so a refused bind changes nothing.
  if (activation_workspace_.used_bytes() != 0) {
    throw std::runtime_error(
        "TransientBufferArena::BindExternalMemory: cannot replace slabs while allocations are live");
  }
  activation_workspace_.BindExternalMemory(arena_memory, arena_bytes);
  input_buffer_ = cuda::nn::DeviceBuffer<float>::Wrap(input, input_elements);
  cuda::ReleaseGpuMat(rgb_buffer_, nullptr);
  rgb_buffer_ = cv::cuda::GpuMat(rgb_rows, rgb_cols, CV_32FC3, rgb, static_cast<size_t>(rgb_cols) * 3 * sizeof(float));
  borrowed_ = true;
  ++generation_;
}

void NeuralDemosaicWorkspace::ReleaseBorrowed() noexcept {
  if (!borrowed_) return;
  input_buffer_.Reset();
  activation_workspace_.ReleaseDeviceMemory();
  cuda::ReleaseGpuMat(rgb_buffer_, nullptr);
  borrowed_ = false;
}

size_t NeuralDemosaicWorkspace::OwnedDeviceBytes() const {
  size_t bytes = activation_workspace_.capacity_bytes() + sizeof(float) * input_buffer_.size();
  if (rgb_buffer_.data != nullptr) bytes += static_cast<size_t>(rgb_buffer_.rows) * rgb_buffer_.step;
  return bytes;
}

}  // namespace orvane::CUDA
