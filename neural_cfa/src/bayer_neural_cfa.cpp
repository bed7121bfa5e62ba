/*
 * Binds the Bayer network to the shared loading and forward code. One description holds the
 * expected checkpoint metadata, the layer sizes and the functions to call; loading and running
 * both read it, so they cannot disagree about the network's shape. Weights have to be loaded
 * before a forward run, which is told whether they are.
 */
#include "orvane/neural_cfa/bayer_neural_cfa.h"

#include "gpu_kernel_kit_ops.h"
#include "network_common.h"
#include "neural_cfa_build_config.h"

namespace orvane {
namespace {

const neural_cfa::NetworkDescription& Description() {
  // Built on the first call and shared from then on. The initialisers are positional, so their
  // order must follow NetworkDescription. The tile entries belong together: 1086 = 1024 + 2 × 31.
  static const neural_cfa::NetworkDescription description{
      "BayerNeuralCfa",
      {{"format", "neuralcfa-pytorch-state_dict"},
       {"architecture", "bayer_s24_d8"},
       {"architecture_version", "1"},
       {"variant", "bayer"},
       {"cfa_period", "2"},
       {"pack_factor", "2"},
       {"tile_input", "1086"},
       {"tile_output", "1024"},
       {"tile_border", "31"},
       {"tile_pad", "32"},
       {"tile_step", "1024"},
       {"checkpoint_sha256", ORVANE_NEURALCFA_BAYER_CHECKPOINT_SHA256}},
      4,
      24,
      BayerNeuralCfa::kDepth,
      36,
      &neural_cfa::ExpectedBayerPackWeight,
      [](const float* src, float* dst) { cuda::nn::TransformConv2d3x3WeightsNhwc(src, 24, 24, dst); },
      &cuda::nn::Conv2d3x3NhwcBiasRelu,
      &NeuralCfaBayerSpec::OutputHeight,
      &NeuralCfaBayerSpec::OutputWidth,
  };
  return description;
}

}  // namespace

BayerNeuralCfa::BayerNeuralCfa() : weights_(kDepth) {}
BayerNeuralCfa::~BayerNeuralCfa() = default;

void BayerNeuralCfa::LoadWeightsImpl(const nn::SafetensorsTensorMap& map, cudaStream_t stream) {
  // The assignment happens only after loading returns, so an exception from it leaves the previous
  // weights_ in place.
  weights_ = neural_cfa::LoadNetworkWeights(Description(), map, stream);
}

void BayerNeuralCfa::ForwardHwcChannelsLast(const cuda::nn::DeviceTensor& input, float* rgb, size_t rgb_pitch_bytes,
                                            cuda::nn::WorkspacePool& pool, cudaStream_t stream,
                                            bool decode_output) const {
  neural_cfa::RunNetworkForward(Description(), weights_, weights_loaded(), input, rgb, rgb_pitch_bytes, pool, stream,
                                decode_output);
}

}  // namespace orvane
