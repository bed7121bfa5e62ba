#pragma once

// The device buffers of one network, in the order the network holds them.

#include <orvane/cuda/nn/device_buffer.h>

#include <cstddef>
#include <vector>

namespace orvane {

struct NeuralCfaNetworkWeights {
  cuda::nn::DeviceBuffer<float> pack_weight;
  cuda::nn::DeviceBuffer<float> trunk0_weight;
  std::vector<cuda::nn::DeviceBuffer<float>> trunk_weights;  // one per trunk layer; entry 0 stays empty
  std::vector<cuda::nn::DeviceBuffer<float>> trunk_biases;   // one per trunk layer
  cuda::nn::DeviceBuffer<float> residual_weight;
  cuda::nn::DeviceBuffer<float> residual_bias;
  cuda::nn::DeviceBuffer<float> post_weight;
  cuda::nn::DeviceBuffer<float> post_bias;
  cuda::nn::DeviceBuffer<float> output_weight;
  cuda::nn::DeviceBuffer<float> output_bias;

  explicit NeuralCfaNetworkWeights(int depth) : trunk_weights(depth), trunk_biases(depth) {}

  // 4 × the element count of every buffer.
  size_t ResidentBytes() const {
    size_t bytes = pack_weight.bytes() + trunk0_weight.bytes() + residual_weight.bytes() + residual_bias.bytes() +
                   post_weight.bytes() + post_bias.bytes() + output_weight.bytes() + output_bias.bytes();
    for (const auto& b : trunk_weights) bytes += b.bytes();
    for (const auto& b : trunk_biases) bytes += b.bytes();
    return bytes;
  }
};

}  // namespace orvane
