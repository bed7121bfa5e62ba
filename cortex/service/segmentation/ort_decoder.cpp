/*
 * Decodes prompts on ONNX Runtime sessions that use I/O bindings. build_prompt_decoder opens a
 * session for each entry of the point-count list and warms it up; decode then counts the labels,
 * picks a session by that count and runs it. Features are bound again only when they differ from
 * those the session holds, while the prompt tensors are bound for every run. The binding and
 * bound_features are state that lasts from one run to the next and must agree, so runs on a
 * session cannot overlap.
 */
#include "service/segmentation/ort_decoder.h"

#include "service/ort/ort_session.h"
#include "service/segmentation/error_chain.h"

#include <fmt/format.h>

#include <array>

namespace orvane::cortex::service::segmentation {
namespace {

// Matches none of DirectML's fixed counts 1, 2 and 4, so the dynamic session is warmed up with a
// count that decode would really send to it.
constexpr std::uint64_t kWarmUpDynamicPoints = 3;

base::Status bind_features(DecoderSession& session,
                           const std::shared_ptr<const ImageFeatures>& features) {
  auto ours = ort_features(*features);
  if (!ours) return std::move(ours).error();
  // Holds pointers to the values inside the features; no tensor data is copied here.
  const std::array<std::pair<const char*, const Ort::Value*>, 3> values{{
      {"image_embed", &(*ours)->image_embed},
      {"high_res_feats_0", &(*ours)->high_res_feats_0},
      {"high_res_feats_1", &(*ours)->high_res_feats_1},
  }};
  for (const auto& [name, value] : values) {
    auto bound = ort::guard_ort_step(fmt::format("failed to bind decoder input {}", name),
                                     [&] { session.binding.BindInput(name, *value); });
    if (!bound) {
      // Some values may be bound already: the next run must bind all three again.
      session.bound_features.reset();
      return std::move(bound).error();
    }
  }
  // Set only after all three binds succeed. Holding the shared pointer keeps the bound values
  // alive, and it also keeps their address from being reused by a later features object, which the
  // pointer comparison in run_decoder_session would take for the bound one.
  session.bound_features = features;
  ++session.feature_binds;
  return {};
}

base::Status bind_prompt(DecoderSession& session, const DecoderInputs& inputs) {
  const std::array<std::pair<const char*, const Tensor*>, 4> tensors{{
      {"point_coords", &inputs.point_coords},
      {"point_labels", &inputs.point_labels},
      {"mask_input", &inputs.mask_input},
      {"has_mask_input", &inputs.has_mask_input},
  }};
  for (const auto& [name, tensor] : tensors) {
    auto value = copy_tensor(*tensor, fmt::format("failed to create decoder input {}", name));
    if (!value) return std::move(value).error();
    // The binding keeps its own reference to the value until the next bind of this name.
    auto bound = ort::guard_ort_step(fmt::format("failed to bind decoder input {}", name),
                                     [&] { session.binding.BindInput(name, *value); });
    // A failure halfway needs no reset, unlike in bind_features, because the next run binds all
    // four prompt tensors again anyway.
    if (!bound) return std::move(bound).error();
  }
  return {};
}

// For 3 points this gives coordinates of shape {1, 3, 2} filled with zeros, labels {1, 3} filled
// with ones, an empty 256 x 256 mask and the flag as a single value.
DecoderInputs warm_up_inputs(std::uint64_t points, float has_mask_input) {
  return DecoderInputs{
      Tensor::zeros({1, points, 2}),
      std::move(Tensor::make({1, points}, std::vector<float>(points, 1.0F)).value()),
      Tensor::zeros({1, 1, 256, 256}),
      std::move(Tensor::make({1}, {has_mask_input}).value()),
  };
}

base::Result<std::unique_ptr<DecoderSession>> open_decoder_session(
    const std::filesystem::path& dir, const ModelDescription& description,
    const SegmentationDeviceChoice& device, const Ort::MemoryInfo& output_memory) {
  auto session = load_segmentation_session(dir, description, device);
  if (!session) return std::move(session).error();
  auto binding = ort::guard_ort_step("failed to create a decoder input binding",
                                     [&] { return Ort::IoBinding(*session); });
  if (!binding) return std::move(binding).error();
  // Moving the session moves its handle, so the binding made from it stays valid. In
  // DecoderSession the binding is declared after the session and is therefore destroyed first.
  auto decoder_session = std::make_unique<DecoderSession>(std::move(*session), std::move(*binding));
  // Outputs are bound to a kind of memory, not to a ready buffer, so ONNX Runtime allocates them
  // in each run at the size the model produces.
  for (const std::string_view name : description.output_names) {
    auto bound = ort::guard_ort_step(fmt::format("failed to bind decoder output {}", name), [&] {
      // A string_view need not end in a null character; the temporary string supplies one and
      // lives until the call returns.
      decoder_session->binding.BindOutput(std::string(name).c_str(), output_memory);
    });
    if (!bound) return std::move(bound).error();
  }
  return decoder_session;
}

}  // namespace

PointCounts decoder_point_counts(SegmentationDeviceChoice::Kind kind) {
  if (kind == SegmentationDeviceChoice::Kind::DirectMl) return {1, 2, 4, std::nullopt};
  // One entry that holds no count, which is not the same as an empty list: it yields one dynamic
  // session.
  return {std::nullopt};
}

// Exact counts are tried before the dynamic entry, wherever that stands. With {1, 2, 4, none}, n =
// 2 gives index 1, while n = 3 or n = 5 gives index 3; with the CPU's {none}, any n gives 0.
std::optional<std::size_t> choose_decoder_session(const PointCounts& counts, std::uint64_t n) {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == n) return i;
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (!counts[i]) return i;
  }
  return std::nullopt;
}

base::Result<DecoderOutputs> run_decoder_session(
    DecoderSession& session, const ModelDescription& description,
    const std::shared_ptr<const ImageFeatures>& features, const DecoderInputs& inputs) {
  // Compares pointers, not contents. A new session holds null and so binds on its first run; equal
  // features in another object are bound again.
  if (session.bound_features != features) {
    if (auto bound = bind_features(session, features); !bound) return std::move(bound).error();
  }
  if (auto bound = bind_prompt(session, inputs); !bound) return std::move(bound).error();

  auto ran = ort::guard_ort_step("failed to run the segmentation decoder", [&] {
    session.session.Run(Ort::RunOptions{nullptr}, session.binding);
  });
  if (!ran) return std::move(ran).error();

  RunOutputs outputs;
  // Names and values come from the binding in the same order, and this pairing by index is what a
  // lookup by name relies on.
  for (std::string& name : session.binding.GetOutputNames())
    outputs.names.push_back(std::move(name));
  outputs.values = session.binding.GetOutputValues();
  // The description's order decides the meaning: its first output is taken as the mask logits, its
  // second as the scores.
  auto mask_logits = read_decoder_output(outputs, description.output_names.at(0));
  if (!mask_logits) return std::move(mask_logits).error();
  auto iou_scores = read_decoder_output(outputs, description.output_names.at(1));
  if (!iou_scores) return std::move(iou_scores).error();
  return DecoderOutputs{std::move(*mask_logits), std::move(*iou_scores)};
}

base::Result<Tensor> read_decoder_output(const RunOutputs& outputs, std::string_view name) {
  const Ort::Value* value = outputs.find(name);
  if (value == nullptr) return base::make_error(fmt::format("missing decoder output {}", name));
  auto view = view_float_tensor(*value);
  if (!view) {
    return base::make_error(
        fmt::format("decoder output {} is not a float32 tensor: {}", name, view.error().message));
  }
  std::vector<std::uint64_t> shape;
  for (const std::int64_t size : view->shape) {
    // Cast to unsigned, -1 would become 18446744073709551615, so a negative size is refused before
    // the cast.
    if (size < 0)
      return base::make_error(fmt::format("decoder output {} has a negative dimension", name));
    shape.push_back(static_cast<std::uint64_t>(size));
  }
  return Tensor::make(std::move(shape), {view->values.begin(), view->values.end()});
}

base::Result<DecoderOutputs> OrtPromptDecoder::decode(
    const std::shared_ptr<const ImageFeatures>& features, const DecoderInputs& inputs) {
  // The labels have one value per point, so their number is the point count; the coordinates would
  // give twice that.
  const std::uint64_t n = inputs.point_labels.data().size();
  const auto chosen = choose_decoder_session(point_counts_, n);
  if (!chosen) return base::make_error(fmt::format("no decoder session runs {} points", n));
  // Bound features belong to one session. On DirectML, decoding one image with 1 point and then
  // with 2 uses two sessions, and each binds the features once.
  return run_decoder_session(*sessions_[*chosen], description_, features, inputs);
}

std::vector<std::uint64_t> OrtPromptDecoder::feature_binds() const {
  std::vector<std::uint64_t> binds;
  // Right after the build each count is 1, because both warm-up runs of a session share the same
  // features and the second finds them bound.
  for (const auto& session : sessions_) binds.push_back(session->feature_binds);
  return binds;
}

base::Result<std::unique_ptr<OrtPromptDecoder>> build_prompt_decoder(
    const std::filesystem::path& dir, const ModelDescription& description,
    const SegmentationDeviceChoice& device) {
  PointCounts counts = decoder_point_counts(device.kind);
  auto output_memory = ort::guard_ort_step("failed to describe CPU memory for decoder outputs", [] {
    return Ort::MemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault);
  });
  if (!output_memory) return std::move(output_memory).error();
  auto warm_up_features = zero_image_features();
  if (!warm_up_features) return std::move(warm_up_features).error();
  const std::shared_ptr<const ImageFeatures> features = *warm_up_features;

  std::vector<std::unique_ptr<DecoderSession>> sessions;
  for (const auto& count : counts) {
    auto session = open_decoder_session(dir, description, device, *output_memory);
    if (!session) return std::move(session).error();
    const std::uint64_t points = count.value_or(kWarmUpDynamicPoints);
    // Runs the model with the mask flag off and on, so that a failure on either path stops the
    // load.
    for (const float has_mask_input : {0.0F, 1.0F}) {
      auto warmed = run_decoder_session(**session, description, features,
                                        warm_up_inputs(points, has_mask_input));
      if (!warmed) {
        return caused_by(fmt::format("failed to run the decoder session for {} points", points),
                         warmed.error());
      }
    }
    sessions.push_back(std::move(*session));
  }
  // An index into counts must also be the index of its session, which holds because the loop adds
  // one session per count in order. The decoder keeps a reference to description, so that object
  // has to outlive it.
  return std::make_unique<OrtPromptDecoder>(std::move(counts), std::move(sessions), description);
}

}  // namespace orvane::cortex::service::segmentation
