#pragma once

// The prompt decoder on ONNX Runtime: sessions of one decoder model for the point counts the
// device runs fastest with fixed shapes, each with an I/O binding whose outputs go to CPU
// memory and whose image features stay bound until another image's features arrive.

#include "base/result.h"
#include "service/segmentation/model_sessions.h"
#include "service/segmentation/segmentation_device.h"
#include "service/segmentation/segmentation_models.h"

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvane::cortex::service::segmentation {

// The fixed point count of each session, in session order; none for the one session that
// takes any count. DirectML: 1, 2, 4, then the dynamic session; the CPU: the dynamic one only.
using PointCounts = std::vector<std::optional<std::uint64_t>>;
PointCounts decoder_point_counts(SegmentationDeviceChoice::Kind kind);

// The session for n decoder points: the first with exactly n, else the first dynamic one.
std::optional<std::size_t> choose_decoder_session(const PointCounts& counts, std::uint64_t n);

struct DecoderSession {
  DecoderSession(Ort::Session session, Ort::IoBinding binding)
      : session(std::move(session)), binding(std::move(binding)) {}

  Ort::Session session;
  Ort::IoBinding binding;
  // Whose three values are bound now (identity, not content).
  std::shared_ptr<const ImageFeatures> bound_features;
  std::uint64_t feature_binds = 0;  // times the features were bound, warm-up included
};

// One decode on a session: binds the features when they are not the bound ones, binds the
// four prompt tensors, runs and copies the two outputs out.
base::Result<DecoderOutputs> run_decoder_session(
    DecoderSession& session, const ModelDescription& description,
    const std::shared_ptr<const ImageFeatures>& features, const DecoderInputs& inputs);

// The output named `name` of a decoder run, copied into a Tensor of whatever shape it has.
base::Result<Tensor> read_decoder_output(const RunOutputs& outputs, std::string_view name);

class OrtPromptDecoder final : public PromptDecoder {
 public:
  OrtPromptDecoder(PointCounts counts, std::vector<std::unique_ptr<DecoderSession>> sessions,
                   const ModelDescription& description)
      : point_counts_(std::move(counts)),
        sessions_(std::move(sessions)),
        description_(description) {}

  // Not safe for concurrent runs: the caller serialises decodes.
  base::Result<DecoderOutputs> decode(const std::shared_ptr<const ImageFeatures>& features,
                                      const DecoderInputs& inputs) override;

  const PointCounts& point_counts() const { return point_counts_; }
  // How often each session bound image features, in session order.
  std::vector<std::uint64_t> feature_binds() const;

 private:
  PointCounts point_counts_;
  std::vector<std::unique_ptr<DecoderSession>> sessions_;
  const ModelDescription& description_;
};

// Loads and warms up (with and without a mask input) one session per point count.
base::Result<std::unique_ptr<OrtPromptDecoder>> build_prompt_decoder(
    const std::filesystem::path& dir, const ModelDescription& description,
    const SegmentationDeviceChoice& device);

}  // namespace orvane::cortex::service::segmentation
