/*
 * Binds the X-Trans network to the shared loader and forward runner through one constant
 * description holding metadata strings, layer sizes, the weight transform, the convolution and the
 * output-size functions. Loading fills weights_ from the tensor map by that description. The
 * forward pass then hands the same description and weights to the runner, with weights_loaded()
 * telling it whether loading has happened.
 */
#include "orvane/neural_cfa/xtrans_neural_cfa.h"

#include "gpu_kernel_kit_ops.h"
#include "network_common.h"
#include "neural_cfa_build_config.h"

namespace orvane {
namespace {

const neural_cfa::NetworkDescription& Description() {
  // Built on the first call, once even with concurrent callers, and alive until program exit, so
  // the returned reference can be kept.
  static const neural_cfa::NetworkDescription description{
      "XTransNeuralCfa",
      {{"format", "neuralcfa-pytorch-state_dict"},
       {"architecture", "xtrans_p2_s32_d4"},
       {"architecture_version", "1"},
       {"variant", "xtrans"},
       {"cfa_period", "6"},
       {"pack_factor", "2"},
       {"tile_input", "1048"},
       {"tile_output", "1024"},
       {"tile_border", "12"},
       {"tile_pad", "12"},
       {"tile_step", "1020"},
       {"checkpoint_sha256", ORVANE_NEURALCFA_XTRANS_CHECKPOINT_SHA256}},
      12,
      32,
      XTransNeuralCfa::kDepth,
      20,
      &neural_cfa::ExpectedXTransPackWeight,
      [](const float* src, float* dst) { cuda::nn::TransformConv2d3x3WeightsCutlassKrsc(src, 32, dst); },
      &cuda::nn::Conv2d3x3NhwcCutlassBiasRelu,
      &NeuralCfaXTransSpec::OutputHeight,
      &NeuralCfaXTransSpec::OutputWidth,
  };
  return description;
}

}  // namespace

// Uses the same kDepth as the description, so the two cannot disagree on depth.
XTransNeuralCfa::XTransNeuralCfa() : weights_(kDepth) {}
XTransNeuralCfa::~XTransNeuralCfa() = default;

void XTransNeuralCfa::LoadWeightsImpl(const nn::SafetensorsTensorMap& map, cudaStream_t stream) {
  weights_ = neural_cfa::LoadNetworkWeights(Description(), map, stream);
}

void XTransNeuralCfa::ForwardHwcChannelsLast(const cuda::nn::DeviceTensor& input, float* rgb, size_t rgb_pitch_bytes,
                                             cuda::nn::WorkspacePool& pool, cudaStream_t stream,
                                             bool decode_output) const {
  neural_cfa::RunNetworkForward(Description(), weights_, weights_loaded(), input, rgb, rgb_pitch_bytes, pool, stream,
                                decode_output);
}

}  // namespace orvane
