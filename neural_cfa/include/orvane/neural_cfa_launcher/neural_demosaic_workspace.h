#pragma once

// The caller-owned buffers of an enqueued neural demosaic: the network's activation arena, its
// packed input and its RGB output. Enqueued work returns before the GPU has run it, so these
// must outlive it. The workspace either owns its memory and grows it on demand, or is bound to
// memory the caller lends it (then it only checks that the memory is large enough).

#include "orvane/neural_cfa_launcher/neural_cfa_launcher_export.h"

#include <orvane/cuda/nn/device_buffer.h>
#include <orvane/neural_cfa/neural_cfa_model_cache.h>
#include <orvane/neural_cfa/workspace_pool.h>

#include <opencv2/core/cuda.hpp>

#include <cstddef>
#include <cstdint>

namespace orvane::CUDA {

class ORVANE_NEURALCFALAUNCHER_API NeuralDemosaicWorkspace {
 public:
  NeuralDemosaicWorkspace();
  ~NeuralDemosaicWorkspace();
  NeuralDemosaicWorkspace(const NeuralDemosaicWorkspace&) = delete;
  NeuralDemosaicWorkspace& operator=(const NeuralDemosaicWorkspace&) = delete;

  cuda::nn::WorkspacePool& activation_workspace() { return activation_workspace_; }
  cuda::nn::DeviceBuffer<float>& input_buffer() { return input_buffer_; }
  cv::cuda::GpuMat& rgb_buffer() { return rgb_buffer_; }
  // Counts every call that allocated or rebound a buffer: addresses may have changed since.
  uint64_t generation() const { return generation_; }
  bool borrowed() const { return borrowed_; }

  // Makes the buffers large enough for one run of `variant` on a height × width input (owned:
  // grows, per dimension, never shrinks; borrowed: checks). Throws std::runtime_error. The
  // caller must not grow a workspace while work enqueued with it may still run.
  void EnsureCapacity(NeuralCfaVariant variant, int height, int width, size_t input_elements);

  // Binds the three buffers to caller memory, which is never freed here; rgb is rgb_rows ×
  // rgb_cols packed CV_32FC3 rows. A refused bind leaves the workspace as it was.
  void BindExternal(float* input, size_t input_elements, void* arena_memory, size_t arena_bytes, void* rgb,
                    int rgb_rows, int rgb_cols);
  // Drops a binding; the next EnsureCapacity allocates owned buffers again.
  void ReleaseBorrowed() noexcept;

  // Arena slabs + input buffer + RGB rows, bound caller memory included.
  size_t OwnedDeviceBytes() const;

 private:
  cuda::nn::WorkspacePool activation_workspace_;
  cuda::nn::DeviceBuffer<float> input_buffer_;
  cv::cuda::GpuMat rgb_buffer_;
  uint64_t generation_ = 0;
  bool borrowed_ = false;
};

}  // namespace orvane::CUDA
