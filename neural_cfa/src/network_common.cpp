/*
 * Loads and runs a convolutional network that turns a three-plane image into RGB on the GPU; a
 * NetworkDescription supplies whatever differs between variants. Loading checks metadata, shapes
 * and the fixed one-hot kernels, re-lays the weights that need another order, and uploads the set
 * that the forward pass requires. The forward pass packs 2x2 cells into channels, runs the trunk,
 * and joins the unpacked residual with the cropped input before the final convolutions. Its
 * activations share two equal slots that take turns as source and target, so the order of the
 * steps decides which data still exists.
 */
#include "network_common.h"

#include "gpu_kernel_kit_ops.h"
#include "orvane/neural_cfa/activation_slots.h"
#include "orvane/neural_cfa/neural_cfa_profiler.h"
#include "orvane/neural_cfa/nn_weight_module.h"

#include <cmath>
#include <stdexcept>

namespace orvane::neural_cfa {
namespace {

namespace nn_ops = cuda::nn;

// Side of the cell that packing folds into channels, so input sides must be even: 36 x 40 becomes
// 18 x 20 packed positions.
constexpr int kPack = 2;
// Four cell positions for each of three planes, 3 x 4 = 12.
constexpr int kResidualChannels = 12;
constexpr size_t kSlotAlignment = 256;

// Emits values in [out, in, ky, kx] order with kx fastest, the order of the tensors they are
// compared with. Four outputs and three inputs give 4 x 3 x 4 = 48 values.
template <typename Hot>
std::vector<float> OneHot2x2(int out, int in, Hot hot) {
  std::vector<float> w;
  for (int o = 0; o < out; ++o)
    for (int c = 0; c < in; ++c)
      for (int ky = 0; ky < 2; ++ky)
        for (int kx = 0; kx < 2; ++kx) w.push_back(hot(o, c, ky, kx) ? 1.0f : 0.0f);
  return w;
}

// The copy is queued on the stream, so the caller must keep `host` alive until the stream has
// passed it.
cuda::nn::DeviceBuffer<float> UploadHost(const std::vector<float>& host, cudaStream_t stream) {
  cuda::nn::DeviceBuffer<float> buffer(host.size());
  buffer.Upload(host, stream);
  return buffer;
}

// Reports into the thread's active profiler, when there is one.
class Report {
 public:
  // The profiler is borrowed and may be null, which turns each call below into a no-op. The
  // forward pass can therefore report without testing for one itself.
  Report(NeuralCfaProfiler* profiler, cudaStream_t stream) : profiler_(profiler), stream_(stream) {}
  void Begin(NeuralCfaProfileRange range) const {
    if (profiler_) profiler_->BeginRange(range, stream_);
  }
  void End(NeuralCfaProfileRange range) const {
    if (profiler_) profiler_->EndRange(range, stream_);
  }
  void BeginLayer(int layer) const {
    if (profiler_) profiler_->BeginTrunkLayer(layer, stream_);
  }
  void EndLayer(int layer) const {
    if (profiler_) profiler_->EndTrunkLayer(layer, stream_);
  }

 private:
  NeuralCfaProfiler* profiler_;
  cudaStream_t stream_;
};

}  // namespace

// The predicate ignores the input plane, so a packed channel is the sum of all three planes at its
// cell position. With masked planes that sum is the one sample present. Channel 3 takes ky = 1, kx
// = 1.
std::vector<float> ExpectedBayerPackWeight() {
  return OneHot2x2(4, 3, [](int o, int, int ky, int kx) { return o == 2 * ky + kx; });
}

// Here the planes stay apart: channel 6 is 4 x 1 + 2 x 1 + 0, so it takes plane 1 at ky = 1, kx =
// 0.
std::vector<float> ExpectedXTransPackWeight() {
  return OneHot2x2(12, 3, [](int o, int c, int ky, int kx) { return o == 4 * c + 2 * ky + kx; });
}

// Channels 1, 5 and 9 all land on ky = 0, kx = 1, one from each group of four.
std::vector<float> ExpectedUnpackWeight() {
  return OneHot2x2(12, 1, [](int o, int, int ky, int kx) { return o % 4 == 2 * ky + kx; });
}

void RequireMetadata(const char* network, const nn::SafetensorsTensorMap& map, const char* key,
                     const std::string& expected) {
  const std::string_view value = map.metadata(key);
  if (value != expected) {
    throw std::runtime_error(std::string(network) + ": metadata '" + key + "' expected '" + expected + "', got '" +
                             std::string(value) + "'");
  }
}

// The size is compared first so that the loop cannot read past the tensor. The tolerance is zero,
// though -0.0 still matches 0.0 because their difference is zero.
void RequireExactHostWeight(const char* network, const nn::SafetensorsTensor& tensor,
                            const std::vector<float>& expected, const std::string& name) {
  if (tensor.data.size() != expected.size())
    throw std::runtime_error(std::string(network) + ": fixed weight size mismatch for " + name);
  for (size_t i = 0; i < expected.size(); ++i) {
    // Written so that a NaN, which compares false with everything, counts as a mismatch too.
    if (!(std::fabs(tensor.data[i] - expected[i]) <= 0.0f)) {
      throw std::runtime_error(std::string(network) + ": fixed one-hot mismatch for " + name + " at index " +
                               std::to_string(i));
    }
  }
}

// Rank is tested before shape[1] is read. Batch size and image sides are left to
// RunNetworkForward, which reads them only after this check.
void RequireContiguousNchw3(const cuda::nn::DeviceTensor& tensor, const std::string& context) {
  if (tensor.rank != 4 || tensor.data == nullptr) throw std::runtime_error(context + ": expected rank-4 NCHW tensor");
  if (tensor.shape[1] != 3) throw std::runtime_error(context + ": expected 3 channels");
  if (!tensor.IsContiguous()) throw std::runtime_error(context + ": expected contiguous NCHW");
}

// The view aliases `data` and copies nothing, so the caller must make sure the slot holds n x c x
// h x w floats.
cuda::nn::DeviceTensor ViewNchw(float* data, int64_t n, int64_t c, int64_t h, int64_t w) {
  return cuda::nn::DeviceTensor::Contiguous(data, {n, c, h, w});
}

cuda::nn::DeviceTensor ViewNhwc(float* data, int64_t n, int64_t h, int64_t w, int64_t c) {
  return cuda::nn::DeviceTensor::Contiguous(data, {n, h, w, c});
}

NeuralCfaNetworkWeights LoadNetworkWeights(const NetworkDescription& net, const nn::SafetensorsTensorMap& map,
                                           cudaStream_t stream) {
  // Runs before any upload, so a file made for another network fails on its metadata rather than
  // on a tensor shape.
  for (const auto& [key, value] : net.metadata) RequireMetadata(net.name, map, key, value);

  const int64_t p = net.packed_channels;
  const int64_t t = net.trunk_channels;
  NeuralCfaNetworkWeights w(net.depth);

  const auto& pack = map.RequireF32Tensor("pack.weight", {p, 3, 2, 2});
  RequireExactHostWeight(net.name, pack, net.expected_pack_weight(), "pack.weight");
  w.pack_weight = cuda::nn::UploadToDevice(pack, stream);
  // The unpacking kernel has this mapping built in; the file must still carry it unchanged.
  RequireExactHostWeight(net.name, map.RequireF32Tensor("unpack.weight", {12, 1, 2, 2}), ExpectedUnpackWeight(),
                         "unpack.weight");

  // Layer 0 keeps the file's layout because the forward pass runs it in NCHW. It has its own
  // buffer, and the loop below starts at 1.
  RequireUploadTo(map, "trunk.0.weight", {t, p, 3, 3}, w.trunk0_weight, stream);
  RequireUploadTo(map, "trunk.0.bias", {t}, w.trunk_biases[0], stream);

  // Re-laid copies stay alive until the stream has read them.
  std::vector<std::vector<float>> host_copies;
  for (int i = 1; i < net.depth; ++i) {
    const std::string layer = "trunk." + std::to_string(i);
    const auto& weight = map.RequireF32Tensor(layer + ".weight", {t, t, 3, 3});
    // Growing the outer vector moves the inner ones but not their heap storage, so copies already
    // queued keep reading valid memory. The reference itself is good only until the next
    // emplace_back.
    std::vector<float>& host = host_copies.emplace_back(weight.data.size());
    net.relayout_trunk_weight(weight.data.data(), host.data());
    w.trunk_weights[i] = UploadHost(host, stream);
    RequireUploadTo(map, layer + ".bias", {t}, w.trunk_biases[i], stream);
  }

  const auto& residual = map.RequireF32Tensor("residual.weight", {kResidualChannels, t, 1, 1});
  std::vector<float>& residual_host = host_copies.emplace_back(residual.data.size());
  nn_ops::TransformNeuralCfaResidualWeightsNhwc(residual.data.data(), net.trunk_channels, residual_host.data());
  w.residual_weight = UploadHost(residual_host, stream);
  RequireUploadTo(map, "residual.bias", {kResidualChannels}, w.residual_bias, stream);

  // Six input channels: this convolution reads the concatenation that the forward pass builds in
  // slot B.
  RequireUploadTo(map, "post_conv.weight", {t, 6, 3, 3}, w.post_weight, stream);
  RequireUploadTo(map, "post_conv.bias", {t}, w.post_bias, stream);
  RequireUploadTo(map, "output.bias", {3}, w.output_bias, stream);

  const auto& output = map.RequireF32Tensor("output.weight", {3, t, 1, 1});
  std::vector<float>& output_host = host_copies.emplace_back(static_cast<size_t>(3 * t), 0.0f);
  nn_ops::PrepackOutputWeightsCio(output.data.data(), net.trunk_channels, output_host.data());
  w.output_weight = UploadHost(output_host, stream);

  // This wait must come before the return, which destroys host_copies.
  if (stream != nullptr) {
    nn_ops::CheckCuda(cudaStreamSynchronize(stream), (std::string(net.name) + "::LoadWeightsImpl sync").c_str());
  }
  return w;
}

void RunNetworkForward(const NetworkDescription& net, const NeuralCfaNetworkWeights& w, bool loaded,
                       const cuda::nn::DeviceTensor& input, float* rgb, size_t rgb_pitch_bytes,
                       cuda::nn::WorkspacePool& pool, cudaStream_t stream, bool decode_output) {
  const std::string where = std::string(net.name) + "::ForwardHwcChannelsLast";
  auto fail = [&](const char* text) { throw std::runtime_error(where + text); };

  // output_weight is the last buffer LoadNetworkWeights fills, so it stands for the whole set.
  if (!loaded || w.output_weight.get() == nullptr) fail(": weights not loaded");
  if (rgb == nullptr) fail(": null rgb pointer");
  RequireContiguousNchw3(input, where + " input");
  const int64_t batch = input.shape[0];
  const int height = static_cast<int>(input.shape[2]);
  const int width = static_cast<int>(input.shape[3]);
  // Odd sides cannot be split into 2x2 cells, and sides below min_input would leave too little
  // after the trunk's shrinking.
  if (batch != 1 || height % 2 != 0 || width % 2 != 0 || height < net.min_input || width < net.min_input)
    fail(": invalid input geometry");

  // Both callbacks take their own axis first, hence the swapped arguments.
  const int out_h = net.output_height(height, width);
  const int out_w = net.output_width(width, height);
  const auto plan = neuralcfa_slots::ComputePeakLiveSlots(height, width, 1, net.packed_channels, net.trunk_channels,
                                                          kResidualChannels, net.depth, kPack, true);
  // Zero is how the planner's result signals a geometry it cannot serve.
  if (plan.reserve_bytes == 0) fail(": invalid activation geometry");
  const int ph = height / kPack;
  const int pw = width / kPack;

  // The whole plan is reserved before the slots are drawn. Both slots have the same size, since
  // each holds activations of several layouts in turn.
  pool.Reset();
  pool.Reserve(plan.reserve_bytes);
  float* slot_a = static_cast<float*>(pool.Allocate(plan.slot_bytes, kSlotAlignment));
  float* slot_b = static_cast<float*>(pool.Allocate(plan.slot_bytes, kSlotAlignment));
  if (slot_a == nullptr || slot_b == nullptr) fail(": failed to allocate activation slots");

  const Report report(ActiveNeuralCfaProfiler(), stream);
  const int t = net.trunk_channels;

  // Packing: the three masked planes into packed channels at half resolution.
  cuda::nn::DeviceTensor packed = ViewNchw(slot_a, 1, net.packed_channels, ph, pw);
  report.Begin(NeuralCfaProfileRange::pack_conv);
  cuda::nn::Conv2dParams pack_params;
  pack_params.in_channels = 3;
  pack_params.out_channels = net.packed_channels;
  pack_params.kernel_h = pack_params.kernel_w = 2;
  pack_params.stride_h = pack_params.stride_w = 2;
  pack_params.weight = w.pack_weight.get();
  nn_ops::Conv2d(input, packed, pack_params, stream, &pool);
  report.End(NeuralCfaProfileRange::pack_conv);

  // Trunk layer 0 in NCHW, then into NHWC for the rest of the trunk.
  report.BeginLayer(0);
  // An unpadded 3x3 convolution takes one position off each edge, so both sides shrink by 2.
  cuda::nn::DeviceTensor first = ViewNchw(slot_b, 1, t, ph - 2, pw - 2);
  cuda::nn::Conv2dParams first_params;
  first_params.in_channels = net.packed_channels;
  first_params.out_channels = t;
  first_params.kernel_h = first_params.kernel_w = 3;
  first_params.weight = w.trunk0_weight.get();
  first_params.bias = w.trunk_biases[0].get();
  nn_ops::Conv2dBiasRelu(packed, first, first_params, stream, &pool);
  // Slot A's packed data is overwritten here, which is fine only because layer 0 has already been
  // queued to read it on the same stream.
  cuda::nn::DeviceTensor first_nhwc = ViewNhwc(slot_a, 1, ph - 2, pw - 2, t);
  nn_ops::UnpackNchwToHwc(first, first_nhwc, stream);
  report.EndLayer(0);

  for (int i = 1; i < net.depth; ++i) {
    report.BeginLayer(i);
    // Odd layers go from A to B and even ones from B to A. The last layer is depth - 1, so depth
    // must be even for the result to end in slot B; with depth 8, layer 7 writes B.
    const bool odd = i % 2 == 1;
    net.trunk_layer(odd ? slot_a : slot_b, odd ? slot_b : slot_a, w.trunk_weights[i].get(), w.trunk_biases[i].get(), 1,
                    ph - 2 * i, pw - 2 * i, t, stream);
    report.EndLayer(i);
  }
  // The trunk output, NHWC [1, ph - 2 depth, pw - 2 depth, t], is in slot B.
  const int th = ph - 2 * net.depth;
  const int tw = pw - 2 * net.depth;
  const int uh = kPack * th;
  const int uw = kPack * tw;
  // 24 bytes are six floats per pixel, matching post_conv's six inputs. A 4 x 4 area needs 384
  // bytes.
  if (plan.slot_bytes < static_cast<size_t>(uh) * static_cast<size_t>(uw) * 24) fail(": concat exceeds trunk slot");

  report.Begin(NeuralCfaProfileRange::residual_unpack_crop_concat);
  // The residual must be computed into A first, because the next call overwrites the trunk output
  // in B with the concatenation.
  nn_ops::NeuralCfaResidual1x1Nhwc(slot_b, slot_a, w.residual_weight.get(), w.residual_bias.get(), 1, th, tw, t,
                                   stream);
  nn_ops::NeuralCfaUnpackCropConcatNhwc(input.data, height, width, slot_a, th, tw, slot_b, 1, stream);
  report.End(NeuralCfaProfileRange::residual_unpack_crop_concat);

  report.Begin(NeuralCfaProfileRange::post_output);
  cuda::nn::FusedPostOutputParams post;
  post.post_channels = t;
  post.post_weight = w.post_weight.get();
  post.post_bias = w.post_bias.get();
  post.output_weight = w.output_weight.get();
  post.output_bias = w.output_bias.get();
  post.decode_output = decode_output;
  // Reads the concatenation in slot B and writes straight to the caller's rgb buffer, using its
  // row pitch in bytes.
  nn_ops::FusedPostOutputNhwcToHwc(slot_b, 1, uh, uw, rgb, rgb_pitch_bytes, out_h, out_w, post, stream);
  report.End(NeuralCfaProfileRange::post_output);
}

}  // namespace orvane::neural_cfa
