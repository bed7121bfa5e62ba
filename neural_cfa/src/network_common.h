#pragma once

// What both networks share: the metadata and fixed-weight checks, the weight load and the
// two-slot forward pass. A NetworkDescription holds what tells the networks apart.

#include "orvane/neural_cfa/network_weights.h"
#include "orvane/neural_cfa/safetensors.h"
#include "orvane/neural_cfa/workspace_pool.h"

#include <orvane/cuda/nn/device_tensor.h>

#include <cuda_runtime.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane::neural_cfa {

using TrunkLayerFn = void (*)(const float* in, float* out, const float* weight, const float* bias, int n, int h, int w,
                              int c, cudaStream_t stream);

struct NetworkDescription {
  const char* name;                                           // "BayerNeuralCfa", the prefix of every message
  std::vector<std::pair<const char*, std::string>> metadata;  // key, required value, in check order
  int packed_channels;
  int trunk_channels;
  int depth;
  int min_input;  // smallest even input side
  std::vector<float> (*expected_pack_weight)();
  void (*relayout_trunk_weight)(const float* src, float* dst);
  TrunkLayerFn trunk_layer;
  int (*output_height)(int height, int width);
  int (*output_width)(int width, int height);
};

// [4, 3, 2, 2]: channel 2 × ky + kx takes every plane's sample at cell position (ky, kx).
std::vector<float> ExpectedBayerPackWeight();
// [12, 3, 2, 2]: channel 4 × c + 2 × ky + kx takes plane c's sample at cell position (ky, kx).
std::vector<float> ExpectedXTransPackWeight();
// [12, 1, 2, 2]: residual channel o goes to cell position o mod 4.
std::vector<float> ExpectedUnpackWeight();

void RequireMetadata(const char* network, const nn::SafetensorsTensorMap& map, const char* key,
                     const std::string& expected);
void RequireExactHostWeight(const char* network, const nn::SafetensorsTensor& tensor,
                            const std::vector<float>& expected, const std::string& name);
void RequireContiguousNchw3(const cuda::nn::DeviceTensor& tensor, const std::string& context);
cuda::nn::DeviceTensor ViewNchw(float* data, int64_t n, int64_t c, int64_t h, int64_t w);
cuda::nn::DeviceTensor ViewNhwc(float* data, int64_t n, int64_t h, int64_t w, int64_t c);

// Checks and uploads every weight into a fresh set of buffers; waits for the uploads when
// `stream` is not null.
NeuralCfaNetworkWeights LoadNetworkWeights(const NetworkDescription& net, const nn::SafetensorsTensorMap& map,
                                           cudaStream_t stream);

void RunNetworkForward(const NetworkDescription& net, const NeuralCfaNetworkWeights& weights, bool loaded,
                       const cuda::nn::DeviceTensor& input, float* rgb, size_t rgb_pitch_bytes,
                       cuda::nn::WorkspacePool& pool, cudaStream_t stream, bool decode_output);

}  // namespace orvane::neural_cfa
