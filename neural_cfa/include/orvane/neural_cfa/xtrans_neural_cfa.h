#pragma once

// The learned demosaic for X-Trans (6 × 6 period) mosaics: a 2 × 2 packing convolution that
// keeps each colour plane apart (12 channels), four valid 3 × 3 layers of 32 channels with
// ReLU, then the same residual, unpacking, concatenation and fused post and output stages
// as the Bayer network.

#include "orvane/neural_cfa/network_specs.h"
#include "orvane/neural_cfa/network_weights.h"
#include "orvane/neural_cfa/neural_cfa_export.h"
#include "orvane/neural_cfa/nn_weight_module.h"
#include "orvane/neural_cfa/workspace_pool.h"

#include <orvane/cuda/nn/device_tensor.h>

namespace orvane {

class ORVANE_NEURALCFA_API XTransNeuralCfa : public NnWeightModule<XTransNeuralCfa> {
 public:
  static constexpr int kDepth = 4;

  XTransNeuralCfa();
  ~XTransNeuralCfa();
  XTransNeuralCfa(const XTransNeuralCfa&) = delete;
  XTransNeuralCfa& operator=(const XTransNeuralCfa&) = delete;

  // Checks the metadata and weights of `map` and uploads them on `stream`.
  void LoadWeightsImpl(const nn::SafetensorsTensorMap& map, cudaStream_t stream);

  // Enqueues the forward pass of a contiguous [1, 3, H, W] input into OutputHeight(H, W) rows of
  // OutputWidth(W, H) RGB pixels at `rgb`, rows `rgb_pitch_bytes` apart; returns without waiting.
  // `pool` is reset and holds the activations until its next reset.
  void ForwardHwcChannelsLast(const cuda::nn::DeviceTensor& input, float* rgb, size_t rgb_pitch_bytes,
                              cuda::nn::WorkspacePool& pool, cudaStream_t stream, bool decode_output) const;

  size_t ResidentWeightBytes() const { return weights_.ResidentBytes(); }

  static int OutputHeight(int height, int width = -1) { return NeuralCfaXTransSpec::OutputHeight(height, width); }
  static int OutputWidth(int width, int height = -1) { return NeuralCfaXTransSpec::OutputWidth(width, height); }
  static size_t EstimateWorkspaceBytes(int height, int width, int batch) {
    return NeuralCfaXTransSpec::EstimateWorkspaceBytes(height, width, batch);
  }

 private:
  NeuralCfaNetworkWeights weights_;
};

}  // namespace orvane
